// The PostgreSQL provider against a real server: connecting, value round trips, the
// component's statements, updatable rows, transactions and what errors may say.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "platform/ado/errors.h"
#include "platform/ado/postgresql/pg_values.h"
#include "platform/ado/provider.h"
#include "platform/com/utf.h"
#include "tests/ado_pg/pg_cluster.h"

namespace ado::postgresql::test {
namespace {

using provider::ColumnChange;
using provider::ExecResult;
using provider::Param;
using provider::Session;

Param P(DataTypeEnum type, com::Variant v) {
  return Param{type, std::move(v)};
}

// A file that cannot be opened leaves the stream empty, just as an empty file does, so one check
// on the text catches both before a test runs against a database without tables.
std::string SchemaText() {
  std::ifstream in(std::string(ORLINDE_SOURCE_DIR) + "/qcdoc/schema/postgresql.sql");
  std::stringstream s;
  s << in.rdbuf();
  if (s.str().empty()) throw std::runtime_error("schema file not found");
  return s.str();
}

// The same length and seed give the same bytes, because the output of mt19937 is fixed by the C++
// standard; each byte is the low eight bits of one draw.
std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  return b;
}

// The schema is loaded on request, so tests that create their own small tables start from a
// database without it.
class PgServerTest : public PgTest {
 protected:
  void LoadSchema() { Db().Sql(SchemaText()); }
};

TEST_F(PgServerTest, ConnectsThroughTheSocketDirectoryForms) {
  const ClusterFacts& f = Db().facts();
  // The data source is "host,port"; the second form adds blanks around both parts, which must be
  // trimmed before they reach the connection.
  std::vector<std::string> forms = {f.host + "," + f.port, "  " + f.host + " , " + f.port + " "};
  // A data source without a port can reach this cluster only when it listens on 5432, so the form
  // is tried only then.
  if (f.port == "5432") forms.push_back(f.host);  // the default port
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    ConnectionString cs = Db().Connection();
    cs.Set(u"Data Source", Utf16(form));
    std::unique_ptr<Session> s = Connect(cs);
    // Asking the server for its database shows that the connection arrived at the right place, not
    // merely that one was made.
    ExecResult r = Exec(*s, u"Select current_database() As Db");
    ASSERT_EQ(r.rowset.rows.size(), 1u);
    EXPECT_EQ(r.rowset.rows[0][0].ToText(), Utf16(Db().name()));
  }
}

// The catalog is a database's name: one that reads like libpq's keywords names no database,
// and cannot send the connection elsewhere or change how it is made.
TEST_F(PgServerTest, ACatalogIsNeverReadAsConnectionKeywords) {
  ConnectionString cs = Db().Connection();
  // libpq can expand a database name that contains '=' as a whole connection string. Here that
  // would name the existing test database and the connect would succeed, so the expected error
  // tells the two readings apart.
  cs.Set(u"Initial Catalog", u"dbname=" + Utf16(Db().name()));
  com::Error e = ErrorOf([&] { Connect(cs); });
  EXPECT_NE(Utf8(e.description()).find("does not exist"), std::string::npos)
      << Utf8(e.description());
}

