// AddNew and Edit end to end: gates, lookups, item validation, writes, the usage log and the
// transaction that keeps them together.
#include <gtest/gtest.h>

#include "testing/qc_calls.h"
#include "tests/qcdoc/seed.h"
#include "tests/support/erp_fixture.h"

namespace orlinde::test {
namespace {

// Runs AddNew and Edit against a seeded database and compares the stored items, the category on
// the planning row, the usage log and the error text with what each call should leave. Most
// refusal and fault tests dump the database before the call and again after it, so a write that
// survives a failed call shows as a difference. Faults inside the component still return S_OK; the
// failure is told by the result flag and the error text. Tests that loop over both methods try
// AddNew first on an article without a category, and a failed AddNew must leave it that way for
// Edit.
const std::vector<std::u16string> kStoredFields{u"SortID", u"SortName",   u"Standard",
                                                u"QcABC",  u"Importance", u"Memo"};

class DocumentWritingTest : public ErpFixture {
 protected:
  // Article 1 is planned without a category, the state in which AddNew may create a document; one
  // with a category is refused as existing. The quote in its code runs through the usage log text
  // as well.
  void SetUp() override {
    AddCate(*this, u"C1", u"Castings");
    AddPlannedArticle(*this, 1, u"A'01", std::nullopt);
  }
  // The stored items of an article, in the order they were inserted.
  std::vector<Row> Items(std::int32_t artId) const {
    // Picture is left out, so a stored row can be compared cell by cell with the six item fields a
    // test passed in.
    return Query(
        "SELECT SortID, SortName, Standard, QcABC, Importance, Memo FROM "
        "QC_ArtQcDetail WHERE ArtID = " +
        std::to_string(artId) + " ORDER BY ID");
  }
  // Tests address these columns by position: 0 is the user, 1 the date, 2 the component and 3 the
  // description.
  std::vector<Row> UseLog() const {
    return Query("SELECT UserName, Date, Component, LogDesc FROM SM_UseLog ORDER BY ID");
  }
  // "yyyy-mm-dd hh:nn:ss"
  static bool IsDateTimeText(std::u16string_view t) {
    if (t.size() != 19) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
      // Gives the separator expected at a position, or 0 where a digit belongs: dashes at 4 and 7,
      // a blank at 10, colons at 13 and 16. Just the layout is checked, so month 99 would pass.
      const char16_t sep = i == 4 || i == 7 ? u'-' : i == 10 ? u' ' : i == 13 || i == 16 ? u':' : 0;
      if (sep ? t[i] != sep : (t[i] < u'0' || t[i] > u'9')) return false;
    }
    return true;
  }
  // Counts UTF-16 code units, the unit in which the length limits are tested.
  static std::u16string Repeat(char16_t c, std::size_t n) { return std::u16string(n, c); }

  com::ComPtr<_QC_ArtQc> qc_ = CreateQcArtQc();
};

TEST_F(DocumentWritingTest, AddNewStoresItemsCategoryAndUsageLog) {
  // The quotes and the SQL text must be stored as plain data. The count of FD_Article further down
  // shows that the table is still there with its one row.
  std::vector<Row> rows{{u"2", u"Len'gth", u"x'; DROP TABLE FD_Article; --", u"B", u"", u"it's"},
                        {u"1", u"Width", u"", u"A", u"A", u""}};
  ado::Recordset items = MakeItems(rows);
  auto r = qc::AddNew(qc_.get(), 1, u"C'1", items, Db());
  ASSERT_EQ(r.hr, com::S_OK);
  EXPECT_TRUE(r.ok) << Utf8(r.err);
  EXPECT_EQ(r.raw, com::VARIANT_TRUE);
  EXPECT_EQ(r.err, u"");

  // The rows come back as 2 then 1, so items are inserted in the recordset's order and not sorted
  // by SortID.
  EXPECT_EQ(Items(1), rows);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM QC_ArtQcDetail WHERE Picture IS NOT NULL"), "0");
  // SetUp adds just C1 to QC_Cate, so this also shows that a category id is stored without having
  // to exist there.
  EXPECT_EQ(Scalar("SELECT QcCateID FROM FD_ArtPlan WHERE ID = 1"), "C'1");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM FD_Article"), "1");

  // One call writes one log row, however many items it stores; here there are two.
  std::vector<Row> log = UseLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0][0], UserName());
  EXPECT_TRUE(IsDateTimeText(log[0][1].value_or(u""))) << Utf8(log[0][1].value_or(u"<null>"));
  EXPECT_EQ(log[0][2], u"物品质检文档");
  EXPECT_EQ(log[0][3], u"新增物品质检文档A'01！");

  // The caller's recordset was moved through, not closed.
  EXPECT_EQ(items.State(), ado::adStateOpen);
  EXPECT_TRUE(items.IsEOF());
}

