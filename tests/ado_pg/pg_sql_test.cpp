// Statement text for PostgreSQL: markers, column spelling and the ordering insertion point,
// on PostgreSQL's lexical rules. No server needed.
#include "platform/ado/postgresql/pg_sql.h"

#include <gtest/gtest.h>

#include "testing/scratch.h"

namespace ado::postgresql {
namespace {

using orlinde::test::Utf8;

// Both entry points must rewrite each free ? to $1, $2 and so on, counting from 1 in statement
// order, and copy everything else through unchanged. A marker inside a quoted region must neither
// be replaced nor use up a number, or the later parameters would be bound to the wrong places.
TEST(PgMarkers, OnlyMarkersOutsideLiteralsCommentsAndQuotedNamesAreNumbered) {
  struct Case {
    std::u16string in;
    std::u16string out;
    // Markers replaced, not question marks seen: "Select '?', 'it''s ?', ?" holds three and counts
    // 1.
    std::size_t markers;
  };
  const std::vector<Case> cases = {
      {u"Update QC_ArtQcDetail Set Picture = Null Where ArtID = ? And SortID = ?",
       u"Update QC_ArtQcDetail Set Picture = Null Where ArtID = $1 And SortID = $2", 2},
      {u"Insert Into T (A, B) Values (?,?)", u"Insert Into T (A, B) Values ($1,$2)", 2},
      {u"Select '?', 'it''s ?', ?", u"Select '?', 'it''s ?', $1", 1},
      {u"Select E'\\'?', ?", u"Select E'\\'?', $1", 1},
      {u"Select $$ ? $$, $tag$ '?' $tag$, ?", u"Select $$ ? $$, $tag$ '?' $tag$, $1", 1},
      {u"Select \"a?\" From t Where x = ?", u"Select \"a?\" From t Where x = $1", 1},
      {u"Select ? -- why?\n, ?", u"Select $1 -- why?\n, $2", 2},
      {u"Select /* a /* nested ? */ still ? */ ?", u"Select /* a /* nested ? */ still ? */ $1", 1},
      {u"Select U&'?', N'?', X'0F', ?", u"Select U&'?', N'?', X'0F', $1", 1},
      {u"Select a$b, ? From t", u"Select a$b, $1 From t", 1},
      {u"Select 1 Where 'unterminated ?", u"Select 1 Where 'unterminated ?", 0},
      {u"Select ?,?,?,?,?,?,?,?,?,?,?", u"Select $1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11", 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.in));
    // Examine does more than number the markers, so its numbered part is held to the same
    // expectation as NumberMarkers alone.
    for (const NumberedStatement& n : {NumberMarkers(c.in), Examine(c.in).numbered}) {
      EXPECT_EQ(Utf8(n.text), Utf8(c.out));
      EXPECT_EQ(n.markers, c.markers);
    }
  }
}

// Only a statement that cannot keep state on the connection by itself counts as plain; the
// pool waits for the reset of a session that ran anything else.
TEST(PgMarkers, APlainStatementIsDataOrTransactionControlOnly) {
  struct Case {
    std::u16string sql;
    bool plain;
  };
  // The first word must be a data or transaction word in any letter case, so an empty text and one
  // that opens with a parenthesis are not plain. After that a single bare word can spoil it: Temp,
  // Temporary, set_config, setseed or a pg_advisory_ function. Whole words count, so TEMPS,
  // pg_adv(1) and pg_advisor stay plain, and so do the same words inside quotes or comments. A
  // table merely called TEMP does spoil it: the doubt goes to the side that waits for the reset.
  const std::vector<Case> cases = {
      {u"Select Lang From SM_User Where UserName = ?", true},
      {u"  select Distinct AQL From QC_Sample Order By AQL", true},
      {u"Insert Into T (A) Values (?)", true},
      {u"Update T Set A = 1", true},
      {u"Delete From T", true},
      {u"With x As (Select 1) Select * From x", true},
      {u"Begin", true},
      {u"COMMIT", true},
      {u"Rollback", true},
      {u"Select 'temp', \"set_config\" From t -- pg_advisory_lock", true},
      {u"Set search_path = nowhere", false},
      {u"Reset All", false},
      {u"Create Temp Table S (K int)", false},
      {u"Select 1 As K Into Temporary S", false},
      {u"Prepare P As Select 1", false},
      {u"Listen ch", false},
      {u"Declare c Cursor With Hold For Select 1", false},
      {u"Select pg_advisory_lock(1)", false},
      {u"Select PG_TRY_ADVISORY_LOCK(1)", false},
      {u"Select Pg_Advisory_Unlock_All()", false},
      {u"Select pg_adv(1), pg_advisor From t", true},
      {u"INSERT Into TEMPS (A) Values (1)", true},
      {u"Insert Into T (A) Select 1 From TEMP", false},
      {u"Select set_config('search_path', 'x', false)", false},
      {u"Select setseed(0.5)", false},
      {u"Show DateStyle", false},
      {u"Copy T From Stdin", false},
      {u"", false},
      {u"(Select 1)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.sql));
    EXPECT_EQ(NumberMarkers(c.sql).plain, c.plain);
    EXPECT_EQ(Examine(c.sql).numbered.plain, c.plain);
  }
}

// Only what the server would run as one statement goes out in its simple protocol.
TEST(PgMarkers, ASingleStatementStartsWithAWordAndHasNoSecond) {
  struct Case {
    std::u16string sql;
    bool single;
  };
  // One closing semicolon is allowed, with comments after it, but a second one makes the text not
  // single even when nothing follows, as in "Select 1;; ". Semicolons in literals, quoted names,
  // dollar quotes and comments do not count. In E'\'; Delete From t' the escaped quote keeps the
  // literal open, so that is one statement, while 'it''s' closes before its semicolon. Set
  // search_path is single though it is not plain: the two flags are independent.
  const std::vector<Case> cases = {
      {u"Select Distinct AQL From QC_Sample Order By AQL", true},
      {u"Select 1;", true},
      {u"Select 1 ; -- done", true},
      {u"Select ';', \"a;b\", $$;$$, E'\\';' -- ;\n/* ; */ From t", true},
      {u"Set search_path = x", true},
      {u"Select 1; Select 2", false},
      {u"Select 1;; ", false},
      {u"Select 1; Delete From t", false},
      {u"Select 'it''s'; Delete From t", false},
      {u"Select E'\\'; Delete From t'", true},
      {u"", false},
      {u";", false},
      {u"(Select 1)", false},
      {u"-- only a comment", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.sql));
    EXPECT_EQ(NumberMarkers(c.sql).single, c.single);
    EXPECT_EQ(Examine(c.sql).numbered.single, c.single);
  }
}

// Texts that differ only in the values of their number literals share a shape, and only they:
// a digit in a name, a string, a comment or a parameter number makes another shape.
TEST(PgShape, OnlyNumberLiteralsAreLeftOut) {
  // One U+FFFF takes the place of a whole number literal, whatever its length.
  const std::u16string mark(1, u'\uFFFF');
  struct Case {
    std::u16string sql;
    // Empty when the text has no number literal to leave out, and also when it already contains
    // U+FFFF itself, since that character could then not be told from a left-out number.
    std::u16string shape;
    // The text with its markers numbered but its number literals kept, so it differs from the
    // shape, where ? stays as written.
    std::u16string numbered;
  };
  // In the second row 1.5e3, .5 and 7 each collapse to one mark while T1 keeps its digit. In the
  // third, the digits sit in a name, a string, a quoted name, a parameter number and a comment, so
  // nothing is left out and the shape is empty.
  const std::vector<Case> cases = {
      {u"Select A From T Where ID = 1234", u"Select A From T Where ID = " + mark,
       u"Select A From T Where ID = 1234"},
      {u"Select 1.5e3, .5, 7 From T1 Where x = ? And y = 2",
       u"Select " + mark + u", " + mark + u", " + mark + u" From T1 Where x = ? And y = " + mark,
       u"Select 1.5e3, .5, 7 From T1 Where x = $1 And y = 2"},
      {u"Select a1, '2', \"3\", $4 From t -- 5\n", u"", u"Select a1, '2', \"3\", $4 From t -- 5\n"},
      {u"Select ? From t", u"", u"Select $1 From t"},
      {u"Select 1, '\uFFFF'", u"", u"Select 1, '\uFFFF'"},
      {u"Select N'名 ?', ? From 表 Where x = 3", u"Select N'名 ?', ? From 表 Where x = " + mark,
       u"Select N'名 ?', $1 From 表 Where x = 3"},
      // An unpaired surrogate is written as the converter writes it, beside a marker too.
      {u"Select ?\xD800?, '\xDC00' Where 1 = 1",
       u"Select ?\xD800?, '\xDC00' Where " + mark + u" = " + mark,
       u"Select $1\xD800$2, '\xDC00' Where 1 = 1"},
      {u"Select Top 3 a From t", u"Select Top " + mark + u" a From t", u"Select Top 3 a From t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.sql));
    const ShapedStatement s = Shape(c.sql);
    EXPECT_EQ(s.shape, c.shape);
    // The numbered text of Shape is already UTF-8, unlike that of NumberMarkers, so only the
    // expected side is converted.
    EXPECT_EQ(s.numbered, Utf8(c.numbered));
    // Markers and Top are checked against the functions that compute them separately, so the
    // single pass of Shape cannot drift from them.
    EXPECT_EQ(s.markers, NumberMarkers(c.sql).markers);
    EXPECT_EQ(s.top, HasTop(c.sql));
  }
  // A kept result is refilled whole by the next text.
  ShapedStatement reused = Shape(u"Select ? From t Where a = 1");
  // The first text left a shape and one marker behind; this one has neither a number nor a marker,
  // so any field not reset would show.
  Shape(u"Select b From t", reused);
  EXPECT_EQ(reused.shape, u"");
  EXPECT_EQ(reused.numbered, "Select b From t");
  EXPECT_EQ(reused.markers, 0u);
  // One shape: the same lexing, so the same markers, plainness and select list.
  const std::vector<std::u16string> alike = {u"Select 1 As K, x From t Where id = 10 And v = ?",
                                             u"Select 22.5 As K, x From t Where id = 3 And v = ?"};
  // 1 against 22.5 and 10 against 3 differ in length as well as value, yet both texts give the
  // same shape.
  EXPECT_EQ(Shape(alike[0]).shape, Shape(alike[1]).shape);
  const ExaminedStatement a = Examine(alike[0]), b = Examine(alike[1]);
  EXPECT_EQ(a.numbered.markers, b.numbered.markers);
  EXPECT_EQ(a.numbered.plain, b.numbered.plain);
  EXPECT_EQ(a.numbered.single, b.numbered.single);
  // The loop below indexes both lists by the size of the first, so unequal sizes must stop the
  // test here.
  ASSERT_EQ(a.items.size(), b.items.size());
  for (std::size_t i = 0; i < a.items.size(); ++i) EXPECT_EQ(a.items[i].name, b.items[i].name);
  // A name that ends in digits is no number: "a.5" and "a0" lex apart, and shape apart.
  EXPECT_NE(Shape(u"Select a.5 From t").shape, Shape(u"Select a0 From t").shape);
  // Together with the line above this shows that "a.5" has a shape that is not empty: its .5 is
  // taken as a number after the name a.
  EXPECT_EQ(Shape(u"Select a0 From t").shape, u"");
}

// What the server calls the columns of a statement: its lower-case folding of each name.
std::vector<std::u16string> Folded(const std::vector<std::u16string>& spelled) {
  std::vector<std::u16string> out;
  for (const auto& s : spelled) out.push_back(FoldCase(s));
  return out;
}

// The server reports folded names, and SpelledColumnNames puts back the spelling used in the
// select list where an item gives a name. FD_Article.ID comes back from the server as id and is
// shown as ID, without its qualifier.
TEST(PgColumnNames, KeepTheSpellingOfTheStatement) {
  struct Case {
    std::u16string sql;
    // Names as the server would report them, one for each result column, which can be more than
    // the items in the statement when a star is expanded.
    std::vector<std::u16string> server;
    std::vector<std::u16string> shown;
  };
  const std::vector<std::u16string> billList{u"ID",   u"ArtCode",  u"ArtName",
                                             u"Type", u"QcCateID", u"QcCateName"};
  const std::vector<std::u16string> items{u"SortID", u"SortName",   u"Standard",
                                          u"QcABC",  u"Importance", u"Memo"};
  // Items without a name of their own, such as count(*), x::int or an unaliased CASE, keep the
  // server's name. Two columns with the same name both get their spelling back. In the star row,
  // memo stays lower case because the only spelled item is MemoText. A Returning list is not a
  // select list, so its A stays a.
  const std::vector<Case> cases = {
      {u"Select FD_Article.ID, FD_Article.ArtCode, FD_Article.Name As ArtName, "
       u"FD_ArtPlan.Type,  FD_ArtPlan.QcCateID, QC_Cate.Name As QcCateName  From FD_Article "
       u"Inner Join  FD_ArtPlan On FD_Article.ID = FD_ArtPlan.ID Inner Join  QC_Cate On "
       u"FD_ArtPlan.QcCateID = QC_Cate.ID  Order By FD_Article.ArtCode ",
       Folded(billList), billList},
      {u"Select FD_Article.ArtCode, FD_Article.Name, FD_ArtPlan.QcCateID,QC_Cate.Name As "
       u"QcCateName  From FD_Article Inner Join  FD_ArtPlan On FD_Article.ID = FD_ArtPlan.ID "
       u"Left Outer Join  QC_Cate On FD_ArtPlan.QcCateID=Qc_Cate.ID  Where FD_Article.ID = 7",
       {u"artcode", u"name", u"qccateid", u"qccatename"},
       {u"ArtCode", u"Name", u"QcCateID", u"QcCateName"}},
      {u"Select SortID, SortName, Standard, QcABC,Importance, Memo From QC_ArtQcDetail  Where "
       u"ArtID = 7 Order By SortID ",
       Folded(items), items},
      {u"Select Distinct AQL From QC_Sample Order By AQL", {u"aql"}, {u"AQL"}},
      {u"Select Qc_ArtQcDetail.Picture From QC_ArtQcDetail  Where QC_ArtQcDetail.ArtID =7 "
       u"LIMIT 1",
       {u"picture"},
       {u"Picture"}},
      // Implicit aliases, quoted names (kept as the server has them), expressions.
      {u"Select Name ArtName, \"MiXed\", count(*), 1 As \"N\" From t",
       {u"artname", u"MiXed", u"count", u"N"},
       {u"ArtName", u"MiXed", u"count", u"N"}},
      // A star: names found by their folding, the rest as the server has them.
      {u"Select *, Memo As MemoText From QC_ArtQcDetail",
       {u"id", u"artid", u"memo", u"memotext"},
       {u"id", u"artid", u"memo", u"MemoText"}},
      {u"Select a.ID, b.ID From a, b", {u"id", u"id"}, {u"ID", u"ID"}},
      {u"Select x::int, CASE WHEN a THEN 1 END, (Select Max(SortID) From t) As Top1 From t",
       {u"x", u"case", u"top1"},
       {u"x", u"case", u"Top1"}},
      {u"Insert Into T (A) Values (1) Returning A", {u"a"}, {u"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.sql));
    for (const std::vector<SelectItem>& items : {SelectList(c.sql), Examine(c.sql).items}) {
      std::vector<std::u16string> shown = SpelledColumnNames(items, c.server);
      // Checked before the loop indexes the expected names by position.
      ASSERT_EQ(shown.size(), c.shown.size());
      for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(Utf8(shown[i]), Utf8(c.shown[i]));
    }
  }
}

// UnorderedSelectEnd gives the offset just past the last token that belongs to the statement, or
// nothing when an Order By could not simply be added there. A caller inserting at the plain end of
// the text would land behind a semicolon or inside a comment.
TEST(PgOrdering, AnOrderByGoesAfterTheLastTokenOfAnUnorderedSelectOnly) {
  struct Case {
    std::u16string sql;
    std::optional<std::size_t> end;
  };
  const std::u16string setImage =
      u"Select Top 1 ArtID,SortID,Picture From QC_ArtQcDetail Where ArtID =12";
  const std::u16string getImage =
      u"Select Top 1 Qc_ArtQcDetail.Picture From QC_ArtQcDetail  Where QC_ArtQcDetail.ArtID =12";
  // "Select a From t ; -- done" gives 15, the length of "Select a From t". An Order By inside
  // parentheses belongs to the subquery and does not count, so that row gives its full length of
  // 55. An own Order By, Limit, For Update, Group By or Union rules a text out, and so does a
  // Select without From. Top does not.
  const std::vector<Case> cases = {
      {setImage, setImage.size()},
      {getImage, getImage.size()},
      {u"Select a From t ; -- done", 15},
      {u"Select a From t Where b In (Select c From u Order By c)", 55},
      {u"Select Top 1 a From t Order By a", std::nullopt},
      {u"Select a From t Limit 1", std::nullopt},
      {u"Select a From t For Update", std::nullopt},
      {u"Select a From t Group By a", std::nullopt},
      {u"Select a From t Union Select b From u", std::nullopt},
      {u"Select 1", std::nullopt},
      {u"Update t Set a = 1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.sql));
    EXPECT_EQ(UnorderedSelectEnd(c.sql), c.end);
  }
  EXPECT_TRUE(HasTop(setImage));
  // Shape reads Top from the first tokens as HasTop does.
  for (const std::u16string& sql :
       {setImage, std::u16string(u"select distinct top 3 a from t"),
        std::u16string(u"Select All /* c */ Top 1 a From t"), std::u16string(u"Select Top From t"),
        std::u16string(u"Select 'Top 1' From t"), std::u16string(u"Select Top x From t"),
        std::u16string(u"Select Distinct Distinct Top 1 a From t"),
        std::u16string(u"; Select Top 1 a From t"), std::u16string(u"Select Top 1")}) {
    SCOPED_TRACE(Utf8(sql));
    // This asks only for agreement; the rows with Top x and with a leading semicolon have no fixed
    // answer in this test.
    EXPECT_EQ(Shape(sql).top, HasTop(sql));
  }
  EXPECT_TRUE(HasTop(u"select distinct top 3 a from t"));
  EXPECT_TRUE(HasTop(u"Select All /* c */ Top 1 a From t"));
  // Without a number after it, Top is an ordinary column name.
  EXPECT_FALSE(HasTop(u"Select Top From t"));
  EXPECT_FALSE(HasTop(u"Select 'Top 1' From t"));
  // At most one Distinct or All is skipped before Top.
  EXPECT_FALSE(HasTop(u"Select Distinct Distinct Top 1 a From t"));
}

}  // namespace
}  // namespace ado::postgresql