TEST_F(PgServerTest, ConnectErrorsNeverShowAPassword) {
  const ClusterFacts& f = Db().facts();
  // Mixes an apostrophe, a semicolon and double quotes into the password, so that the text is also
  // checked for characters that quoting or parsing might treat specially.
  const std::u16string wrong = u"Wr0ng-pw';\"x\"";
  struct Case {
    const char* what;
    std::u16string key;
    std::u16string value;
    const char* says;  // part of the reason the text must give
  };
  const std::vector<Case> cases = {
      {"bad password", u"Password", wrong, "password authentication failed"},
      {"bad user", u"User ID", u"nobody_here", "authentication failed"},
      {"bad database", u"Initial Catalog", u"no_such_db", "does not exist"},
      {"bad socket directory", u"Data Source", u"/nonexistent/orlinde," + Utf16(f.port),
       "No such file or directory"},
      {"nothing listening", u"Data Source", u"127.0.0.1:1", "127.0.0.1"},
      {"malformed data source", u"Data Source", u"a,b,c", "Data Source is not valid"},
      {"no catalog", u"Initial Catalog", u"", "No Initial Catalog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectionString cs = Db().Connection();
    // Each case replaces one entry of a connection string that otherwise works, so the error can
    // be put down to that entry.
    cs.Set(c.key, c.value);
    com::Error e = ErrorOf([&] { Connect(cs); });
    const std::string text = Utf8(e.description()) + " / " + Utf8(e.source());
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(text.find(f.password), std::string::npos) << text;
    EXPECT_EQ(text.find(Utf8(wrong)), std::string::npos) << text;
    // The opening letters are searched for on their own as well, since a password cut short or
    // escaped at its apostrophe would slip past the search for the whole value.
    EXPECT_EQ(text.find("Wr0ng"), std::string::npos) << text;
    EXPECT_EQ(Utf8(e.source()), "Orlinde PostgreSQL Provider");
  }
}

TEST_F(PgServerTest, ValuesRoundTripThroughTheirColumnTypes) {
  Db().Sql(
      "CREATE TABLE RT (ID int PRIMARY KEY, I2 smallint, I4 integer, I8 bigint, "
      "T varchar(300), TX text, B bytea, F float8, N numeric(10,2), BO boolean, TS timestamp)");
  std::unique_ptr<Session> s = Connect();
  // 16u << 20 is 16777216 bytes, the length the server is asked to confirm near the end of the
  // test.
  const std::vector<std::uint8_t> big = RandomBytes(16u << 20, 7);
  com::VARIANT date;
  com::VariantInit(&date);
  date.vt = com::VT_DATE;
  // A VT_DATE counts days from 1899-12-30 and holds the time as a fraction of a day, so .75 is
  // 18:00.
  date.date = 45351.75;  // 2024-02-29 18:00
  struct Case {
    const char* what;
    const char16_t* column;
    DataTypeEnum type;
    com::Variant value;
    // The type that comes back can differ from the one sent: smallint is read as VT_I4, bigint as
    // VT_I4 when the value fits and VT_I8 otherwise, and numeric as VT_R8.
    com::VARTYPE vt;  // of the value read back
  };
  // A case's position is its row ID, counted from 1, and the checks after the loop depend on it:
  // 10 is the non-BMP text, 14 the 16 MiB of bytes, 18 the date-time. Add new cases at the end, or
  // adjust those numbers.
  const std::vector<Case> cases = {
      {"null text", u"T", adVarWChar, com::Variant::Null(), com::VT_NULL},
      {"null integer", u"I4", adInteger, com::Variant::Null(), com::VT_NULL},
      {"null bytes", u"B", adLongVarBinary, com::Variant::Null(), com::VT_NULL},
      {"int4 min", u"I4", adInteger, com::Variant::I4(INT32_MIN), com::VT_I4},
      {"int4 max", u"I4", adInteger, com::Variant::I4(INT32_MAX), com::VT_I4},
      {"int2 min", u"I2", adSmallInt, com::Variant::I4(-32768), com::VT_I4},
      {"int8 that fits", u"I8", adBigInt, com::Variant::I8(-5), com::VT_I4},
      {"int8 beyond int4", u"I8", adBigInt, com::Variant::I8(INT64_MIN), com::VT_I8},
      {"apostrophes", u"T", adVarWChar, com::Variant::Text(u"O'Brien said ''hi''; -- ?"),
       com::VT_BSTR},
      {"non-BMP", u"T", adVarWChar, com::Variant::Text(u"\U0001F600\U00020000物品质检"),
       com::VT_BSTR},
      {"empty text, not null", u"TX", adVarWChar, com::Variant::Text(u""), com::VT_BSTR},
      {"long text", u"TX", adLongVarWChar, com::Variant::Text(std::u16string(100000, u'检')),
       com::VT_BSTR},
      {"empty bytes, not null", u"B", adLongVarBinary, com::Variant::Bytes({}),
       com::VT_ARRAY | com::VT_UI1},
      {"16 MiB of bytes", u"B", adLongVarBinary, com::Variant::Bytes(big),
       com::VT_ARRAY | com::VT_UI1},
      {"double", u"F", adDouble, com::Variant::R8(-1.5e308), com::VT_R8},
      {"numeric", u"N", adDouble, com::Variant::R8(12.25), com::VT_R8},
      {"boolean", u"BO", adBoolean, com::Variant::Bool(true), com::VT_BOOL},
      {"date-time", u"TS", adDate, com::Variant(date), com::VT_DATE},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    const std::u16string col = c.column;
    // A column name cannot be a parameter, so it is joined into the text; the value itself is
    // bound to a marker.
    Exec(*s, u"Insert Into RT (ID, " + col + u") Values (?, ?)",
         {P(adInteger, com::Variant::I4(id)), P(c.type, c.value)});
    ExecResult r =
        Exec(*s, u"Select " + col + u" From RT Where ID = ?", {P(adInteger, com::Variant::I4(id))});
    ASSERT_EQ(r.rowset.rows.size(), 1u);
    // PostgreSQL folds an unquoted I4 to i4, yet the result has to carry the spelling used in the
    // statement.
    EXPECT_EQ(Utf8(r.rowset.columns[0].name), Utf8(col));
    const com::Variant& got = r.rowset.rows[0][0];
    // This must stop the test on a mismatch, because the switch below reads the union member that
    // the expected type selects.
    ASSERT_EQ(got.vt(), c.vt);
    switch (c.vt) {
      case com::VT_NULL:
        break;
      case com::VT_ARRAY | com::VT_UI1:
        EXPECT_TRUE(got.ToBytes() == c.value.ToBytes());
        break;
      case com::VT_I8:
        EXPECT_EQ(got.raw().llVal, c.value.raw().llVal);
        break;
      case com::VT_I4:
        // For "int8 that fits" the value was sent as VT_I8 and returns as VT_I4, so -5 is read
        // from llVal on one side and from lVal on the other.
        EXPECT_EQ(got.raw().lVal,
                  c.value.vt() == com::VT_I8 ? c.value.raw().llVal : c.value.raw().lVal);
        break;
      case com::VT_R8:
        // Compared exactly and without a tolerance: a double must survive the trip bit for bit,
        // and 12.25 is exact both in binary and in numeric(10,2).
        EXPECT_EQ(got.raw().dblVal, c.value.raw().dblVal);
        break;
      case com::VT_DATE:
        EXPECT_EQ(got.raw().date, c.value.raw().date);
        break;
      default:
        // Text and the boolean end up here and are compared in their text form.
        EXPECT_TRUE(got.ToText() == c.value.ToText());
    }
  }
  // A result of no columns still has its rows, each of no cells.
  const ExecResult none =
      Exec(*s, u"Select From RT Where ID <= ?", {P(adInteger, com::Variant::I4(3))});
  EXPECT_TRUE(none.returnsRows);
  EXPECT_EQ(none.rowset.columns.size(), 0u);
  ASSERT_EQ(none.rowset.rows.size(), 3u);
  std::size_t seen = 0;
  // Each row adds one plus its number of cells, so the sum is 3 only when the loop visits three
  // rows and none of them has a cell.
  for (const auto row : none.rowset.rows) seen += 1 + row.size();
  EXPECT_EQ(seen, 3u);
  // What the server stored, seen beside the provider.
  EXPECT_EQ(Db().Scalar("SELECT octet_length(B) FROM RT WHERE ID = 14"), "16777216");
  EXPECT_EQ(Db().Scalar("SELECT TS FROM RT WHERE ID = 18"), "2024-02-29 18:00:00");
  // The expected value is the UTF-8 of the text: two characters of four bytes each, then four of
  // three bytes each. It shows that surrogate pairs were joined before they were sent, and not
  // encoded half by half.
  EXPECT_EQ(Db().Scalar("SELECT T FROM RT WHERE ID = 10"),
            "\xF0\x9F\x98\x80\xF0\xA0\x80\x80\xE7\x89\xA9\xE5\x93\x81\xE8\xB4\xA8\xE6\xA3\x80");
}

TEST_F(PgServerTest, TheComponentsStatementsKeepTheirColumnSpelling) {
  LoadSchema();
  // The samples hold '2.5' twice to give Distinct something to remove, and the items are inserted
  // with SortID '9' before '10', so that insertion order and text order differ.
  Db().Sql(
      "INSERT INTO QC_Cate VALUES ('C1', 'Metal'); "
      "INSERT INTO QC_Sample (AQL) VALUES ('2.5'), ('0.65'), ('2.5'); "
      "INSERT INTO FD_Article VALUES (7, 'A-07', 'Bolt'); "
      "INSERT INTO FD_ArtPlan VALUES (7, 'P', 'C1'); "
      "INSERT INTO QC_ArtQcDetail (ArtID, SortID, SortName, Standard, QcABC, Importance, Memo) "
      "VALUES (7, '9', 'Size', '', 'A', '', ''), (7, '10', 'Hardness', 's', 'B', 'A', 'm')");
  std::unique_ptr<Session> s = Connect();
  struct Case {
    std::u16string sql;
    std::vector<std::u16string> columns;
    std::u16string firstRow;  // values joined by '|'
  };
  // The expected names follow the spelling of each Select list, including aliases such as
  // QcCateName. Two statements also write Qc_ where the table is QC_, and they must still find it.
  const std::vector<Case> cases = {
      {u"Select FD_Article.ID, FD_Article.ArtCode, FD_Article.Name As ArtName, FD_ArtPlan.Type, "
       u" FD_ArtPlan.QcCateID, QC_Cate.Name As QcCateName "
       u" From FD_Article Inner Join "
       u" FD_ArtPlan On FD_Article.ID = FD_ArtPlan.ID Inner Join "
       u" QC_Cate On FD_ArtPlan.QcCateID = QC_Cate.ID "
       u" Where FD_ArtPlan.ID = 7 Order By FD_Article.ArtCode ",
       {u"ID", u"ArtCode", u"ArtName", u"Type", u"QcCateID", u"QcCateName"},
       u"7|A-07|Bolt|P|C1|Metal"},
      {u"Select FD_Article.ArtCode, FD_Article.Name, FD_ArtPlan.QcCateID,QC_Cate.Name As "
       u"QcCateName  From FD_Article Inner Join  FD_ArtPlan On FD_Article.ID = FD_ArtPlan.ID "
       u"Left Outer Join  QC_Cate On FD_ArtPlan.QcCateID=Qc_Cate.ID  Where FD_Article.ID = 7",
       {u"ArtCode", u"Name", u"QcCateID", u"QcCateName"},
       u"A-07|Bolt|C1|Metal"},
      {u"Select SortID, SortName, Standard, QcABC,Importance, Memo From QC_ArtQcDetail "
       u" Where ArtID = 7 Order By SortID ",
       {u"SortID", u"SortName", u"Standard", u"QcABC", u"Importance", u"Memo"},
       u"10|Hardness|s|B|A|m"},  // as text: '10' before '9'
      {u"Select Distinct AQL From QC_Sample Order By AQL", {u"AQL"}, u"0.65"},
      {u"Select QcCateID From FD_ArtPlan Where ID = 7", {u"QcCateID"}, u"C1"},
      {u"Select ArtCode From FD_Article Where ID = 7", {u"ArtCode"}, u"A-07"},
      {u"Select Top 1 ArtID,SortID,Picture From QC_ArtQcDetail Where ArtID =7",
       {u"ArtID", u"SortID", u"Picture"},
       u"7|9|"},
      {u"Select Top 1 Qc_ArtQcDetail.Picture From QC_ArtQcDetail "
       u" Where QC_ArtQcDetail.ArtID =7",
       {u"Picture"},
       u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.sql));
    ExecResult r = Exec(*s, c.sql);
    ASSERT_TRUE(r.returnsRows);
    ASSERT_EQ(r.rowset.columns.size(), c.columns.size());
    for (std::size_t i = 0; i < c.columns.size(); ++i) {
      EXPECT_EQ(Utf8(r.rowset.columns[i].name), Utf8(c.columns[i]));
    }
    ASSERT_FALSE(r.rowset.rows.empty());
    std::u16string row;
    for (std::size_t i = 0; i < r.rowset.rows[0].size(); ++i) {
      if (i) row += u"|";
      // A null cell adds nothing between the bars, so the article's first item with no picture
      // reads "7|9|".
      if (!r.rowset.rows[0][i].IsNull()) row += r.rowset.rows[0][i].ToText();
    }
    EXPECT_EQ(Utf8(row), Utf8(c.firstRow));
  }
  ExecResult aql = Exec(*s, u"Select Distinct AQL From QC_Sample Order By AQL");
  // Three samples were inserted, but '2.5' occurs twice, which leaves two rows.
  EXPECT_EQ(aql.rowset.rows.size(), 2u);
  EXPECT_EQ(aql.rowset.columns[0].type, adVarWChar);
  // The longest value, '0.65', has four characters, so a size of 10 must come from the column's
  // definition and not from the data.
  EXPECT_EQ(aql.rowset.columns[0].definedSize, 10);
}