// One item, one field changed from a valid item: accepted (and stored, Null as empty text)
// or refused with the row prefix and the first failing check's message.
TEST_F(DocumentWritingTest, ValidatesEveryItemAtAndPastEachLimit) {
  const std::u16string kLen4 = u"检查项目序号长度不能大于4！";
  const std::u16string kAbc = u"非法对应检查水平！";
  const std::u16string kImp = u"非法重要程度！";
  // The field is an index into the item row: 0 SortID, 1 SortName, 2 Standard, 3 QcABC, 4
  // Importance, 5 Memo. The two-fault cases show that the checks do not follow this order: Memo
  // (5) is refused before QcABC (3), and QcABC before Importance (4).
  struct Change {
    std::size_t field;
    Cell value;
  };
  struct Case {
    std::vector<Change> changes;
    std::u16string refusal;  // empty: accepted
  } cases[] = {
      {{{0, u"1234"}}, u""},
      {{{0, u"12345"}}, kLen4},
      {{{0, u""}}, u"检查项目序号不能为空！"},
      {{{0, u" "}}, u""},   // a blank is not empty text
      {{{0, u"𝟙𝟚"}}, u""},  // two surrogate pairs: four code units
      {{{0, u"𝟙𝟚𝟛"}}, kLen4},
      {{{1, Repeat(u'名', 20)}}, u""},
      {{{1, Repeat(u'名', 21)}}, u"检查项目名称长度不能大于20！"},
      {{{1, u""}}, u"检查项目名称不能为空！"},
      {{{2, Repeat(u's', 255)}}, u""},
      {{{2, Repeat(u's', 256)}}, u"检查标准说明长度不能大于255！"},
      {{{2, u""}}, u""},
      {{{5, Repeat(u'm', 255)}}, u""},
      {{{5, Repeat(u'm', 256)}}, u"检查项目备注长度不能大于255！"},
      {{{3, u"B"}}, u""},
      {{{3, u"C"}}, u""},
      {{{3, u"a"}}, kAbc},
      {{{3, u""}}, kAbc},
      {{{3, u"D"}}, kAbc},
      {{{3, u" A"}}, kAbc},
      {{{3, u"AB"}}, kAbc},
      {{{4, u""}}, u""},
      {{{4, u"C"}}, u""},
      {{{4, u"D"}}, kImp},
      {{{4, u"a"}}, kImp},
      // Null passes every check.
      {{{0, std::nullopt}}, u""},
      {{{1, std::nullopt}}, u""},
      {{{3, std::nullopt}}, u""},
      {{{4, std::nullopt}}, u""},
      {{{0, std::nullopt},
        {1, std::nullopt},
        {2, std::nullopt},
        {3, std::nullopt},
        {4, std::nullopt},
        {5, std::nullopt}},
       u""},
      // The checks' order decides which of two faults is told.
      {{{0, u"12345"}, {1, u""}}, kLen4},
      {{{2, Repeat(u's', 256)}, {5, Repeat(u'm', 256)}}, u"检查标准说明长度不能大于255！"},
      {{{5, Repeat(u'm', 256)}, {3, u"x"}}, u"检查项目备注长度不能大于255！"},
      {{{3, u"x"}, {4, u"D"}}, kAbc},
      {{{0, std::nullopt}, {1, Repeat(u'n', 21)}}, u"检查项目名称长度不能大于20！"},
  };
  // Edit replaces the items on each call, so one article serves all the cases. AddNew would refuse
  // it, as it already has a category.
  AddPlannedArticle(*this, 2, u"B02", u"C1");
  for (const Case& c : cases) {
    Row item = ValidItem();
    for (const Change& ch : c.changes) item[ch.field] = ch.value;
    SCOPED_TRACE(Utf8(item[0].value_or(u"<null>")) + " / " +
                 Utf8(item[c.changes[0].field].value_or(u"<null>")).substr(0, 24));
    // Taken again for each case, since the accepted ones change the database.
    const std::string before = Dump();
    ado::Recordset items = MakeItems({item});
    auto r = qc::Edit(qc_.get(), 2, u"C1", items, Db());
    ASSERT_EQ(r.hr, com::S_OK);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok) << Utf8(r.err);
      Row stored = item;
      // Null is stored as empty text, so a row of six Nulls is expected back as six empty cells.
      for (Cell& cell : stored) cell = cell.value_or(u"");
      EXPECT_EQ(Items(2), std::vector<Row>{stored});
    } else {
      EXPECT_FALSE(r.ok);
      // The prefix names the item by its SortID. For a Null SortID nothing stands between the two
      // parts of the prefix, as in the last case.
      EXPECT_EQ(r.err, u"明细项" + item[0].value_or(u"") + u"发生错误:\r\n" + c.refusal);
      // Edit's deletion of the old items must not outlive a refusal either: the item stored by the
      // case before is still there.
      EXPECT_EQ(Dump(), before);
    }
  }
}

