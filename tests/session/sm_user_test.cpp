// Felvaro.SM_User against the ERP database: who, which language, which rights.
#include "interfaces/sm_user.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/com/activation.h"
#include "platform/complus/complus.h"
#include "tests/component/probe/probe_client.h"
#include "tests/support/erp_fixture.h"

namespace orlinde {
namespace {

using test::Utf8;

// Create activates the object by ProgID at every call, so the tests in this class pass state
// between calls through the database and the caller's identity, not through an object they keep.
class SmUserTest : public test::ErpFixture {
 protected:
  com::ComPtr<felvaro::_SM_User> Create() {
    return com::CreateInstance<felvaro::_SM_User>(felvaro::kProgId);
  }
  // QueryRights for `codes`; the grant string, or nullopt when it answered False.
  std::optional<std::string> Rights(std::u16string_view codes, com::Bstr* err = nullptr) {
    // localErr takes the error text when the caller of Rights did not ask for it, since
    // QueryRights is given an error slot either way.
    com::Bstr grants, localErr;
    com::Bstr& e = err ? *err : localErr;
    // Starts False, so a call that fails without writing its answer ends as nullopt and not as a
    // grant.
    com::VARIANT_BOOL ok = com::VARIANT_FALSE;
    // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void.
    EXPECT_EQ(Create()->QueryRights(com::Bstr(codes).get(), grants.out(), Db().get(), e.out(), &ok),
              com::S_OK);
    // nullopt keeps a refusal apart from the empty grant string, which is the valid answer to an
    // empty list.
    if (!ok) return std::nullopt;
    return grants.utf8();
  }
};

TEST_F(SmUserTest, CurrentUserIsTheOriginalCaller) {
  com::Bstr err, name;
  ASSERT_EQ(Create()->CurrentUserName(err.out(), name.out()), com::S_OK);
  EXPECT_EQ(name.str(), UserName());
  EXPECT_TRUE(err.empty());

  // The identity holds until the end of the test. CurrentUserName is given no database, so alice
  // needs no SM_User row.
  complus::CallerIdentityScope alice(u"alice");
  com::Bstr other;
  ASSERT_EQ(Create()->CurrentUserName(err.out(), other.out()), com::S_OK);
  EXPECT_EQ(other.utf8(), "alice");
}

TEST_F(SmUserTest, LanguageComesFromTheUsersRow) {
  for (const test::Cell& lang :
       {test::Cell(u"S"), test::Cell(u"T"), test::Cell(u""), test::Cell(std::nullopt)}) {
    SetUserLang(lang);
    // Starts with text because two of the four cases expect an empty code, which an untouched
    // empty string would match too.
    com::Bstr code(u"before"), err;
    com::VARIANT_BOOL ok = com::VARIANT_FALSE;
    ASSERT_EQ(Create()->QueryUserLang(code.out(), Db().get(), err.out(), &ok), com::S_OK);
    EXPECT_EQ(ok, com::VARIANT_TRUE);
    // A NULL language reads as the empty string and still counts as success, just like a stored
    // ''.
    EXPECT_EQ(code.str(), lang.value_or(u""));
    EXPECT_TRUE(err.empty());
  }
}

TEST_F(SmUserTest, OneCharacterPerRequestedCodeInListOrder) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"QC1301", "QC1302"}, "11"}, {{"QC1301"}, "10"}, {{"QC1302"}, "01"}, {{}, "00"},
      {{"QC1301", "QC9999"}, "10"},
  };
  for (const auto& [held, expected] : cases) {
    // Relies on SetUserRights replacing the earlier set: after the first case holds both codes,
    // {QC1301} has to give "10" and not "11".
    SetUserRights(held);
    EXPECT_EQ(Rights(u"QC1301,QC1302"), expected);
  }
  // The answer follows the request and not the order held: AB01 gives 1, QC1301 gives 0, QC1302
  // gives 1 and the lower-case qc1302 gives 0.
  SetUserRights({"QC1302", "AB01"});
  EXPECT_EQ(Rights(u"AB01,QC1301,QC1302,qc1302"), "1010");  // codes compare exactly
  EXPECT_EQ(Rights(u""), "");
  // A code asked twice is answered twice; an empty code is never held.
  EXPECT_EQ(Rights(u"QC1302,,QC1302,"), "1010");
}

// Only the user's own rows count: another user's rights grant nothing, and rights left behind
// for a name without its user row do not make that name a user.
TEST_F(SmUserTest, RightsAreTheUsersOwnAndNeedTheUsersRow) {
  // QC1302 belongs to 'other' alone, so a lookup that ignored the user name would answer "11"
  // where "10" is expected below.
  Exec("INSERT INTO SM_User (UserName, Lang) VALUES ('other', 'S')");
  Exec("INSERT INTO SM_UserRight (UserName, RightCode) VALUES ('other', 'QC1302')");
  SetUserRights({"QC1301"});
  EXPECT_EQ(Rights(u"QC1301,QC1302"), "10");
  SetUserRights({});
  EXPECT_EQ(Rights(u"QC1301,QC1302"), "00");

  SetUserRights({"QC1301", "QC1302"});
  // Both right rows stay behind, so a lookup in SM_UserRight alone would still answer "11".
  Exec("DELETE FROM SM_User WHERE UserName = ?1", {UserName()});
  com::Bstr err;
  EXPECT_EQ(Rights(u"QC1301,QC1302", std::addressof(err)), std::nullopt);
  EXPECT_NE(err.str().find(UserName()), std::u16string::npos) << err.utf8();
}