TEST_F(PgServerTest, TopLimitsAndAnUnorderedTopTakesTheLowestIdentity) {
  LoadSchema();
  Db().Sql(
      "INSERT INTO QC_Cate VALUES ('C1', 'a'), ('C2', 'b'), ('C3', 'c'); "
      "INSERT INTO QC_ArtQcDetail (ArtID, SortID) VALUES (5, '2'), (5, '1'), (5, '3')");
  std::unique_ptr<Session> s = Connect();
  // Three categories exist, so two rows show that the limit took effect, even on a table that
  // offers no identity to order by.
  EXPECT_EQ(Exec(*s, u"Select Top 2 ID From QC_Cate").rowset.rows.size(), 2u);  // no identity
  // With an Order By the limit has to apply after sorting: descending order gives '3', while the
  // row inserted first has '2'.
  EXPECT_EQ(Exec(*s,
                 u"Select Top 1 SortID From QC_ArtQcDetail Where ArtID = 5 Order By SortID "
                 u"Desc")
                .rowset.rows[0][0]
                .ToText(),
            u"3");
  // The items were inserted as '2', '1', '3', so the expected '2' is neither the lowest nor the
  // highest SortID and can come only from insertion order.
  const std::u16string first =
      u"Select Top 1 ArtID,SortID,Picture From QC_ArtQcDetail Where ArtID =5";
  // Updates move rows in the heap; the first row stays the one inserted first.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ExecResult r = Exec(*s, first);
    ASSERT_EQ(r.rowset.rows.size(), 1u);
    EXPECT_EQ(r.rowset.rows[0][1].ToText(), u"2");
    // An update in PostgreSQL writes a new version of the row, which may lie behind the others.
    // Lengthening the memo of the very row that must stay first puts the lookup to the test again
    // in the next round.
    Db().Sql("UPDATE QC_ArtQcDetail SET Memo = coalesce(Memo, '') || 'x' WHERE SortID = '2'");
  }
  // Vacuuming makes the space of dead row versions reusable, which is another chance for the
  // physical order to change.
  Db().Sql("VACUUM QC_ArtQcDetail");
  EXPECT_EQ(Exec(*s, first).rowset.rows[0][1].ToText(), u"2");
}

// SetImage and GetImage, statement by statement, as the component runs them.
TEST_F(PgServerTest, ThePictureRowStaysTheSameRowAcrossUpdates) {
  LoadSchema();
  // Two items share a SortID: the picture still goes on exactly one row.
  Db().Sql(
      "INSERT INTO QC_ArtQcDetail (ArtID, SortID, Memo) VALUES "
      "(9, '1', 'a'), (9, '1', 'b'), (9, '2', 'c'), (8, '1', 'other'); "
      // With statistics the planner reads a table this small in heap order, where an updated
      // row moves behind the others.
      "ANALYZE QC_ArtQcDetail");
  std::unique_ptr<Session> s = Connect();
  const std::u16string lookup =
      u"Select Top 1 ArtID,SortID,Picture From QC_ArtQcDetail Where ArtID =9";
  const std::u16string read =
      u"Select Top 1 Qc_ArtQcDetail.Picture From QC_ArtQcDetail  Where QC_ArtQcDetail.ArtID =9";
  // Stores a picture in two steps: the lookup supplies the SortID of the article's first row, then
  // the updatable select fetches every row with that key and the first one is written. With the
  // data above that select matches IDs 1 and 2. A failed ASSERT in here leaves only the lambda,
  // not the test.
  auto store = [&](const std::vector<std::uint8_t>& picture) {
    const std::u16string sortId = Exec(*s, lookup).rowset.rows.at(0)[1].ToText();
    provider::UpdatableResult u =
        s->SelectForUpdate(u"Select Picture From QC_ArtQcDetail Where ArtID = ? And SortID = ?",
                           std::vector<Param>{P(adInteger, com::Variant::I4(9)),
                                              P(adVarWChar, com::Variant::Text(sortId))});
    ASSERT_FALSE(u.rowset.rows.empty());
    ASSERT_TRUE(u.target->IsUpdatable(0));
    std::vector<ColumnChange> change;
    // The 0 is the column's index in the updatable select, which has Picture alone.
    change.emplace_back(0, com::Variant::Bytes(picture));
    s->WriteRow(*u.target, 0, change);
  };
  for (unsigned round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    // Length and seed change with the round (5000, 10000, then 15000 bytes), so a picture left
    // over from an earlier round cannot pass for the new one.
    const std::vector<std::uint8_t> picture = RandomBytes(5000 * round, round);
    store(picture);
    ExecResult r = Exec(*s, read);
    ASSERT_EQ(r.rowset.rows.size(), 1u);
    EXPECT_TRUE(r.rowset.rows[0][0].ToBytes() == picture);
    // Other writers touch the rows of the article, and the heap is cleaned.
    Db().Sql("UPDATE QC_ArtQcDetail SET Memo = Memo || 'x' WHERE ArtID = 9 AND ID > 1");
    Db().Sql("VACUUM ANALYZE QC_ArtQcDetail");
    r = Exec(*s, read);
    ASSERT_EQ(r.rowset.rows.size(), 1u);
    EXPECT_TRUE(r.rowset.rows[0][0].ToBytes() == picture);
    // ID 2 shares ArtID and SortID with ID 1, so a write that went by key rather than by row would
    // show up here as a second ID.
    EXPECT_EQ(Db().Rows("SELECT ID FROM QC_ArtQcDetail WHERE Picture IS NOT NULL"),
              std::vector<std::string>{"1"});
  }
  // Clearing, as SetImage does it, leaves no picture and the rows in place.
  Exec(*s, u"Update QC_ArtQcDetail Set Picture = Null Where ArtID = ? And SortID = ?",
       {P(adInteger, com::Variant::I4(9)), P(adVarWChar, com::Variant::Text(u"1"))});
  // The clearing update goes by key and so covers IDs 1 and 2; the row that held the picture now
  // reads null.
  EXPECT_TRUE(Exec(*s, read).rowset.rows[0][0].IsNull());
  EXPECT_EQ(Db().Scalar("SELECT count(*) FROM QC_ArtQcDetail"), "4");
}