// A caller's fields of other types are checked and stored as their texts, item after item.
TEST_F(DocumentWritingTest, ItemFieldsOfOtherTypesAreCheckedAndStoredAsTheirText) {
  ado::Recordset items = ado::Recordset::Create();
  // A recordset built in memory has no provider behind it, so its rows are kept by the client
  // cursor.
  items.SetCursorLocation(ado::adUseClient);
  const ado::DataTypeEnum types[] = {ado::adInteger, ado::adVarWChar, ado::adDouble,
                                     ado::adVarWChar, ado::adVarWChar, ado::adInteger};
  const std::vector<std::u16string> names = ItemFields();
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The fields must allow Null, because the rows below set Importance, Standard and Memo to
    // Null.
    items.AppendField(names[i], types[i], 4000, ado::adFldIsNullable | ado::adFldMayBeNull);
  }
  items.OpenFabricated();
  const std::vector<std::vector<com::Variant>> values = {
      {com::Variant::I4(12), com::Variant::Text(u"Length, measured"), com::Variant::R8(1.5),
       com::Variant::Text(u"A"), com::Variant::Null(), com::Variant::I4(-3)},
      {com::Variant::I4(7), com::Variant::Text(u"W"), com::Variant::Null(),
       com::Variant::Text(u"C"), com::Variant::Text(u"B"), com::Variant::Null()},
  };
  for (const auto& row : values) {
    items.AddNew();
    for (std::size_t i = 0; i < names.size(); ++i) items.Fields(names[i]).SetValue(row[i]);
    items.Update();
  }
  // Filling leaves the last added record current, so the cursor goes back to the first before the
  // call.
  items.MoveFirst();
  auto r = qc::AddNew(qc_.get(), 1, u"C1", items, Db());
  ASSERT_EQ(r.hr, com::S_OK);
  EXPECT_TRUE(r.ok) << Utf8(r.err);
  // Numbers become their plain text, 1.5 as "1.5" and -3 as "-3", and Nulls become empty text
  // whatever the field's type.
  EXPECT_EQ(Items(1), (std::vector<Row>{{u"12", u"Length, measured", u"1.5", u"A", u"", u"-3"},
                                        {u"7", u"W", u"", u"C", u"B", u""}}));
  // A number is refused for its text's length, as a text is.
  items.MoveFirst();
  // Five digits give a text of five characters, one over the limit of four.
  items.Fields(u"SortID").SetValue(com::Variant::I4(12345));
  // Edit, because the call above gave article 1 a category and AddNew would now refuse it as
  // existing.
  r = qc::Edit(qc_.get(), 1, u"C1", items, Db());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, u"明细项12345发生错误:\r\n检查项目序号长度不能大于4！");
}

