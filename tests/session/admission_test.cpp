// How a document method opens, with a session component whose answers the test sets and a
// database name that leads nowhere: the caller's language, the transaction of a writing
// method and the right are settled before the method reaches for its database, so a refused
// call never touches it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testing/qc_calls.h"
#include "tests/component/probe/probe_client.h"
#include "tests/support/erp_fixture.h"

namespace orlinde {
namespace {

namespace qc = test::qc;
using test::Utf8;

constexpr char16_t kNoDatabase[] = u"NoSuchDatabase";
constexpr char16_t kNoReadRight[] = u"没有读物品质检文档的权限！";
constexpr char16_t kNoMaintainRight[] = u"没有维护物品质检文档的权限！";
constexpr char16_t kNoTransaction[] = u"对象没有运行在事务中，请与管理员联系！";

// Each call as the (result, error text) a caller sees.
struct Seen {
  com::HRESULT hr;
  bool ok;
  std::u16string err;
};
using Call = std::function<Seen(_QC_ArtQc*, const com::Bstr&)>;

template <class Outcome>
Seen FromOutcome(const Outcome& o) {
  return {o.hr, o.ok, o.err};
}
Seen FromList(const qc::ListOutcome& o) {
  return {o.hr, o.rs.get() != nullptr, o.err};
}

const ado::Recordset& NoItems() {
  static const ado::Recordset none;
  return none;
}

struct Method {
  const char* name;
  Call call;
  bool maintains;
};

const Method kMethods[] = {
    {"GetContent",
     [](_QC_ArtQc* q, const com::Bstr& db) { return FromList(qc::GetContent(q, 1, db)); }, false},
    {"BillList", [](_QC_ArtQc* q, const com::Bstr& db) { return FromList(qc::BillList(q, 0, db)); },
     false},
    {"GetImage",
     [](_QC_ArtQc* q, const com::Bstr& db) { return FromOutcome(qc::GetImage(q, 1, db)); }, false},
    {"SetImage",
     [](_QC_ArtQc* q, const com::Bstr& db) {
       return FromOutcome(qc::SetImage(q, com::VARIANT_TRUE, 1, com::Variant(), db));
     },
     true},
    {"AddNew",
     [](_QC_ArtQc* q, const com::Bstr& db) {
       return FromOutcome(qc::AddNew(q, 1, u"C1", NoItems(), db));
     },
     true},
    {"Edit",
     [](_QC_ArtQc* q, const com::Bstr& db) {
       return FromOutcome(qc::Edit(q, 1, u"C1", NoItems(), db));
     },
     true},
};

class AdmissionTest : public test::ErpFixture {
 protected:
  void SetUp() override {
    probe::InstallSessionDouble();
    probe::Script(u"Lang", u"S");
  }
  // No report at all: GetCnnString reports a database name without settings as soon as it
  // is asked for one.
  void ExpectRefusedUntouched(const Method& m, const std::u16string& refusal) {
    const Seen s = m.call(CreateQcArtQc().get(), com::Bstr(kNoDatabase));
    EXPECT_EQ(s.hr, com::S_OK);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(Utf8(s.err), Utf8(refusal));
    EXPECT_TRUE(EventLogEntries().empty()) << EventLogMessages().front();
  }
};

TEST_F(AdmissionTest, ARefusalComesBeforeTheDatabaseIsOpened) {
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.name);
    // Read granted, maintain not: the writing methods are refused, the reading ones go on.
    probe::Script(u"Grants", m.maintains ? u"10" : u"00");
    ExpectRefusedUntouched(m, m.maintains ? kNoMaintainRight : kNoReadRight);
  }
}

TEST_F(AdmissionTest, TheTransactionCheckComesBeforeTheDatabaseIsOpened) {
  SetTransactionAttribute(u"Orlinde.QC_ArtQc", complus::TxAttribute::Supported);
  probe::Script(u"Grants", u"11");
  for (const Method& m : kMethods) {
    if (m.name != std::string("AddNew") && m.name != std::string("Edit")) continue;
    SCOPED_TRACE(m.name);
    ExpectRefusedUntouched(m, kNoTransaction);
  }
}

// The other side of the two tests above: once admitted, each method does reach for the
// database, which here has no settings to give.
TEST_F(AdmissionTest, AnAdmittedCallOpensTheDatabase) {
  probe::Script(u"Grants", u"11");
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.name);
    const std::size_t before = EventLogEntries().size();
    const Seen s = m.call(CreateQcArtQc().get(), com::Bstr(kNoDatabase));
    EXPECT_FALSE(s.ok);
    EXPECT_TRUE(test::EndsWith(s.err, u"-Orlinde." + test::Utf16(m.name))) << Utf8(s.err);
    const std::vector<std::string> reports = EventLogMessages(before);
    ASSERT_FALSE(reports.empty());
    EXPECT_NE(reports.front().find("GetCnnString.RegOpenKeyEx"), std::string::npos)
        << reports.front();
  }
}

}  // namespace
}  // namespace orlinde
