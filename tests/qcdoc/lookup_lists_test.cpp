// BillList, QcCateRst and GetQcCate end to end through the installed server.
#include <gtest/gtest.h>

#include "interfaces/qc_cate.h"
#include "platform/com/activation.h"
#include "testing/qc_calls.h"
#include "tests/qcdoc/seed.h"
#include "tests/support/erp_fixture.h"

namespace orlinde::test {
namespace {

// The expected column order. The first test checks it by position and also reads rows through it,
// so the values in each expected Row must stand in this order too.
const std::vector<std::u16string> kListFields{u"ID",   u"ArtCode",  u"ArtName",
                                              u"Type", u"QcCateID", u"QcCateName"};

// Seeding is a helper that tests call themselves, not part of a SetUp, because the test on empty
// tables needs them without rows.
class LookupListsTest : public ErpFixture {
 protected:
  // Two listed articles, inserted out of code order, and four that are not listed.
  void SeedArticles() {
    AddCate(*this, u"C1", u"Castings");
    AddCate(*this, u"C2", u"Fasteners");
    // IDs and codes run in opposite directions: B02 has ID 1 and A01 has ID 2. A list ordered by
    // ID or by insertion would start with B02, so only ordering by code gives A01, B02.
    AddPlannedArticle(*this, 1, u"B02", u"C1");
    AddPlannedArticle(*this, 2, u"A01", u"C2");
    // Each of these four breaks a different link that a listed article needs: the category on the
    // planning row, the QC_Cate row, the planning row and the article row.
    AddPlannedArticle(*this, 3, u"C03", std::nullopt);  // no document
    AddPlannedArticle(*this, 4, u"D04", u"ZZ");         // category not in QC_Cate
    AddArticle(*this, 5, u"E05", u"No plan");           // no planning row
    AddPlan(*this, 6, u"C1");                           // planning row without article
  }
  // gtest builds a new fixture object for each test, so no test sees an instance that another one
  // has used.
  com::ComPtr<_QC_ArtQc> qc_ = CreateQcArtQc();
};

TEST_F(LookupListsTest, BillListOfAllListsArticlesWithAnExistingCategoryByCode) {
  SeedArticles();
  // Article ID 0 asks for all articles. The error text goes in filled, so that the check below can
  // tell an untouched argument from one that was cleared.
  auto r = qc::BillList(qc_.get(), 0, Db(), u"as passed");
  ASSERT_EQ(r.hr, com::S_OK);
  ASSERT_TRUE(r.rs);
  EXPECT_EQ(r.err, u"as passed");
  // This must stop the test on a mismatch, because the loop below indexes both the fields and
  // kListFields from 0 to 5.
  ASSERT_EQ(r.rs.FieldCount(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r.rs.Fields(i).Name(), kListFields[i]);
  // Handed over disconnected and complete.
  com::Variant active;
  ASSERT_EQ(r.rs.get()->get_ActiveConnection(active.out()), com::S_OK);
  EXPECT_TRUE(active.IsEmpty() || (active.vt() == com::VT_DISPATCH && !active.raw().pdispVal));
  // A forward-only cursor would report -1 here, so the count also shows that the caller gets a
  // cursor that knows its size.
  EXPECT_EQ(r.rs.RecordCount(), 2);
  EXPECT_EQ(ReadAll(r.rs, kListFields),
            (std::vector<Row>{{u"2", u"A01", u"Name of A01", u"P", u"C2", u"Fasteners"},
                              {u"1", u"B02", u"Name of B02", u"P", u"C1", u"Castings"}}));
}

TEST_F(LookupListsTest, BillListOfOneArticle) {
  SeedArticles();
  AddCate(*this, u"N", u"Negative");
  AddPlannedArticle(*this, -7, u"NEG", u"N");
  // IDs 3 to 6 are the unlisted articles of SeedArticles and 99 does not exist. If the sign were
  // lost on the way, -1 would find B02 and -7 would find nothing.
  struct Case {
    std::int32_t id;
    std::vector<std::u16string> codes;
  } cases[] = {
      {1, {u"B02"}}, {3, {}},  {4, {}},  {5, {}},
      {6, {}},       {99, {}}, {-1, {}}, {-7, {u"NEG"}},  // the minus sign reaches the filter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = qc::BillList(qc_.get(), c.id, Db());
    ASSERT_EQ(r.hr, com::S_OK);
    // An ID that matches nothing still yields a recordset and no error text; "not found" shows
    // only as zero rows.
    ASSERT_TRUE(r.rs);
    EXPECT_EQ(r.err, u"");
    std::vector<std::u16string> codes;
    // Dereferencing the cell is allowed because every article that can be listed here was seeded
    // with a code.
    for (const Row& row : ReadAll(r.rs, {u"ArtCode"})) codes.push_back(*row[0]);
    EXPECT_EQ(codes, c.codes);
  }
}

TEST_F(LookupListsTest, BillListOnEmptyTablesIsAnEmptyRecordset) {
  auto r = qc::BillList(qc_.get(), 0, Db());
  ASSERT_EQ(r.hr, com::S_OK);
  ASSERT_TRUE(r.rs);
  EXPECT_EQ(r.err, u"");
  EXPECT_EQ(r.rs.State(), ado::adStateOpen);
  // BOF and EOF are true together only when there are no rows. The six columns are there all the
  // same, so a caller can bind to them without checking for rows first.
  EXPECT_TRUE(r.rs.BOF());
  EXPECT_TRUE(r.rs.IsEOF());
  EXPECT_EQ(r.rs.FieldCount(), 6);
}

TEST_F(LookupListsTest, BillListRefusesWithoutTheReadRightInTheUsersLanguage) {
  SeedArticles();
  // Only a capital T selects the traditional text; a lower-case t gets the same simplified text as
  // S.
  struct Case {
    std::vector<std::string> rights;
    Cell lang;
    std::u16string err;
  } cases[] = {
      {{}, u"S", u"没有读物品质检文档的权限！"},
      {{}, u"T", u"沒有讀物品質檢文檔的權限！"},
      {{}, u"t", u"没有读物品质检文档的权限！"},
      // The maintain right alone is no right at all.
      {{"QC1302"}, u"S", u"没有读物品质检文档的权限！"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.err) + " " + (c.lang ? Utf8(*c.lang) : "null"));
    SetUserRights(c.rights);
    SetUserLang(c.lang);
    auto r = qc::BillList(qc_.get(), 0, Db());
    // A refusal is not a COM failure: the call returns S_OK, and the caller learns of it from the
    // missing recordset and the text.
    EXPECT_EQ(r.hr, com::S_OK);
    EXPECT_FALSE(r.rs);
    EXPECT_EQ(r.err, c.err);
  }
  // The read right alone is enough. The same qc_ was refused just before, so rights must be asked
  // on each call and not remembered by the object.
  SetUserRights({"QC1301"});
  auto r = qc::BillList(qc_.get(), 0, Db());
  ASSERT_TRUE(r.rs);
  EXPECT_EQ(r.rs.RecordCount(), 2);
}

TEST_F(LookupListsTest, BillListStopsWhenTheSessionCannotAnswer) {
  SeedArticles();
  RemoveUser();
  auto r = qc::BillList(qc_.get(), 0, Db());
  EXPECT_EQ(r.hr, com::S_OK);
  EXPECT_FALSE(r.rs);
  // Only the presence of a reason is checked, not its wording.
  EXPECT_FALSE(r.err.empty());
}

TEST_F(LookupListsTest, BillListFaultForAnUnknownDatabaseIsReported) {
  // Counted before the call so that only entries written by this call are searched below.
  std::size_t before = EventLogEntries().size();
  auto r = qc::BillList(qc_.get(), 0, com::Bstr(u"NoSuchDb"));
  EXPECT_EQ(r.hr, com::S_OK);
  EXPECT_FALSE(r.rs);
  // The session component answers first, for the same database name; whichever step
  // fails, the caller sees why and nothing leaks the password.
  EXPECT_FALSE(r.err.empty());
  EXPECT_EQ(Utf8(r.err).find("qc-secret"), std::string::npos);
  for (const std::string& m : EventLogMessages(before)) {
    EXPECT_EQ(m.find("qc-secret"), std::string::npos) << m;
  }
}

TEST_F(LookupListsTest, GetQcCate) {
  AddArticle(*this, 10, u"X10", u"Planned, no plan row");
  // The apostrophe must come back unchanged. No QC_Cate row is seeded for this category, so the
  // lookup must answer from the planning row without requiring the category to exist.
  AddPlannedArticle(*this, 11, u"X11", u"C'9");
  AddPlannedArticle(*this, 12, u"X12", std::nullopt);
  struct Case {
    std::int32_t id;
    bool ok;
    std::u16string cate;  // what vstrQcCateID holds afterwards; it goes in as "before"
    std::u16string err;
  } cases[] = {
      {11, true, u"C'9", u""},
      {12, true, u"", u""},                       // planning row without a category
      {10, false, u"before", u"非法物品标识！"},  // the article exists, its planning row does not
      {-3, false, u"before", u"非法物品标识！"},
  };
  // A lookup: no right is needed.
  SetUserRights({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Passing "before" separates two outcomes: article 12 succeeds and overwrites it with an empty
    // category, while a failed lookup leaves it in place.
    auto r = qc::GetQcCate(qc_.get(), c.id, Db(), u"before");
    EXPECT_EQ(r.hr, com::S_OK);
    EXPECT_EQ(r.ok, c.ok);
    // VARIANT_TRUE is -1, so a raw result of 1 would fail here even though C++ treats it as true.
    EXPECT_EQ(r.raw, c.ok ? com::VARIANT_TRUE : com::VARIANT_FALSE);
    EXPECT_EQ(r.cate, c.cate);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(LookupListsTest, GetQcCateFaultNamesTheMethod) {
  // Removing the table that the lookup reads turns an ordinary call into a database fault.
  Exec("DROP TABLE FD_ArtPlan");
  std::size_t before = EventLogEntries().size();
  auto r = qc::GetQcCate(qc_.get(), 1, Db(), u"before");
  EXPECT_EQ(r.hr, com::S_OK);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.cate, u"before");
  EXPECT_TRUE(EndsWith(r.err, u"-Orlinde.GetQcCate")) << Utf8(r.err);
  std::vector<std::string> log = EventLogMessages(before);
  ASSERT_EQ(log.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // message begins with the method line.
  EXPECT_EQ(log[0].rfind("Method: Orlinde.GetQcCate\r\n", 0), 0u) << log[0];
}

TEST_F(LookupListsTest, QcCateRstPassesOnTheCategoryList) {
  // IDs are text and compare character by character, so "10" comes before "9"; a numeric order
  // would put 9 first.
  AddCate(*this, u"9", u"Nine");
  AddCate(*this, u"10", u"Ten");
  AddCate(*this, u"A", u"Alpha");
  SetUserRights({});
  auto r = qc::QcCateRst(qc_.get(), Db(), u"as passed");
  ASSERT_EQ(r.hr, com::S_OK);
  ASSERT_TRUE(r.rs);
  EXPECT_EQ(r.err, u"as passed");
  EXPECT_EQ(ReadAll(r.rs, {u"ID", u"Name"}),
            (std::vector<Row>{{u"10", u"Ten"}, {u"9", u"Nine"}, {u"A", u"Alpha"}}));
}

TEST_F(LookupListsTest, QcCateRstFailureKeepsTheCategoryComponentsText) {
  Exec("DROP TABLE QC_Cate");
  // What the category component itself says for this database.
  auto cate = com::CreateInstance<istrimon::_QC_Cate>(istrimon::kProgId);
  com::Bstr direct;
  com::ComPtr<com::IDispatch> none;
  ASSERT_EQ(cate->GetCateList(Db().get(), direct.out(), &none), com::S_OK);
  ASSERT_FALSE(none);
  // Without this check two empty texts would compare equal at the end and the test would prove
  // nothing.
  ASSERT_FALSE(direct.empty());

  auto r = qc::QcCateRst(qc_.get(), Db());
  EXPECT_EQ(r.hr, com::S_OK);
  EXPECT_FALSE(r.rs);
  EXPECT_EQ(r.err, direct.str());
}

}  // namespace
}  // namespace orlinde::test