TEST_F(DocumentWritingTest, OnlyTheFirstRefusedRecordIsToldAndTheRecordsetStaysOnIt) {
  // Where the component leaves the caller's recordset is seen only in process: a recordset
  // passed to a host travels by value.
  if (Remote()) GTEST_SKIP() << "the caller's recordset travels by value";
  AddItem(*this, 1, u"old");
  // The Null SortID makes the row prefix empty and the name is one character over its limit. The
  // third row is faulty too, with an empty name, but its message must not appear.
  Row second{std::nullopt, Repeat(u'n', 21), u"", u"A", u"", u""};
  Row third{u"3", u"", u"", u"A", u"", u""};
  const std::string before = Dump();
  for (bool edit : {false, true}) {
    SCOPED_TRACE(edit ? "Edit" : "AddNew");
    // The first item is valid, so the refusal comes after an item has already passed, and still
    // nothing may be stored.
    ado::Recordset items = MakeItems({ValidItem(u"1"), second, third});
    auto r = edit ? qc::Edit(qc_.get(), 1, u"C1", items, Db())
                  : qc::AddNew(qc_.get(), 1, u"C1", items, Db());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, u"明细项发生错误:\r\n检查项目名称长度不能大于20！");
    EXPECT_FALSE(items.IsEOF());
    // The name of 21 characters identifies the current record as the second one.
    EXPECT_EQ(FieldText(items, u"SortName"), second[1]);
    EXPECT_EQ(Dump(), before);
  }
}

TEST_F(DocumentWritingTest, AddNewRefusesArticlesItCannotCreateADocumentFor) {
  AddPlannedArticle(*this, 20, u"HAS", u"C1");      // a document without items
  AddPlannedArticle(*this, 21, u"MISSING", u"ZZ");  // a category not in QC_Cate
  AddArticle(*this, 22, u"NOPLAN", u"No planning row");
  AddPlan(*this, 23, std::nullopt);  // a planning row without article
  // What counts as an existing document is a category on the planning row: 20 has one but no
  // items, and 21 names one that QC_Cate lacks. The other three lack the planning row (22), the
  // article (23) or both (24).
  struct Case {
    std::int32_t id;
    std::u16string err;
  } cases[] = {
      {20, u"物品品质文档已经存在!"}, {21, u"物品品质文档已经存在!"}, {22, u"非法物品标识！"},
      {23, u"非法物品标识！"},        {24, u"非法物品标识！"},
  };
  const std::string before = Dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ado::Recordset items = MakeItems({ValidItem()});
    auto r = qc::AddNew(qc_.get(), c.id, u"C1", items, Db());
    EXPECT_EQ(r.hr, com::S_OK);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(Dump(), before);
  }
  // Edit takes any state.
  ado::Recordset items = MakeItems({ValidItem()});
  // Article 20, which AddNew has just refused as existing, is accepted here.
  auto r = qc::Edit(qc_.get(), 20, u"C1", items, Db());
  EXPECT_TRUE(r.ok) << Utf8(r.err);
}

