// GetContent end to end: the header texts and the item recordset.
#include <gtest/gtest.h>

#include "testing/qc_calls.h"
#include "tests/qcdoc/seed.h"
#include "tests/support/erp_fixture.h"

namespace orlinde::test {
namespace {

// Seeds a small ERP database, calls GetContent through a QC_ArtQc object and checks what comes
// back: the result code, the error text, four header texts and the recordset of items. Tests that
// pass "old" use it as a marker, since an output still reading "old" after the call was not
// written. Article, planning and category rows have to be in place before the call, because the
// header is put together from them. The field list below fixes both the expected column order and
// the columns read back.
const std::vector<std::u16string> kItemFields = ItemFields();

class DocumentReadingTest : public ErpFixture {
 protected:
  com::ComPtr<_QC_ArtQc> qc_ = CreateQcArtQc();
};

TEST_F(DocumentReadingTest, ReturnsHeaderAndItemsInSortIdOrder) {
  AddCate(*this, u"C1", u"Castings");
  AddArticle(*this, 1, u"A'01", u"Bolt M8");
  AddPlan(*this, 1, u"C1");
  // Inserted out of order; as text, "10" sorts before "9".
  for (const char16_t* id : {u"9", u"10", u"1", u"A"})
    AddItem(*this, 1, id, u"Item " + std::u16string(id));
  // Belongs to article 2 and sorts before the others, so if the article filter failed it would
  // show up first and make the count five.
  AddItem(*this, 2, u"0", u"Another article's");

  auto r = qc::GetContent(qc_.get(), 1, Db(), u"old", u"as passed");
  ASSERT_EQ(r.hr, com::S_OK);
  ASSERT_TRUE(r.rs);
  // On success the caller's error text comes back as it was given, not cleared.
  EXPECT_EQ(r.err, u"as passed");
  EXPECT_EQ(r.artCode, u"A'01");
  EXPECT_EQ(r.artName, u"Bolt M8");
  EXPECT_EQ(r.cateId, u"C1");
  EXPECT_EQ(r.cateName, u"Castings");
  ASSERT_EQ(r.rs.FieldCount(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r.rs.Fields(i).Name(), kItemFields[i]);
  EXPECT_EQ(r.rs.RecordCount(), 4);
  std::vector<std::u16string> order;
  for (const Row& row : ReadAll(r.rs, {u"SortID"})) order.push_back(*row[0]);
  EXPECT_EQ(order, (std::vector<std::u16string>{u"1", u"10", u"9", u"A"}));
}

TEST_F(DocumentReadingTest, ReadsBackWhatAddNewStored) {
  AddCate(*this, u"C1", u"Castings");
  AddPlannedArticle(*this, 1, u"A01", std::nullopt);
  // Given as 2 then 1 and expected back as 1 then 2. The Nulls in Standard and Memo come back as
  // empty text.
  std::vector<Row> rows{{u"2", u"Len'gth", u"≤ 5 mm", u"B", u"", u"it's"},
                        {u"1", u"Width", std::nullopt, u"A", u"A", std::nullopt}};
  ado::Recordset items = MakeItems(rows);
  ASSERT_TRUE(qc::AddNew(qc_.get(), 1, u"C1", items, Db()).ok);
  auto r = qc::GetContent(qc_.get(), 1, Db());
  ASSERT_TRUE(r.rs) << Utf8(r.err);
  EXPECT_EQ(ReadAll(r.rs, kItemFields),
            (std::vector<Row>{{u"1", u"Width", u"", u"A", u"A", u""},
                              {u"2", u"Len'gth", u"≤ 5 mm", u"B", u"", u"it's"}}));
}

TEST_F(DocumentReadingTest, HeaderWithoutCategoryOrItems) {
  AddPlannedArticle(*this, 1, u"NOCAT", std::nullopt);
  AddPlannedArticle(*this, 2, u"LOST", u"ZZ");  // names no QC_Cate row
  struct Case {
    std::int32_t id;
    std::u16string code, cateId;
  } cases[] = {{1, u"NOCAT", u""}, {2, u"LOST", u"ZZ"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = qc::GetContent(qc_.get(), c.id, Db(), u"old");
    ASSERT_TRUE(r.rs) << Utf8(r.err);
    EXPECT_EQ(r.artCode, c.code);
    EXPECT_EQ(r.cateId, c.cateId);
    EXPECT_EQ(r.cateName, u"");
    // An open, empty, disconnected recordset with the six columns.
    EXPECT_EQ(r.rs.State(), ado::adStateOpen);
    EXPECT_TRUE(r.rs.BOF() && r.rs.IsEOF());
    EXPECT_EQ(r.rs.FieldCount(), 6);
    com::Variant active;
    // Two forms count as disconnected: an Empty variant, or a dispatch variant that holds a null
    // pointer.
    ASSERT_EQ(r.rs.get()->get_ActiveConnection(active.out()), com::S_OK);
    EXPECT_TRUE(active.IsEmpty() || (active.vt() == com::VT_DISPATCH && !active.raw().pdispVal));
  }
}

TEST_F(DocumentReadingTest, RefusalsLeaveTheHeaderTextsAlone) {
  // Article 1 lacks the planning row, 2 lacks the article and 99 lacks both. All three get the
  // same refusal, so a document needs both rows.
  AddArticle(*this, 1, u"NOPLAN", u"No planning row");
  AddPlan(*this, 2, u"C1");  // planning row without article
  struct Case {
    std::int32_t id;
    std::vector<std::string> rights;
    std::u16string err;
  } cases[] = {
      {1, {"QC1301"}, u"非法物品标识!"},  // the half-width mark of this method
      {2, {"QC1301"}, u"非法物品标识!"},
      {99, {"QC1301"}, u"非法物品标识!"},
      // The right is asked before the article is looked up.
      {99, {}, u"没有读物品质检文档的权限！"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    SetUserRights(c.rights);
    auto r = qc::GetContent(qc_.get(), c.id, Db(), u"old");
    EXPECT_EQ(r.hr, com::S_OK);
    EXPECT_FALSE(r.rs);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.artCode, u"old");
    EXPECT_EQ(r.artName, u"old");
    EXPECT_EQ(r.cateId, u"old");
    EXPECT_EQ(r.cateName, u"old");
  }
}

// The header texts are written one after another, not all at the end: the code is already out when
// the Null name stops the call, while the name and category id still hold "old".
TEST_F(DocumentReadingTest, NullArticleNameIsAFaultAfterTheCodeWasWritten) {
  AddArticle(*this, 1, u"CODE", std::nullopt);
  AddPlan(*this, 1, u"C1");
  // Taken before the call, so that just the entries it adds are counted below.
  std::size_t logged = EventLogEntries().size();
  auto r = qc::GetContent(qc_.get(), 1, Db(), u"old");
  EXPECT_EQ(r.hr, com::S_OK);
  EXPECT_FALSE(r.rs);
  EXPECT_TRUE(EndsWith(r.err, u"-Orlinde.GetContent")) << Utf8(r.err);
  EXPECT_EQ(r.artCode, u"CODE");
  EXPECT_EQ(r.artName, u"old");
  EXPECT_EQ(r.cateId, u"old");
  EXPECT_EQ(EventLogMessages(logged).size(), 1u);
}

}  // namespace
}  // namespace orlinde::test