TEST_F(PgServerTest, AnUpdatableRowWritesExactlyTheRowItFetched) {
  Db().Sql(
      "CREATE TABLE T (K int, Label varchar(10), Data bytea); "
      "INSERT INTO T VALUES (1, 'x', NULL), (1, 'x', NULL), (2, 'x', NULL)");
  std::unique_ptr<Session> s = Connect();
  // The result mixes a plain column with a computed one, and the rows are ordered so that indexes
  // 0 and 1 are the identical twins and index 2 is the row with K = 2.
  provider::UpdatableResult u =
      s->SelectForUpdate(u"Select Data, K + 1 As Next From T Where Label = ? Order By K",
                         std::vector<Param>{P(adVarWChar, com::Variant::Text(u"x"))});
  ASSERT_EQ(u.rowset.rows.size(), 3u);
  EXPECT_EQ(Utf8(u.rowset.columns[0].name), "Data");
  EXPECT_EQ(Utf8(u.rowset.columns[1].name), "Next");
  EXPECT_TRUE(u.target->IsUpdatable(0));
  // K + 1 is an expression, so there is no column of the table that a new value could go to.
  EXPECT_FALSE(u.target->IsUpdatable(1));

  // The second of two identical rows, twice: each write finds the version the last one made.
  for (std::uint8_t b : {std::uint8_t{0xAB}, std::uint8_t{0xCD}}) {
    std::vector<ColumnChange> change;
    change.emplace_back(0, com::Variant::Bytes(std::vector<std::uint8_t>{b}));
    s->WriteRow(*u.target, 1, change);
  }
  // The second write replaced AB with CD on the same row, and the twin is still null. Had the
  // target kept pointing at the version it first read, the second write would have found no row.
  EXPECT_EQ(Db().Rows("SELECT K, encode(Data, 'hex') FROM T ORDER BY K, Data NULLS FIRST"),
            (std::vector<std::string>{"1|<null>", "1|cd", "2|<null>"}));

  std::vector<ColumnChange> toExpression;
  toExpression.emplace_back(1, com::Variant::I4(5));
  // Writing to the computed column must fail with ADO's own error number, which is what a caller
  // of the object layer would test for.
  EXPECT_EQ(ErrorOf([&] { s->WriteRow(*u.target, 0, toExpression); }).number(),
            AdoError(adErrFeatureNotAvailable, u"Field").number());

  // Someone else changed the row since it was read: nothing is written, and the call says so.
  Db().Sql("UPDATE T SET Label = 'y' WHERE K = 2");
  std::vector<ColumnChange> change;
  change.emplace_back(0, com::Variant::Bytes(std::vector<std::uint8_t>{1}));
  // Index 2 is the row that was just relabelled. Its version is no longer the one fetched, so the
  // write has to report that the row was not found instead of overwriting the other change.
  EXPECT_EQ(ErrorOf([&] { s->WriteRow(*u.target, 2, change); }).number(), kDbRowNotFound);
  EXPECT_EQ(Db().Rows("SELECT Label, Data IS NULL FROM T WHERE K = 2"),
            std::vector<std::string>{"y|t"});

  // A session handed out again no longer knows the rows of its last user.
  ASSERT_TRUE(s->Reset());
  // Nobody has touched row 0 since it was read, so the failure comes from the Reset alone. Without
  // it, a target kept by an earlier user could write through a connection that now serves someone
  // else.
  EXPECT_EQ(ErrorOf([&] { s->WriteRow(*u.target, 0, change); }).number(), kDbRowNotFound);

  // In a join or a Distinct result, a row does not stand for exactly one row of one table, so the
  // select itself is refused; the missing table fails with the same number.
  for (const char16_t* sql : {u"Select T.Data From T Inner Join T U On T.K = U.K",
                              u"Select Distinct Data From T", u"Select Data From NoSuchTable"}) {
    SCOPED_TRACE(Utf8(sql));
    EXPECT_EQ(ErrorOf([&] { s->SelectForUpdate(sql, {}); }).number(), com::E_FAIL);
  }
}

TEST_F(PgServerTest, ParametersAreBoundToTheirMarkersOnly) {
  std::unique_ptr<Session> s = Connect();
  // Four question marks but two parameters: those inside the quoted literal and the dollar-quoted
  // text are data. Were they counted as markers, 'x' would be bound to the wrong place or the
  // counts would not match.
  ExecResult r = Exec(*s, u"Select ? As A, '?' As B, ? As C, $$?$$ As D",
                      {P(adInteger, com::Variant::I4(1)), P(adVarWChar, com::Variant::Text(u"x"))});
  ASSERT_EQ(r.rowset.rows.size(), 1u);
  EXPECT_EQ(r.rowset.rows[0][0].raw().lVal, 1);
  EXPECT_EQ(r.rowset.rows[0][1].ToText(), u"?");
  EXPECT_EQ(r.rowset.rows[0][2].ToText(), u"x");
  EXPECT_EQ(r.rowset.rows[0][3].ToText(), u"?");
  // Too few values have an error number of their own, while one value too many, checked next, is a
  // plain E_FAIL.
  EXPECT_EQ(
      ErrorOf([&] { Exec(*s, u"Select ?, ?", {P(adInteger, com::Variant::I4(1))}); }).number(),
      kDbParamsMissing);
  EXPECT_EQ(ErrorOf([&] {
              Exec(*s, u"Select ?",
                   {P(adInteger, com::Variant::I4(1)), P(adInteger, com::Variant::I4(2))});
            }).number(),
            com::E_FAIL);
  // One statement per command, and an empty one is no command.
  EXPECT_EQ(ErrorOf([&] { Exec(*s, u"Select 1; Select 2"); }).number(), com::E_FAIL);
  EXPECT_EQ(ErrorOf([&] { Exec(*s, u"  "); }).number(), kDbCommandTextNotSet);
  // After five refused commands the same session must still run an ordinary one.
  EXPECT_EQ(Exec(*s, u"Select 1 As One").rowset.rows.size(), 1u);  // still usable
}