TEST_F(DocumentWritingTest, RefusesWithoutTheMaintainRight) {
  // Neither right is enough alone, and no rights at all give the same refusal. Language "T"
  // selects the traditional text, while a Null language falls back to the simplified one.
  struct Case {
    std::vector<std::string> rights;
    Cell lang;
    std::u16string err;
  } cases[] = {
      {{"QC1301"}, u"S", u"没有维护物品质检文档的权限！"},
      {{"QC1301"}, u"T", u"沒有物品質檢文檔的權限！"},
      {{"QC1302"}, u"S", u"没有维护物品质检文档的权限！"},  // maintain needs read too
      {{}, std::nullopt, u"没有维护物品质检文档的权限！"},
  };
  const std::string before = Dump();
  for (const Case& c : cases) {
    SetUserRights(c.rights);
    SetUserLang(c.lang);
    for (bool edit : {false, true}) {
      SCOPED_TRACE(Utf8(c.err) + (edit ? " Edit" : " AddNew"));
      // Taken after the rights and language are set, so that a difference can come from the call
      // alone.
      const std::string now = Dump();
      ado::Recordset items = MakeItems({ValidItem()});
      auto r = edit ? qc::Edit(qc_.get(), 1, u"C1", items, Db())
                    : qc::AddNew(qc_.get(), 1, u"C1", items, Db());
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(Dump(), now);
    }
  }
}

TEST_F(DocumentWritingTest, RefusesOutsideATransaction) {
  // With Supported, an object joins its caller's transaction but does not start one. This client
  // has none, so the object runs outside any transaction.
  SetTransactionAttribute(kProgId, complus::TxAttribute::Supported);
  // The fixture's object was created before the attribute changed, and the attribute is applied
  // when an object is activated, so a new one is needed.
  qc_ = CreateQcArtQc();  // called by a client without a transaction of its own
  for (Cell lang : {Cell(u"S"), Cell(u"T")}) {
    SetUserLang(lang);
    const std::string before = Dump();
    for (bool edit : {false, true}) {
      SCOPED_TRACE(Utf8(*lang) + (edit ? " Edit" : " AddNew"));
      ado::Recordset items = MakeItems({ValidItem()});
      auto r = edit ? qc::Edit(qc_.get(), 1, u"C1", items, Db())
                    : qc::AddNew(qc_.get(), 1, u"C1", items, Db());
      EXPECT_EQ(r.hr, com::S_OK);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.err, *lang == u"T" ? u"對象沒有運行在事務中，請與管理員聯繫！"
                                     : u"对象没有运行在事务中，请与管理员联系！");
      EXPECT_EQ(Dump(), before);
    }
  }
  // The language comes first: without an answer from the session there is no 10040.
  RemoveUser();
  // Removing the user changes the database itself, so the snapshot has to follow it.
  const std::string before = Dump();
  ado::Recordset items = MakeItems({ValidItem()});
  auto r = qc::AddNew(qc_.get(), 1, u"C1", items, Db());
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.err.empty());
  // The error must be a different one: the word for "transaction", which the simplified refusal
  // contains, may not occur in it.
  EXPECT_EQ(r.err.find(u"事务"), std::u16string::npos);
  EXPECT_EQ(Dump(), before);
}