TEST_F(SmUserTest, UnknownUserIsRefusedWithAMessageNamingThem) {
  RemoveUser();
  com::Bstr err;
  EXPECT_EQ(Rights(u"QC1301,QC1302", std::addressof(err)), std::nullopt);
  EXPECT_NE(err.str().find(UserName()), std::u16string::npos) << err.utf8();

  com::Bstr code, langErr;
  // Starts True, so the False expected below must have been written by the call.
  com::VARIANT_BOOL ok = com::VARIANT_TRUE;
  ASSERT_EQ(Create()->QueryUserLang(code.out(), Db().get(), langErr.out(), &ok), com::S_OK);
  EXPECT_EQ(ok, com::VARIANT_FALSE);
  // Both methods refuse an unknown user with the same text, and both do it with S_OK and False,
  // not with a failed HRESULT.
  EXPECT_EQ(langErr, err);
}

TEST_F(SmUserTest, UnreachableDatabaseIsAFailedCallWithErrorInfo) {
  com::Bstr code, err;
  com::VARIANT_BOOL ok = com::VARIANT_TRUE;
  const com::HRESULT h =
      Create()->QueryUserLang(code.out(), com::Bstr(u"NoSuchDb").get(), err.out(), &ok);
  EXPECT_TRUE(com::FAILED(h));
  // The fault is reported by the HRESULT, but the answer must be False as well, for a caller that
  // looks at nothing else.
  EXPECT_EQ(ok, com::VARIANT_FALSE);
  com::ErrorRecord info;
  EXPECT_EQ(com::GetErrorInfo(&info), com::S_OK);
  EXPECT_FALSE(info.description.empty());
  EXPECT_EQ(Utf8(info.description).find("qc-secret"), std::string::npos);
}

TEST_F(SmUserTest, ReservedPositionsAreNotImplemented) {
  auto u = Create();
  // The list deduces one member pointer type, so these slots must keep the same signature.
  for (auto slot : {&felvaro::_SM_User::Reserved2, &felvaro::_SM_User::Reserved7,
                    &felvaro::_SM_User::Reserved12, &felvaro::_SM_User::Reserved14,
                    &felvaro::_SM_User::Reserved16}) {
    EXPECT_EQ(((*u).*slot)(), com::E_NOTIMPL);
  }
}

TEST_F(SmUserTest, TypeDescriptionSupportsTransactions) {
  const com::TypeLibDesc* lib = nullptr;
  ASSERT_EQ(com::GetServerTypeLib(FelvaroLibrary(), &lib), com::S_OK);
  // The size checks are ASSERTs because the lines after them index element 0.
  ASSERT_EQ(lib->classes.size(), 1u);
  EXPECT_EQ(Utf8(lib->classes[0]->progId), "Felvaro.SM_User");
  ASSERT_EQ(lib->classes[0]->custom.size(), 1u);
  EXPECT_EQ(lib->classes[0]->custom[0].guid, com::kTxSupported);
  // The setting is held in two places, the type library's custom attribute and the configured
  // class entry, and both have to say Supported.
  auto entry = complus::FindConfiguredClass(felvaro::kClsidSM_User);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->transaction, complus::TxAttribute::Supported);
}

// Inside a caller's transaction: a refusal keeps it committable, a fault dooms it.
class SmUserVoteTest : public SmUserTest {
 protected:
  // ErpEnvironment is built by its constructor, so the database is there when the probe is
  // installed, and the probe is there before a test creates it.
  void SetUp() override { probe::Install(*this); }
};

TEST_F(SmUserVoteTest, RefusalNeverDoomsTheCallersTransaction) {
  RemoveUser();
  auto p = probe::Create();
  for (const char16_t* op : {u"QueryRights", u"QueryUserLang"}) {
    com::Bstr err;
    com::VARIANT_BOOL ok = com::VARIANT_TRUE;
    EXPECT_EQ(p->SessionInTx(com::Bstr(op).get(), Db().get(), Db().get(), err.out(), &ok),
              com::S_OK);
    EXPECT_EQ(ok, com::VARIANT_FALSE);
    EXPECT_FALSE(err.empty());
  }
  // One mark for each of the two transactions: both were refused inside, and both still committed.
  EXPECT_EQ(probe::Marks(*this), 2);
}

TEST_F(SmUserVoteTest, ItsOwnFaultDoomsTheCallersTransaction) {
  auto p = probe::Create();
  com::Bstr err;
  com::VARIANT_BOOL ok = com::VARIANT_TRUE;
  // Only the second database name is wrong, so the probe's own database can be reached and the
  // failure comes from the SM_User call.
  EXPECT_TRUE(com::FAILED(p->SessionInTx(com::Bstr(u"QueryRights").get(), Db().get(),
                                         com::Bstr(u"NoSuchDb").get(), err.out(), &ok)));
  // The mark is gone with the transaction that the fault doomed.
  EXPECT_EQ(probe::Marks(*this), 0);
}

}  // namespace
}  // namespace orlinde