TEST_F(PgServerTest, TheUsageLogDateIsSentUntypedForTheServerToConvert) {
  LoadSchema();
  std::unique_ptr<Session> s = Connect();
  const std::u16string insert =
      u"Insert Into SM_UseLog (UserName, Date, Component, LogDesc) Values (?, ?, ?, ?)";
  // The date goes as adVarChar and the other values as adVarWChar. The first is left without a
  // type, so the server reads it as whatever the target column needs, here a timestamp.
  ExecResult r = Exec(*s, insert,
                      {P(adVarWChar, com::Variant::Text(u"O'Neil")),
                       P(adVarChar, com::Variant::Text(u"2024-05-06 07:08:09")),
                       P(adVarWChar, com::Variant::Text(u"物品质检文档")),
                       P(adVarWChar, com::Variant::Text(u"新增物品质检文档A-07！"))});
  EXPECT_FALSE(r.returnsRows);
  EXPECT_EQ(r.rowsAffected, 1);
  EXPECT_EQ(Db().Rows("SELECT UserName, Date, Component FROM SM_UseLog"),
            std::vector<std::string>{"O'Neil|2024-05-06 07:08:09|物品质检文档"});
  ExecResult back = Exec(*s, u"Select Date From SM_UseLog");
  // The column comes back as a real date and not as the text that was sent; formatting it must
  // give the same second.
  EXPECT_EQ(back.rowset.columns[0].type, adDate);
  ASSERT_EQ(back.rowset.rows[0][0].vt(), com::VT_DATE);
  EXPECT_EQ(FormatTimestamp(back.rowset.rows[0][0].raw().date), "2024-05-06 07:08:09");
  // The same text typed as Unicode text is refused: a timestamp column takes no text.
  com::Error e = ErrorOf([&] {
    Exec(*s, insert,
         {P(adVarWChar, com::Variant::Text(u"u")), P(adVarWChar, com::Variant::Text(u"2024-05-06")),
          P(adVarWChar, com::Variant::Text(u"c")), P(adVarWChar, com::Variant::Text(u"d"))});
  });
  // 42804 is PostgreSQL's code for a datatype mismatch.
  EXPECT_NE(Utf8(e.description()).find("42804"), std::string::npos) << Utf8(e.description());
}

TEST_F(PgServerTest, ASerializationFailureIsAFaultWithTheServersMessage) {
  Db().Sql("CREATE TABLE Duty (K int, Who text); INSERT INTO Duty VALUES (1, 'a'), (2, 'b')");
  std::unique_ptr<Session> a = Connect();
  std::unique_ptr<Session> b = Connect();
  // Also when the commit goes out together with the reset of a session about to be pooled,
  // and then with the writer's turn to give back.
  for (int way = 0; way < 3; ++way) {
    // Way 0 ends with a plain Commit, way 1 with CommitLast after Begin, and way 2 with CommitLast
    // after BeginForWrites.
    const bool last = way > 0;
    SCOPED_TRACE(way);
    // Puts back the starting values, so that each round's final check sees that round's writes.
    Db().Sql("UPDATE Duty SET Who = CASE K WHEN 1 THEN 'a' ELSE 'b' END");
    // Write skew: each reads what the other writes.
    a->Begin();
    if (way == 2) {
      b->BeginForWrites();
    } else {
      b->Begin();
    }
    EXPECT_TRUE(a->InTransaction());
    Exec(*a, u"Select count(*) From Duty Where K = 2");
    Exec(*b, u"Select count(*) From Duty Where K = 1");
    Exec(*a, u"Update Duty Set Who = 'x' Where K = 1");
    Exec(*b, u"Update Duty Set Who = 'y' Where K = 2");
    // The first commit succeeds, which leaves b as the transaction that has to fail. With the
    // order reversed, the expectations on b would not hold.
    a->Commit();
    com::Error e = ErrorOf([&] { last ? b->CommitLast() : b->Commit(); });
    EXPECT_EQ(e.number(), com::E_FAIL);
    EXPECT_NE(Utf8(e.description()).find("could not serialize access"), std::string::npos);
    EXPECT_NE(Utf8(e.description()).find("SQLSTATE 40001"), std::string::npos);
    // Conflicted must still be known after the failed commit has ended the transaction, and it is
    // read here before Reset.
    EXPECT_TRUE(b->Conflicted());
    EXPECT_FALSE(b->InTransaction());
    // K = 1 holds a's 'x' and K = 2 is back to 'b': nothing of the refused transaction was kept.
    EXPECT_EQ(Db().Rows("SELECT Who FROM Duty ORDER BY K"), (std::vector<std::string>{"x", "b"}));
    ASSERT_TRUE(b->Reset());
    // Counts the advisory locks of b's own backend. A leftover one would go to the connection's
    // next user and keep other writers waiting.
    EXPECT_EQ(Utf8(Exec(*b,
                        u"Select count(*) From pg_locks Where locktype = 'advisory' And "
                        u"pid = pg_backend_pid()")
                       .rowset.rows.at(0)
                       .at(0)
                       .ToText()),
              "0");
  }
}

TEST_F(PgServerTest, ADeadlockIsAFaultOfOneOfTheCalls) {
  Db().Sql("CREATE TABLE Pair (K int, V int); INSERT INTO Pair VALUES (1, 0), (2, 0)");
  std::unique_ptr<Session> a = Connect();
  std::unique_ptr<Session> b = Connect();
  a->Begin();
  b->Begin();
  // Each session now holds the lock on one row; the updates below ask for the other's row and
  // close the circle.
  Exec(*a, u"Update Pair Set V = 1 Where K = 1");
  Exec(*b, u"Update Pair Set V = 2 Where K = 2");
  // Returns an empty string on success and the error's text on failure. The rollback inside the
  // handler matters: it releases the failed side's row lock, so that the other side's update can
  // go through.
  auto attempt = [](Session& s, const char16_t* sql) -> std::string {
    try {
      s.Execute(sql, {});
      return "";
    } catch (const com::Error& e) {
      s.Rollback();
      return Utf8(e.description());
    }
  };
  // Runs on a thread of its own because either update may block until the server breaks the
  // deadlock.
  std::future<std::string> first =
      std::async(std::launch::async, attempt, std::ref(*a), u"Update Pair Set V = 1 Where K = 2");
  const std::string second = attempt(*b, u"Update Pair Set V = 2 Where K = 1");
  const std::string firstError = first.get();
  const std::string failed = firstError.empty() ? second : firstError;
  // Which side the server picks is not fixed, so the test asks that exactly one of the two failed.
  EXPECT_TRUE(firstError.empty() != second.empty()) << firstError << " / " << second;
  EXPECT_NE(failed.find("deadlock detected"), std::string::npos) << failed;
  EXPECT_NE(failed.find("SQLSTATE 40P01"), std::string::npos) << failed;
  // One of the two has already rolled back inside `attempt`, so Rollback must also be accepted
  // when no transaction is open.
  a->Rollback();
  b->Rollback();
}

// The statements of AddNew and Edit, as their transactions run them.
class PgDocumentTest : public PgServerTest {
 protected:
  // Repeats the skip check, since the base SetUp returns here even when the test is skipped, and
  // then there is no database to load the schema into.
  void SetUp() override {
    PgServerTest::SetUp();
    if (IsSkipped()) return;
    LoadSchema();
    // Article 7 starts with a plan whose category is null, which is how the statements below
    // recognise an article without a document.
    Db().Sql(
        "INSERT INTO FD_Article VALUES (7, 'A-07', 'Bolt'); INSERT INTO FD_ArtPlan VALUES (7, "
        "'P', NULL); INSERT INTO QC_Cate VALUES ('C1', 'Metal'), ('C2', 'Wood')");
  }
  // Adds one item to article 7. The seven values follow the column list: the article, then SortID
  // and SortName from the caller, an empty Standard, 'A' for QcABC, and empty Importance and Memo.
  static void InsertItem(Session& s, const std::u16string& sortId, const std::u16string& name) {
    std::vector<Param> p{P(adInteger, com::Variant::I4(7))};
    for (const std::u16string& v : {sortId, name, std::u16string(), std::u16string(u"A"),
                                    std::u16string(), std::u16string()}) {
      p.push_back(P(adVarWChar, com::Variant::Text(v)));
    }
    s.Execute(
        u"Insert Into QC_ArtQcDetail (ArtID, SortID, SortName, Standard, QcABC, Importance, "
        u"Memo) Values (?, ?, ?, ?, ?, ?, ?)",
        p);
  }
  static const char16_t* SetCategory() {
    return u"Update FD_ArtPlan Set QcCateID = ? Where ID = ?";
  }
  // Builds the values in the marker order of SetCategory, the category first and then the article;
  // the two must be changed together.
  static std::vector<Param> Category(const char16_t* cate) {
    return {P(adVarWChar, com::Variant::Text(cate)), P(adInteger, com::Variant::I4(7))};
  }
};

