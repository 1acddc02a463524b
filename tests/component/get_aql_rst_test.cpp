// GetAQLRst end to end: registry settings, connection, disconnected recordset, vote.
#include <gtest/gtest.h>

#include <string>

#include "component/qc_artqc.h"
#include "platform/com/variant.h"
#include "platform/registry/registry.h"
#include "tests/component/probe/probe_client.h"
#include "tests/support/erp_fixture.h"

namespace orlinde {
namespace {

using test::Utf16;
using test::Utf8;

class GetAQLRstTest : public test::ErpFixture {
 protected:
  // Calls GetAQLRst with `err` as the caller's error text; takes ownership of the result.
  com::HRESULT Call(std::u16string_view db, com::Bstr& err, ado::Recordset& out) {
    // Starts as null, so a call that sets no recordset gives an empty wrapper. Attach takes over
    // the reference the call returned without adding another, which would leak it.
    ado::_Recordset* rs = nullptr;
    const com::HRESULT h = CreateQcArtQc()->GetAQLRst(com::Bstr(db).get(), err.inout(), &rs);
    out = ado::Recordset(com::ComPtr<ado::_Recordset>::Attach(rs));
    return h;
  }
  // Stores a login and a password along with the server, so that the server is the one setting
  // that can make the open fail.
  void SetServer(std::u16string_view db, std::u16string_view server) {
    const std::u16string key = u"SoftWare\\Tobrenvik\\Vantrel\\" + std::u16string(db);
    ASSERT_EQ(reg::SetString(reg::HKEY_LOCAL_MACHINE, key, u"Server", server), 0);
    ASSERT_EQ(reg::SetString(reg::HKEY_LOCAL_MACHINE, key, u"UserID", u"qc_app"), 0);
    ASSERT_EQ(reg::SetString(reg::HKEY_LOCAL_MACHINE, key, u"PWD", u"qc-secret"), 0);
  }
};

TEST_F(GetAQLRstTest, EmptyTableGivesAnOpenEmptyRecordset) {
  // The error text is passed in and out. Both passes expect it back as it went in, so success
  // neither clears an old text nor writes a new one.
  for (std::u16string_view passed : {u"", u"left by an earlier call"}) {
    com::Bstr err(passed);
    ado::Recordset rs;
    ASSERT_EQ(Call(DbName(), err, rs), com::S_OK);
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs.State(), ado::adStateOpen);
    // Both ends being true at once is how ADO shows a recordset without rows.
    EXPECT_TRUE(rs.BOF());
    EXPECT_TRUE(rs.IsEOF());
    EXPECT_EQ(rs.RecordCount(), 0);
    EXPECT_EQ(err.str(), passed);
  }
  EXPECT_TRUE(EventLogEntries().empty());
}

TEST_F(GetAQLRstTest, DistinctLevelsAscendingReadableAfterTheCall) {
  // Six rows with four different levels: 2.5 and 0.65 occur twice, and the rows are not inserted
  // in order, so both the removal of duplicates and the sorting show in the result.
  Exec(
      "INSERT INTO QC_Sample (ID, AQL) VALUES (1, '2.5'), (2, '0.65'), (3, '1.0'), (4, '2.5'),"
      " (5, '0.65'), (6, '4.0')");
  com::Bstr err(u"kept");
  ado::Recordset rs;
  ASSERT_EQ(Call(DbName(), err, rs), com::S_OK);
  ASSERT_TRUE(rs);
  EXPECT_EQ(err.str(), u"kept");
  // Disconnected: no connection of the component stays open for it.
  com::Variant active;
  ASSERT_EQ(rs.get()->get_ActiveConnection(active.out()), com::S_OK);
  // Either form counts as disconnected: an empty variant, or an object variant whose pointer is
  // null.
  EXPECT_TRUE(active.IsEmpty() || (active.vt() == com::VT_DISPATCH && !active.raw().pdispVal))
      << active.vt();
  EXPECT_EQ(rs.RecordCount(), 4);
  EXPECT_EQ(rs.FieldCount(), 1);
  EXPECT_EQ(test::ReadAll(rs, {u"AQL"}),
            (std::vector<test::Row>{{u"0.65"}, {u"1.0"}, {u"2.5"}, {u"4.0"}}));
}

TEST_F(GetAQLRstTest, MissingSettingsGiveNoRecordsetAndTheMethodsErrorText) {
  com::Bstr err;
  ado::Recordset rs;
  // The method returns S_OK although it failed. Callers must look at the recordset and the error
  // text, as the checks below do.
  ASSERT_EQ(Call(u"NoSuchDb", err, rs), com::S_OK);
  EXPECT_FALSE(rs);
  const std::string text = Utf8(err.str());
  EXPECT_NE(text.find("-Orlinde.GetAQLRst"), std::string::npos) << text;
  // 18 is the length of "-Orlinde.GetAQLRst", so the method's name must be the last part of the
  // text.
  EXPECT_EQ(text.substr(text.size() - 18), "-Orlinde.GetAQLRst");
  // The registry failure is reported by GetCnnString, the failed open by the method.
  const auto messages = EventLogMessages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].rfind("Method: GetCnnString.RegOpenKeyEx.", 0), 0u);
  EXPECT_EQ(messages[1].rfind("Method: Orlinde.GetAQLRst\r\n", 0), 0u);
  EXPECT_EQ(text.find("qc-secret"), std::string::npos);
}