TEST_F(DocumentWritingTest, ItemsThatCannotBeCountedOrNoneAreNoItems) {
  // No records: AddNew still creates the document, without items.
  ado::Recordset none = MakeItems({});
  // Creating a document means setting the category on the planning row and writing a log row;
  // items are not required.
  auto r = qc::AddNew(qc_.get(), 1, u"C1", none, Db());
  EXPECT_TRUE(r.ok) << Utf8(r.err);
  EXPECT_TRUE(Items(1).empty());
  EXPECT_EQ(Scalar("SELECT QcCateID FROM FD_ArtPlan WHERE ID = 1"), "C1");
  EXPECT_EQ(UseLog().size(), 1u);

  // A forward-only recordset counts -1: Edit deletes every item and stores the category.
  // (Passed to a host it arrives as the client-side recordset of its rows, which counts.)
  if (Remote()) return;
  // Two stored items that Edit has to delete although it gets none to put in their place.
  AddItem(*this, 1, u"1");
  AddItem(*this, 1, u"2");
  ado::Connection cnn = ado::Connection::Create();
  cnn.Open(ConnectionString());
  // The row carries "Q" as QcABC, which validation refuses. The calls below succeed, which shows
  // that the row is neither checked nor stored.
  ado::Recordset uncounted = cnn.Execute(
      u"Select '9' As SortID, 'Never' As SortName, '' As Standard, 'Q' As QcABC, "
      u"'' As Importance, '' As Memo");
  // The rest of the test relies on this count of -1; with a real count the row would be validated
  // and refused.
  ASSERT_EQ(uncounted.RecordCount(), -1);
  // An uncounted recordset empties the document: the items are deleted and C2 replaces C1, with no
  // error to tell the caller that its row was passed over.
  r = qc::Edit(qc_.get(), 1, u"C2", uncounted, Db());
  EXPECT_TRUE(r.ok) << Utf8(r.err);
  EXPECT_TRUE(Items(1).empty());
  EXPECT_EQ(Scalar("SELECT QcCateID FROM FD_ArtPlan WHERE ID = 1"), "C2");
  EXPECT_EQ(UseLog().size(), 2u);
  // And AddNew creates a document without items from it.
  AddPlannedArticle(*this, 2, u"B02", std::nullopt);
  r = qc::AddNew(qc_.get(), 2, u"C1", uncounted, Db());
  EXPECT_TRUE(r.ok) << Utf8(r.err);
  EXPECT_TRUE(Items(2).empty());
  EXPECT_EQ(Scalar("SELECT QcCateID FROM FD_ArtPlan WHERE ID = 2"), "C1");
  EXPECT_EQ(UseLog().size(), 3u);
  // The recordset reads through this connection, so it is closed first.
  uncounted.Close();
  cnn.Close();
}

TEST_F(DocumentWritingTest, AddNewKeepsItemsAnArticleAlreadyHas) {
  // Article 1 has an item but no category, so for AddNew it has no document yet. The new item is
  // added after the old one, unlike Edit, which deletes first.
  AddItem(*this, 1, u"0", u"Left over");
  ado::Recordset items = MakeItems({ValidItem(u"1")});
  auto r = qc::AddNew(qc_.get(), 1, u"C1", items, Db());
  EXPECT_TRUE(r.ok) << Utf8(r.err);
  std::vector<Row> stored = Items(1);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0][1], u"Left over");
  EXPECT_EQ(stored[1], ValidItem(u"1"));
}

TEST_F(DocumentWritingTest, EditReplacesTheDocument) {
  AddPlannedArticle(*this, 2, u"B02", u"C1");
  AddItem(*this, 2, u"1", u"Old one");
  AddItem(*this, 2, u"2", u"Old two");
  // An item of article 3, to show that the deletion is limited to the edited article.
  AddItem(*this, 3, u"1", u"Another article's");
  ado::Recordset items = MakeItems({ValidItem(u"7")});
  // Z'9 is not in QC_Cate and holds a quote; Edit stores it as given, as AddNew does.
  auto r = qc::Edit(qc_.get(), 2, u"Z'9", items, Db());
  EXPECT_TRUE(r.ok) << Utf8(r.err);
  EXPECT_EQ(Items(2), std::vector<Row>{ValidItem(u"7")});
  EXPECT_EQ(Items(3).size(), 1u);
  EXPECT_EQ(Scalar("SELECT QcCateID FROM FD_ArtPlan WHERE ID = 2"), "Z'9");
  std::vector<Row> log = UseLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0][3], u"修改物品质检文档B02！");
}