TEST_F(PgDocumentTest, TwoSimultaneousAddNewsOnOneArticleLeaveOneDocument) {
  std::unique_ptr<Session> a = Connect();
  std::unique_ptr<Session> b = Connect();
  a->Begin();
  b->Begin();
  // These reads also fix each transaction's snapshot, which PostgreSQL takes at the first
  // statement and not at Begin. Without b's read here, b could start after a's commit and its
  // update would succeed.
  for (Session* s : {a.get(), b.get()}) {
    // Both find the article without a document.
    EXPECT_TRUE(
        Exec(*s, u"Select QcCateID From FD_ArtPlan Where ID = 7").rowset.rows[0][0].IsNull());
  }
  InsertItem(*a, u"1", u"from a");
  InsertItem(*b, u"1", u"from b");
  // a now holds the lock on the plan row, so b cannot change it before a has ended.
  Exec(*a, SetCategory(), Category(u"C1"));
  // b's update waits for a's outcome, and a committed change of the row fails it.
  std::future<std::string> second = std::async(std::launch::async, [&]() -> std::string {
    try {
      // The outcome does not depend on timing: if a is still open, b waits and then fails; if a
      // has already committed, b fails at once because its snapshot is older.
      Exec(*b, SetCategory(), Category(u"C2"));
      b->Commit();
      return "";
    } catch (const com::Error& e) {
      b->Rollback();
      return Utf8(e.description());
    }
  });
  a->Commit();
  const std::string failure = second.get();
  EXPECT_NE(failure.find("SQLSTATE 40001"), std::string::npos) << failure;
  EXPECT_EQ(Db().Rows("SELECT QcCateID FROM FD_ArtPlan WHERE ID = 7"),
            std::vector<std::string>{"C1"});
  // b's item had been inserted without an error, so its absence shows that the rollback took the
  // whole document and not just the category.
  EXPECT_EQ(Db().Rows("SELECT SortName FROM QC_ArtQcDetail"), std::vector<std::string>{"from a"});
}

TEST_F(PgDocumentTest, AReaderNeverSeesHalfAnEdit) {
  Db().Sql(
      "UPDATE FD_ArtPlan SET QcCateID = 'C1'; INSERT INTO QC_ArtQcDetail (ArtID, SortID, "
      "SortName) VALUES (7, '1', 'old 1'), (7, '2', 'old 2')");
  const std::u16string items =
      u"Select SortID, SortName, Standard, QcABC,Importance, Memo From QC_ArtQcDetail "
      u" Where ArtID = 7 Order By SortID ";
  const std::u16string header =
      u"Select FD_Article.ArtCode, FD_Article.Name, FD_ArtPlan.QcCateID,QC_Cate.Name As "
      u"QcCateName  From FD_Article Inner Join  FD_ArtPlan On FD_Article.ID = FD_ArtPlan.ID "
      u"Left Outer Join  QC_Cate On FD_ArtPlan.QcCateID=Qc_Cate.ID  Where FD_Article.ID = 7";
  std::unique_ptr<Session> writer = Connect();
  std::unique_ptr<Session> reader = Connect();
  // Reads the document as "category: item names", with the category from column 3 of the header
  // and each name from column 1 of the items. The reader opens no transaction, so each call sees
  // what is committed at that moment.
  auto document = [&] {
    std::string d = Utf8(Exec(*reader, header).rowset.rows.at(0)[3].ToText()) + ":";
    for (const auto& row : Exec(*reader, items).rowset.rows) d += " " + Utf8(row[1].ToText());
    return d;
  };
  writer->Begin();
  Exec(*writer, u"Delete From QC_ArtQcDetail Where ArtID = 7");
  // The uncommitted delete neither blocks the reader nor hides the old items from it.
  EXPECT_EQ(document(), "Metal: old 1 old 2");
  InsertItem(*writer, u"1", u"new 1");
  EXPECT_EQ(document(), "Metal: old 1 old 2");
  Exec(*writer, SetCategory(), Category(u"C2"));
  EXPECT_EQ(document(), "Metal: old 1 old 2");
  writer->Commit();
  // Category and items change together, at the commit and not before.
  EXPECT_EQ(document(), "Wood: new 1");
}

TEST_F(PgServerTest, ACommitAfterAFailedStatementCommitsNothingAndSaysSo) {
  Db().Sql("CREATE TABLE Kept (K int)");
  std::unique_ptr<Session> s = Connect();
  s->Begin();
  Exec(*s, u"Insert Into Kept Values (1)");
  // In PostgreSQL a failed statement aborts the whole transaction, including the insert that had
  // succeeded before it.
  EXPECT_THROW(Exec(*s, u"Insert Into NoSuchTable Values (1)"), com::Error);
  // The server answers a COMMIT of an aborted transaction with a rollback and no error, so the
  // provider has to notice and raise one; otherwise the caller would believe its insert was
  // stored.
  com::Error e = ErrorOf([&] { s->Commit(); });
  EXPECT_NE(Utf8(e.description()).find("rolled back"), std::string::npos);
  EXPECT_EQ(Db().Scalar("SELECT count(*) FROM Kept"), "0");
  EXPECT_FALSE(s->InTransaction());
}

TEST_F(PgServerTest, TwoPhaseCommitPreparesThenCommitsOrRollsBack) {
  Db().Sql("CREATE TABLE Two (K int)");
  // Restricted to this database, because pg_prepared_xacts lists the prepared transactions of the
  // whole cluster.
  const std::string pending =
      "SELECT count(*) FROM pg_prepared_xacts WHERE database = '" + Db().name() + "'";
  struct Case {
    const char* what;
    bool commit;
    const char* rows;
  };
  for (const Case& c : {Case{"commit", true, "1"}, Case{"rollback", false, "0"}}) {
    SCOPED_TRACE(c.what);
    Db().Sql("DELETE FROM Two");
    std::unique_ptr<Session> s = Connect();
    // PostgreSQL can prepare transactions only if max_prepared_transactions is above zero, so a
    // server that cannot do it stops the test here.
    ASSERT_TRUE(s->CanPrepare());
    s->Begin();
    Exec(*s, u"Insert Into Two Values (1)");
    s->Prepare();
    // Prepared: durable, not yet visible, and no longer tied to the session's transaction.
    EXPECT_EQ(Db().Scalar(pending), "1");
    EXPECT_EQ(Db().Scalar("SELECT count(*) FROM Two"), "0");
    // The server has detached the work from the connection, but the session still counts it as its
    // transaction until Commit or Rollback finishes it.
    EXPECT_TRUE(s->InTransaction());
    if (c.commit) {
      s->Commit();
    } else {
      s->Rollback();
    }
    EXPECT_FALSE(s->InTransaction());
    EXPECT_EQ(Db().Scalar(pending), "0");
    EXPECT_EQ(Db().Scalar("SELECT count(*) FROM Two"), c.rows);
  }
  // A failed transaction is not prepared; a session handed back with a prepared one ends it.
  std::unique_ptr<Session> s = Connect();
  s->Begin();
  EXPECT_THROW(Exec(*s, u"Select * From NoSuchTable"), com::Error);
  EXPECT_THROW(s->Prepare(), com::Error);
  EXPECT_EQ(Db().Scalar(pending), "0");
  // Begin follows the failed Prepare directly, with no Rollback between them, so that failure must
  // already have ended the transaction.
  s->Begin();
  Exec(*s, u"Insert Into Two Values (2)");
  s->Prepare();
  // A prepared transaction outlives its connection and keeps its locks, so a session given back in
  // this state has to finish it. The count below shows that it is rolled back, not committed.
  EXPECT_TRUE(s->Reset());
  EXPECT_EQ(Db().Scalar(pending), "0");
  EXPECT_EQ(Db().Scalar("SELECT count(*) FROM Two WHERE K = 2"), "0");
}