TEST_F(GetAQLRstTest, ServerStoredWithNoDataRaisesIntoTheCallersErrorText) {
  const std::u16string key = u"SoftWare\\Tobrenvik\\Vantrel\\" + DbName();
  reg::HKEY h = nullptr;
  ASSERT_EQ(reg::RegOpenKeyExW(reg::HKEY_LOCAL_MACHINE, key.c_str(), 0, reg::KEY_ALL_ACCESS, &h),
            0);
  // Replaces the server alone; the login and the password stay as the fixture stored them.
  ASSERT_EQ(reg::RegSetValueExW(h, u"Server", 0, reg::REG_SZ, nullptr, 0), 0);
  reg::RegCloseKey(h);
  com::Bstr err;
  ado::Recordset rs;
  ASSERT_EQ(Call(DbName(), err, rs), com::S_OK);
  EXPECT_FALSE(rs);
  const std::string text = Utf8(err.str());
  // The number is 5 + 0x80040000 read as a signed 32-bit value. The text goes on with the
  // description, then the source "GetCnnString: Orlinde", and the method adds its own name at the
  // end.
  EXPECT_EQ(text.rfind("-2147221499-", 0), 0u) << text;
  EXPECT_TRUE(test::EndsWith(err.str(), u"-GetCnnString: Orlinde-Orlinde.GetAQLRst")) << text;
  const auto messages = EventLogMessages();
  // One report here against two for a missing key: in this case GetCnnString raises instead of
  // reporting, and the method reports what it caught.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("Method: Orlinde.GetAQLRst\r\n", 0), 0u);
}

// One object, three calls: each reads the connection settings as the file holds them when the
// call begins.
TEST_F(GetAQLRstTest, EachCallOfOneObjectReadsTheSettingsTheFileHoldsThen) {
  const std::u16string key = u"SoftWare\\Tobrenvik\\Vantrel\\" + DbName();
  std::u16string server;
  ASSERT_EQ(reg::GetString(reg::HKEY_LOCAL_MACHINE, key, u"Server", &server), 0);
  auto qc = CreateQcArtQc();
  // The order matters: the second call would succeed if the first call's settings were kept, and
  // the third would fail if the second call's failure were.
  const struct {
    const char16_t* server;  // null: stored with no data
    bool opens;
  } calls[] = {{server.c_str(), true}, {nullptr, false}, {server.c_str(), true}};
  for (const auto& c : calls) {
    SCOPED_TRACE(c.server ? "as set up" : "with no data");
    if (c.server) {
      ASSERT_EQ(reg::SetString(reg::HKEY_LOCAL_MACHINE, key, u"Server", c.server), 0);
    } else {
      reg::HKEY h = nullptr;
      ASSERT_EQ(
          reg::RegOpenKeyExW(reg::HKEY_LOCAL_MACHINE, key.c_str(), 0, reg::KEY_ALL_ACCESS, &h), 0);
      ASSERT_EQ(reg::RegSetValueExW(h, u"Server", 0, reg::REG_SZ, nullptr, 0), 0);
      reg::RegCloseKey(h);
    }
    com::Bstr err;
    ado::_Recordset* raw = nullptr;
    ASSERT_EQ(qc->GetAQLRst(com::Bstr(DbName()).get(), err.inout(), &raw), com::S_OK);
    ado::Recordset rs(com::ComPtr<ado::_Recordset>::Attach(raw));
    EXPECT_EQ(static_cast<bool>(rs), c.opens) << Utf8(err.str());
    // The text starts empty for each call, so it must stay empty exactly when a recordset is
    // returned.
    EXPECT_EQ(err.str().empty(), c.opens) << Utf8(err.str());
  }
}

class GetAQLRstVoteTest : public GetAQLRstTest {
 protected:
  void SetUp() override { probe::Install(*this); }
};

// The probe's transaction shows the vote in force: a SetAbort of GetAQLRst dooms it.
TEST_F(GetAQLRstVoteTest, SuccessVotesSetCompleteAndAFaultSetAbort) {
  auto p = probe::Create();
  com::Bstr err;
  com::VARIANT_BOOL got = com::VARIANT_FALSE;
  // The outer probe calls GetAQLRst within its own transaction, and the one marker counted below
  // shows that this transaction was committed.
  ASSERT_EQ(p->CallInner(com::Bstr(u"GetAQLRst").get(), Db().get(), Db().get(), err.out(), &got),
            com::S_OK);
  EXPECT_EQ(got, com::VARIANT_TRUE);
  EXPECT_EQ(probe::Marks(*this), 1);

  // Unreachable server: the connection fails to open before any recordset exists.
  SetServer(u"Elsewhere", Utf16((Dir() / "no-such-dir").string()));
  err = com::Bstr();
  // Set to the opposite of what is expected, so that a result left unwritten would be noticed.
  got = com::VARIANT_TRUE;
  // The outer call learns of the inner abort through its return code, yet the error text and the
  // result still reach the caller.
  EXPECT_EQ(p->CallInner(com::Bstr(u"GetAQLRst").get(), Db().get(), com::Bstr(u"Elsewhere").get(),
                         err.out(), &got),
            com::CONTEXT_E_ABORTED);
  EXPECT_EQ(got, com::VARIANT_FALSE);
  EXPECT_NE(err.utf8().find("-Orlinde.GetAQLRst"), std::string::npos) << err.utf8();
  // Still the one row from the first call: the marker of the second went with its aborted
  // transaction.
  EXPECT_EQ(probe::Marks(*this), 1);
}

}  // namespace
}  // namespace orlinde