TEST_F(DocumentWritingTest, EditWithoutPlanningRowReplacesItemsOnly) {
  AddArticle(*this, 30, u"NOPLAN", u"No planning row");
  AddItem(*this, 30, u"1", u"Old");
  ado::Recordset items = MakeItems({ValidItem(u"5"), ValidItem(u"6")});
  auto r = qc::Edit(qc_.get(), 30, u"C1", items, Db());
  EXPECT_TRUE(r.ok) << Utf8(r.err);
  EXPECT_EQ(Items(30), (std::vector<Row>{ValidItem(u"5"), ValidItem(u"6")}));
  // The category C1 passed to Edit is dropped without an error: no planning row is created to hold
  // it.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM FD_ArtPlan WHERE ID = 30"), "0");

  // Without the article itself there is nothing to edit.
  const std::string before = Dump();
  items = MakeItems({ValidItem()});
  // Article 31 has no row at all. Edit can do without the planning row but not without the
  // article.
  r = qc::Edit(qc_.get(), 31, u"C1", items, Db());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, u"非法物品标识！");
  EXPECT_EQ(Dump(), before);
}

// The usage log is written last, in the same transaction: when it fails, the document is
// exactly as before the call, for AddNew and for Edit (whose deletion is undone too).
TEST_F(DocumentWritingTest, FailingUsageLogLeavesTheDatabaseAsItWas) {
  AddPlannedArticle(*this, 2, u"B02", u"C1");
  AddItem(*this, 2, u"1", u"Old");
  // The items passed to Edit carry no picture, so these bytes can come back only by undoing the
  // deletion, not by writing the item again.
  Exec("UPDATE QC_ArtQcDetail SET Picture = " + BlobLiteral({1, 2}) + " WHERE ArtID = 2");
  struct Case {
    std::u16string errIn;  // a caller's text makes the usage log refuse
    bool triggerFails;     // the database refuses the log row
    bool edit;
  } cases[] = {
      {u"caller's text", false, false},
      {u"caller's text", false, true},
      {u"", true, false},
      {u"", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.edit ? "Edit" : "AddNew") + (c.triggerFails ? " trigger" : ""));
    // Added before the snapshot, so that setting up the trigger is not mistaken for a write of the
    // call.
    if (c.triggerFails) AddRefusingTrigger("NoLog", "SM_UseLog", "", "log is closed");
    const std::string before = Dump();
    ado::Recordset items = MakeItems({ValidItem(u"8"), ValidItem(u"9")});
    // Edit works on article 2, which has a document to lose, and AddNew on article 1, which has
    // none yet.
    auto r = c.edit ? qc::Edit(qc_.get(), 2, u"C2", items, Db(), c.errIn)
                    : qc::AddNew(qc_.get(), 1, u"C2", items, Db(), c.errIn);
    EXPECT_EQ(r.hr, com::S_OK);
    EXPECT_FALSE(r.ok);
    if (c.triggerFails) {
      // When the database refuses the log row, the error text ends with the name of the method
      // that failed. A caller's own text, in the other cases, comes back unchanged.
      EXPECT_TRUE(EndsWith(r.err, u"-Share_Bus.MakeLog")) << Utf8(r.err);
    } else {
      EXPECT_EQ(r.err, c.errIn);
    }
    EXPECT_EQ(Dump(), before);
    // The next trigger case adds one of the same name, so this one has to go first.
    if (c.triggerFails) DropTrigger("NoLog", "SM_UseLog");
  }
}