TEST_F(PgServerTest, AResetSessionKeepsNothingOfItsLastUser) {
  Db().Sql("CREATE TABLE Base (K int)");
  std::unique_ptr<Session> s = Connect();
  Exec(*s, u"Set search_path = nowhere");
  Exec(*s, u"Create Temp Table Scratch (K int)");
  s->Begin();
  // The table is written with its schema because the search path points nowhere at this point. The
  // transaction is left open on purpose for Reset to end.
  Exec(*s, u"Insert Into public.Base Values (1)");
  ASSERT_TRUE(s->Reset());
  EXPECT_FALSE(s->InTransaction());
  EXPECT_TRUE(s->StillValid());
  // Checks two things at once: Base is found without its schema, so the search path is restored,
  // and the open insert is gone.
  EXPECT_EQ(Exec(*s, u"Select count(*) As N From Base").rowset.rows[0][0].ToI4(), 0);
  EXPECT_THROW(Exec(*s, u"Select * From Scratch"), com::Error);
  // Dates reach the client as text in this style, so a style left behind by an earlier user could
  // have them misread.
  EXPECT_EQ(Exec(*s, u"Show DateStyle").rowset.rows[0][0].ToText(), u"ISO, MDY");

  // A connection the server ended is no longer valid.
  const std::string pid = Utf8(Exec(*s, u"Select pg_backend_pid()").rowset.rows[0][0].ToText());
  // The second argument lets the server wait up to 10000 ms for the process to end before the call
  // returns.
  AdminSql(Db().facts(), "SELECT pg_terminate_backend(" + pid + ", 10000)");
  // The client may notice the closed connection a little later, so the check is repeated for about
  // two seconds at most, 100 times 20 ms.
  for (int i = 0; i < 100 && s->StillValid(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(s->StillValid());
}

namespace turn {

// The writers' turn on the test's database: "<mode> <granted|waiting>" per request, sorted.
std::vector<std::string> Requests(TestDatabase& db) {
  // pg_locks covers the whole cluster, so the database's oid keeps out advisory locks that tests
  // in other databases hold at the same time.
  return db.Rows(
      "SELECT mode || CASE WHEN granted THEN ' granted' ELSE ' waiting' END FROM pg_locks WHERE "
      "locktype = 'advisory' AND database = (SELECT oid FROM pg_database WHERE datname = "
      "current_database()) ORDER BY 1");
}

// Polls until the turn's requests read `want`, for at most ten seconds.
bool AwaitRequests(TestDatabase& db, const std::vector<std::string>& want) {
  // The lists are compared element by element, so `want` must be in the query's sort order, such
  // as "ExclusiveLock waiting" before "ShareLock granted". 500 tries of 20 ms make the ten
  // seconds.
  for (int i = 0; i < 500; ++i) {
    if (Requests(db) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Counts granted and waiting requests alike, but those of the session's own backend only.
std::string HeldByItself(Session& s) {
  return Utf8(Exec(s,
                   u"Select count(*) From pg_locks Where locktype = 'advisory' And pid = "
                   u"pg_backend_pid()")
                  .rowset.rows.at(0)
                  .at(0)
                  .ToText());
}

}  // namespace turn

// First runs write side by side; a run again waits for those under way and then runs alone,
// and a first run that comes while it waits waits behind it.
TEST_F(PgServerTest, FirstRunsShareTheWritersTurnAndARunAgainHasItAlone) {
  Db().Sql("CREATE TABLE Turn (K int)");
  std::unique_ptr<Session> a = Connect(), b = Connect(), again = Connect(), later = Connect();
  // Should the turn not come, the test fails in bounded time.
  for (Session* s : {a.get(), b.get(), again.get(), later.get()}) {
    s->LimitWaits(std::chrono::seconds(10));
  }
  // a and b both hold the turn in share mode, so b's Begin returns at once although a is still
  // open; this thread would otherwise wait here for itself.
  a->BeginForWritesBeside();
  Exec(*a, u"Insert Into Turn Values (1)");
  b->BeginForWritesBeside();
  Exec(*b, u"Insert Into Turn Values (2)");
  EXPECT_EQ(turn::Requests(Db()),
            (std::vector<std::string>{"ShareLock granted", "ShareLock granted"}));

  // Keeps the rerun in its transaction until the main thread has seen its exclusive lock. It is
  // declared before the futures, so it outlives the tasks that may still use it.
  std::promise<void> release;
  std::future<std::string> rerun = std::async(std::launch::async, [&] {
    again->BeginAgain(false);  // a reader's run again, too
    // Runs once the turn has been granted. The count must therefore include a's committed row and
    // leave out b's, which was rolled back.
    const std::string seen =
        Utf8(Exec(*again, u"Select count(*) From Turn").rowset.rows.at(0).at(0).ToText());
    // The time limit covers a failed ASSERT below: the test then returns without releasing, and
    // the future's destructor waits for this task to end.
    release.get_future().wait_for(std::chrono::seconds(10));
    again->CommitLast();
    return seen;
  });
  ASSERT_TRUE(turn::AwaitRequests(
      Db(), {"ExclusiveLock waiting", "ShareLock granted", "ShareLock granted"}));
  // A share request would be compatible with the locks already held, but PostgreSQL queues it
  // behind the exclusive request that waits. Otherwise a steady stream of first runs could hold
  // off the rerun for good.
  std::future<void> next = std::async(std::launch::async, [&] {
    later->BeginForWritesBeside();
    Exec(*later, u"Insert Into Turn Values (3)");
    later->Commit();
  });
  ASSERT_TRUE(turn::AwaitRequests(Db(), {"ExclusiveLock waiting", "ShareLock granted",
                                         "ShareLock granted", "ShareLock waiting"}));
  // One holder leaving is not enough: the exclusive request goes on waiting while b still has its
  // share.
  a->Commit();
  ASSERT_TRUE(turn::AwaitRequests(
      Db(), {"ExclusiveLock waiting", "ShareLock granted", "ShareLock waiting"}));
  b->Rollback();
  ASSERT_TRUE(turn::AwaitRequests(Db(), {"ExclusiveLock granted", "ShareLock waiting"}));
  release.set_value();
  EXPECT_EQ(rerun.get(), "1");  // after a's commit and b's rollback, before the later one
  // Waits for the last writer and rethrows whatever its task threw, so an error on that thread
  // fails the test.
  next.get();
  EXPECT_EQ(turn::Requests(Db()), std::vector<std::string>{});
  // The 2 is missing because b rolled back, while the 3 was written after the rerun had given its
  // turn back.
  EXPECT_EQ(Db().Rows("SELECT K FROM Turn ORDER BY K"), (std::vector<std::string>{"1", "3"}));
  for (Session* s : {a.get(), b.get(), again.get(), later.get()}) EXPECT_TRUE(s->Reset());
}

// Two first runs in write skew: one fails for contention, as before the turn was shared, and
// both give their turn back.
TEST_F(PgServerTest, FirstRunsBesideEachOtherCanFailEachOtherAndGiveTheTurnBack) {
  Db().Sql("CREATE TABLE Duty (K int, Who text); INSERT INTO Duty VALUES (1, 'a'), (2, 'b')");
  std::unique_ptr<Session> a = Connect(), b = Connect();
  // Bounds b's waits at five seconds, so a turn that were not shared would fail the test instead
  // of hanging it.
  b->LimitWaits(std::chrono::seconds(5));
  a->BeginForWritesBeside();
  b->BeginForWritesBeside();
  Exec(*a, u"Select count(*) From Duty Where K = 2");
  Exec(*b, u"Select count(*) From Duty Where K = 1");
  Exec(*a, u"Update Duty Set Who = 'x' Where K = 1");
  Exec(*b, u"Update Duty Set Who = 'y' Where K = 2");
  // a commits first and so wins; b, which read the row a changed and wrote the row a read, is
  // refused at its own commit.
  a->CommitLast();
  com::Error e = ErrorOf([&] { b->CommitLast(); });
  EXPECT_NE(Utf8(e.description()).find("SQLSTATE 40001"), std::string::npos);
  EXPECT_TRUE(b->Conflicted());
  EXPECT_FALSE(a->Conflicted());
  for (Session* s : {a.get(), b.get()}) {
    // The turn is checked after Reset, for the winner as well as for the loser, since both
    // sessions would go back to a pool in this state.
    ASSERT_TRUE(s->Reset());
    EXPECT_EQ(turn::HeldByItself(*s), "0");
  }
  EXPECT_EQ(turn::Requests(Db()), std::vector<std::string>{});
}

// However the transaction ends, the turn it took, shared or alone, goes with it, and the
// session can be used again; a lost connection is not.
TEST_F(PgServerTest, TheTurnGoesWithTheTransactionOnEveryPath) {
  Db().Sql("CREATE TABLE Kept (K int)");
  // kOpenAtReset has no branch of its own below: the transaction is left open and Reset has to end
  // it. kNothingRan commits without having run a statement.
  enum class End { kCommit, kCommitLast, kRollback, kFailedStatement, kOpenAtReset, kNothingRan };
  enum class Way { kBeside, kAgain, kAgainReading, kForWrites };
  std::unique_ptr<Session> s = Connect();
  // One session goes through all 24 combinations of the four ways to begin and the six ways to
  // end, so a lock or a transaction left by one of them would upset the next.
  for (Way way : {Way::kBeside, Way::kAgain, Way::kAgainReading, Way::kForWrites}) {
    for (End end : {End::kCommit, End::kCommitLast, End::kRollback, End::kFailedStatement,
                    End::kOpenAtReset, End::kNothingRan}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(way)) + "/" +
                   std::to_string(static_cast<int>(end)));
      switch (way) {
        case Way::kBeside:
          s->BeginForWritesBeside();
          break;
        case Way::kAgain:
          s->BeginAgain(true);
          break;
        case Way::kAgainReading:
          s->BeginAgain(false);
          break;
        case Way::kForWrites:
          s->BeginForWrites();
          break;
      }
      // The turn is already held when Begin returns, before any statement of the caller has run.
      EXPECT_EQ(turn::Requests(Db()).size(), 1u);
      if (end != End::kNothingRan) Exec(*s, u"Insert Into Kept Values (1)");
      if (end == End::kFailedStatement) {
        EXPECT_THROW(Exec(*s, u"Insert Into NoSuchTable Values (1)"), com::Error);
        // Committing after the failed statement must raise an error, and the turn must be given
        // back on that path too.
        EXPECT_THROW(s->CommitLast(), com::Error);
      }
      if (end == End::kCommit || end == End::kNothingRan) s->Commit();
      if (end == End::kCommitLast) s->CommitLast();
      if (end == End::kRollback) s->Rollback();
      ASSERT_TRUE(s->Reset());
      EXPECT_EQ(turn::Requests(Db()), std::vector<std::string>{});
      EXPECT_EQ(turn::HeldByItself(*s), "0");
    }
  }
  // Four ways times the two ends that commit a row, kCommit and kCommitLast, make 8. That includes
  // kAgainReading, so a run begun with false can still write.
  EXPECT_EQ(Db().Scalar("SELECT count(*) FROM Kept"), "8");  // two commits of each way

  // The server ends the connection of a transaction holding its turn.
  std::unique_ptr<Session> lost = Connect();
  // Asked for before the transaction starts, while the connection is sure to answer.
  const std::string pid =
      Utf8(Exec(*lost, u"Select pg_backend_pid()").rowset.rows.at(0).at(0).ToText());
  lost->BeginForWritesBeside();
  Exec(*lost, u"Insert Into Kept Values (2)");
  AdminSql(Db().facts(), "SELECT pg_terminate_backend(" + pid + ", 10000)");
  EXPECT_THROW(Exec(*lost, u"Insert Into Kept Values (3)"), com::Error);
  // False tells the caller that the connection is lost and cannot be handed out again.
  EXPECT_FALSE(lost->Reset());
  EXPECT_EQ(turn::Requests(Db()), std::vector<std::string>{});
  // The rows with K = 2 and K = 3 belong to the transaction that was cut off, so neither may be
  // stored.
  EXPECT_EQ(Db().Scalar("SELECT count(*) FROM Kept WHERE K > 1"), "0");
}

// A turn not had within the transaction's time-out fails the Begin alone: the session holds
// nothing, waits no longer, and can be used again.
TEST_F(PgServerTest, ATurnNotHadInTimeFailsAndLeavesTheSessionClean) {
  struct Case {
    const char* what;
    bool holderShared;  // the other writer's turn
    // The combination of two first runs is left out of the cases because they share the turn and
    // neither would time out.
    bool again;         // this one's: alone (a run again), or beside (a first run)
  } cases[] = {{"a run again beside a first run", true, true},
               {"a first run beside a run again", false, false},
               {"a run again beside a run again", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Session> holder = Connect(), s = Connect();
    if (c.holderShared) {
      holder->BeginForWritesBeside();
    } else {
      holder->BeginAgain(true);
    }
    Exec(*holder, u"Select 1");
    // 200 ms keeps the test short; the five seconds allowed below leave room for a slow machine
    // and still show that the wait was cut off.
    s->LimitWaits(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    com::Error e = ErrorOf([&] { c.again ? s->BeginAgain(true) : s->BeginForWritesBeside(); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(Utf8(e.description()).find("could not take its turn to write within its time-out"),
              std::string::npos)
        << Utf8(e.description());
    EXPECT_FALSE(s->InTransaction());
    // A request abandoned at the time-out must not be granted later on, when the holder lets go,
    // to a session that has given up.
    EXPECT_EQ(turn::HeldByItself(*s), "0");
    // A lock_timeout of 0 means no limit. If the 200 ms stayed in force, ordinary statements that
    // wait for a row would start to fail.
    EXPECT_EQ(Utf8(Exec(*s, u"Show lock_timeout").rowset.rows.at(0).at(0).ToText()), "0");
    holder->Rollback();
    EXPECT_TRUE(s->Reset());
    EXPECT_TRUE(holder->Reset());
  }
}

}  // namespace
}  // namespace ado::postgresql::test
