/*
 * Tests the two ways the dialect code reads SQL text. TranslateTop turns a leading Top n into a
 * LIMIT n at the end of the statement and gives back unchanged what it cannot express that way.
 * ParseSingleTableSelect tells whether a statement reads plain rows of one table, and if so gives
 * the table's name, its qualifier and the place where the select list starts; otherwise it gives
 * nullopt.
 */
#include "platform/ado/dialect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/scratch.h"

namespace ado::dialect {
namespace {

using orlinde::test::Utf8;

// The LIMIT goes after the last token that counts, so a closing ';', blanks and comments stay
// behind it: AQL ; becomes AQL LIMIT 10 ;. Put after a -- comment it would become part of the
// comment and limit nothing.
TEST(DialectTest, TranslatesTopToLimitAndNothingElse) {
  // Each pair is an input and its expected output. A Union stays as it is because a LIMIT at the
  // end would cut the whole result, while Top counts the rows of its own Select.
  const std::vector<std::pair<std::u16string, std::u16string>> cases = {
      {u"Select Top 1 ArtID,SortID,Picture From QC_ArtQcDetail Where ArtID =5",
       u"Select ArtID,SortID,Picture From QC_ArtQcDetail Where ArtID =5 LIMIT 1"},
      {u"Select Top 1 Qc_ArtQcDetail.Picture From QC_ArtQcDetail  Where QC_ArtQcDetail.ArtID =-7",
       u"Select Qc_ArtQcDetail.Picture From QC_ArtQcDetail  Where QC_ArtQcDetail.ArtID =-7 "
       u"LIMIT 1"},
      {u"  select distinct top 10 AQL from QC_Sample order by AQL ;  ",
       u"  select distinct AQL from QC_Sample order by AQL LIMIT 10 ;  "},
      {u"SELECT TOP 2 * FROM t -- trailing comment",
       u"SELECT * FROM t LIMIT 2 -- trailing comment"},
      {u"Select Top 3 a From t /* c */", u"Select a From t LIMIT 3 /* c */"},
      // Text inside literals and quoted names stays as it is.
      {u"Select Top 1 'Top 5 -- x' As [Top 2] From t Where n = 'a''b;'",
       u"Select 'Top 5 -- x' As [Top 2] From t Where n = 'a''b;' LIMIT 1"},
      // Statements without a leading Top are untouched, byte for byte.
      {u"Select Distinct AQL From QC_Sample Order By AQL",
       u"Select Distinct AQL From QC_Sample Order By AQL"},
      {u"Select a From t Where b = 'Select Top 1'", u"Select a From t Where b = 'Select Top 1'"},
      {u"Update t Set a = 1", u"Update t Set a = 1"},
      {u"Select (Select Top 1 b From u) From t", u"Select (Select Top 1 b From u) From t"},
      // Forms a LIMIT cannot express exactly are left for the database to refuse.
      {u"Select Top (1) a From t", u"Select Top (1) a From t"},
      {u"Select Top 10 Percent a From t", u"Select Top 10 Percent a From t"},
      {u"Select Top 1 With Ties a From t Order By a",
       u"Select Top 1 With Ties a From t Order By a"},
      {u"Select Top 1 a From t Union Select b From u",
       u"Select Top 1 a From t Union Select b From u"},
      {u"Select Top 1", u"Select Top 1"},
      {u"", u""},
      // Decided by the first tokens: comments, a ';' or a missing count among them.
      {u"/* x */ Select -- y\n Top 4 a From t", u"/* x */ Select -- y\n a From t LIMIT 4"},
      {u"Select All Top 2 a From t", u"Select All a From t LIMIT 2"},
      {u"Select; Top 1 a From t", u"Select; Top 1 a From t"},
      {u"Select Distinct; Top 1 a", u"Select Distinct; Top 1 a"},
      {u"Select Top 1;", u"Select Top 1;"},
      {u"Select Top x a From t", u"Select Top x a From t"},
      {u"Select Top", u"Select Top"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(Utf8(in));
    EXPECT_EQ(Utf8(TranslateTop(in)), Utf8(out));
  }
}

TEST(DialectTest, RecognizesSingleTableSelects) {
  struct Case {
    std::u16string sql;
    bool single;
    // The bare name, without brackets or schema: [My Table] gives My Table and main.t gives t.
    std::u16string table = {};
    // The alias if the table has one, otherwise the name as the statement writes it, so main.t
    // keeps its schema here.
    std::u16string qualifier = {};
  };
  // Only the outer From decides: a Join inside a subquery of the Where does no harm. Distinct,
  // Group By and Union are refused because a row of their result need not stand for one stored
  // row.
  const std::vector<Case> cases = {
      {u"Select Picture From QC_ArtQcDetail Where ArtID = ? And SortID = ?", true,
       u"QC_ArtQcDetail", u"QC_ArtQcDetail"},
      {u"select a, b from t d where a = 1 order by b", true, u"t", u"d"},
      {u"Select a From [My Table] As x", true, u"My Table", u"x"},
      {u"Select a From main.t", true, u"t", u"main.t"},
      {u"Select a From t Where b In (Select c From u Join v On 1)", true, u"t", u"t"},
      {u"Select a From t Limit 1;", true, u"t", u"t"},
      {u"Select a From t, u", false},
      {u"Select a From t Inner Join u On t.id = u.id", false},
      {u"Select a From t Left Outer Join u On 1", false},
      {u"Select Distinct a From t", false},
      {u"Select count(*) From t Group By a", false},
      {u"Select a From t Union Select a From u", false},
      {u"Select a From (Select a From t)", false},
      {u"Select 1", false},
      {u"Update t Set a = 1", false},
      {u"Select a From t; Delete From t", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.sql));
    std::optional<SingleTableSelect> r = ParseSingleTableSelect(c.sql);
    // Ends the test on a mismatch, so the names below are compared only where a table was both
    // expected and found.
    ASSERT_EQ(r.has_value(), c.single);
    if (!r) continue;
    EXPECT_EQ(Utf8(r->tableName), Utf8(c.table));
    EXPECT_EQ(Utf8(r->qualifier), Utf8(c.qualifier));
  }
}

TEST(DialectTest, SelectListOffsetPointsAtTheFirstColumn) {
  std::u16string sql = u"  SELECT  Picture From T";
  std::optional<SingleTableSelect> r = ParseSingleTableSelect(sql);
  ASSERT_TRUE(r);
  // The offset counts in the original text, blanks included: 2 blanks, 6 letters of SELECT and 2
  // more blanks make 10, where Picture begins.
  EXPECT_EQ(sql.substr(r->selectListAt), u"Picture From T");
}

}  // namespace
}  // namespace ado::dialect