TEST_F(DocumentWritingTest, DatabaseRejectionIsAFaultAndUndoesEveryWrite) {
  AddItem(*this, 1, u"1", u"Old");
  // Refuses just SortID 2, so the call fails on its second item, after the first was inserted and,
  // for Edit, after the old item was deleted. All of that has to be undone.
  AddRefusingTrigger("NoTwo", "QC_ArtQcDetail", "NEW.SortID = '2'", "item two rejected");
  for (bool edit : {false, true}) {
    SCOPED_TRACE(edit ? "Edit" : "AddNew");
    const std::string before = Dump();
    const std::size_t logged = EventLogEntries().size();
    ado::Recordset items = MakeItems({ValidItem(u"1"), ValidItem(u"2")});
    auto r = edit ? qc::Edit(qc_.get(), 1, u"C1", items, Db())
                  : qc::AddNew(qc_.get(), 1, u"C1", items, Db());
    EXPECT_EQ(r.hr, com::S_OK);
    EXPECT_FALSE(r.ok);
    // The same label must end the caller's error text and open the event log report, which ties
    // the two together.
    const std::u16string label = edit ? u"Orlinde.Edit" : u"Orlinde.AddNew";
    EXPECT_TRUE(EndsWith(r.err, u"-" + label)) << Utf8(r.err);
    std::vector<std::string> reports = EventLogMessages(logged);
    ASSERT_EQ(reports.size(), 1u);
    // A search limited to position 0 is a test for the prefix: it gives 0 just when the report
    // starts with this text.
    EXPECT_EQ(reports[0].rfind("Method: " + Utf8(label) + "\r\n", 0), 0u) << reports[0];
    EXPECT_EQ(Dump(), before);
  }
}

TEST_F(DocumentWritingTest, UnusableItemRecordsetsAndArticleCodesAreFaults) {
  AddArticle(*this, 40, std::nullopt, u"No code");
  // Planned without a category, so AddNew is not stopped by an existing document and gets as far
  // as the Null code.
  AddPlan(*this, 40, std::nullopt);
  struct Case {
    std::string what;
    std::int32_t id;
    std::vector<std::u16string> fields;
    bool given;
  } cases[] = {
      {"no Memo field", 1, {u"SortID", u"SortName", u"Standard", u"QcABC", u"Importance"}, true},
      {"no recordset", 1, ItemFields(), false},
      {"Null article code", 40, ItemFields(), true},
  };
  const std::string before = Dump();
  for (const Case& c : cases) {
    for (bool edit : {false, true}) {
      SCOPED_TRACE(c.what + (edit ? " Edit" : " AddNew"));
      // Without a recordset the call gets an empty wrapper, which is not the same as a recordset
      // without records: that one is accepted, this one is a fault.
      ado::Recordset items = c.given ? MakeRecordset(c.fields, {ValidItem()}) : ado::Recordset();
      auto r = edit ? qc::Edit(qc_.get(), c.id, u"C1", items, Db())
                    : qc::AddNew(qc_.get(), c.id, u"C1", items, Db());
      EXPECT_EQ(r.hr, com::S_OK);
      EXPECT_FALSE(r.ok);
      // These are faults, not refusals: the text ends with the failing method's name and has no
      // row prefix.
      EXPECT_TRUE(EndsWith(r.err, edit ? u"-Orlinde.Edit" : u"-Orlinde.AddNew")) << Utf8(r.err);
      EXPECT_EQ(Dump(), before);
    }
  }
  // An item refused before its missing field is asked for is refused for what it is.
  Row early = ValidItem();
  // SortID is checked before Memo is read, so the length refusal wins over the fault that the
  // missing field would cause.
  early[0] = u"12345";
  // Drops the Memo cell, so that the row matches the five fields named below.
  early.pop_back();
  ado::Recordset partial =
      MakeRecordset({u"SortID", u"SortName", u"Standard", u"QcABC", u"Importance"}, {early});
  auto refused = qc::AddNew(qc_.get(), 1, u"C1", partial, Db());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.err, u"明细项12345发生错误:\r\n检查项目序号长度不能大于4！");
  EXPECT_EQ(Dump(), before);
  // Fields beyond the six are ignored.
  std::vector<std::u16string> more = ItemFields();
  more.push_back(u"Extra");
  Row row = ValidItem();
  row.push_back(u"ignored");
  ado::Recordset items = MakeRecordset(more, {row});
  // Works on article 1 just because every failed call above left it without a category.
  auto r = qc::AddNew(qc_.get(), 1, u"C1", items, Db());
  EXPECT_TRUE(r.ok) << Utf8(r.err);
  EXPECT_EQ(Items(1), std::vector<Row>{ValidItem()});
}

}  // namespace
}  // namespace orlinde::test
