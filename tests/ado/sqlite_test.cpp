// The embedded backend through the ADO objects: opening, value types, parameters, errors.
#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ado/sessions.h"
#include "platform/ado/sqlite/sqlite_statements.h"
#include "platform/com/by_ref.h"
#include "platform/com/variant.h"
#include "platform/registry/registry.h"
#include "tests/ado/ado_test_env.h"

namespace ado::test {
namespace {

class SqliteTest : public AdoTest {};

// Inserts `value` as a parameter of type `type` into column `column` of Kinds and reads it
// back through a client-side recordset.
com::Variant RoundTrip(Connection& cn, const std::u16string& column, DataTypeEnum type,
                       const com::Variant& value) {
  Command cmd = Command::Create();
  cmd.SetActiveConnection(cn);
  cmd.SetCommandText(u"Insert Into Kinds (" + column + u") Values (?)");
  cmd.AddParameter(u"v", type, 0, value);
  LONG affected = 0;
  cmd.Execute(&affected, adCmdText | adExecuteNoRecords);
  EXPECT_EQ(affected, 1);
  Recordset rs = Recordset::Create();
  rs.SetCursorLocation(adUseClient);
  rs.Open(u"Select " + column + u" From Kinds Where ID = (Select max(ID) From Kinds)", cn);
  EXPECT_EQ(rs.RecordCount(), 1);
  return rs.Fields(column).Value();
}

TEST_F(SqliteTest, ValuesRoundTripWithTheirTypes) {
  Connection cn = OpenConnection();
  std::vector<std::uint8_t> big(16u << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131 + 7);
  const std::u16string tricky = u"O'Brien; DROP TABLE Kinds; -- \"x\" \U0001F600 \u7269";
  struct Case {
    std::u16string column;
    DataTypeEnum type;
    com::Variant in;
    com::VARTYPE vt;
  };
  const std::vector<Case> cases = {
      {u"I", adInteger, com::Variant::Null(), com::VT_NULL},
      {u"W", adVarWChar, com::Variant::Null(), com::VT_NULL},
      {u"B", adLongVarBinary, com::Variant::Null(), com::VT_NULL},
      {u"I", adInteger, com::Variant::I4(0), com::VT_I4},
      {u"I", adInteger, com::Variant::I4(INT32_MAX), com::VT_I4},
      {u"I", adInteger, com::Variant::I4(INT32_MIN), com::VT_I4},
      {u"I", adBigInt, com::Variant::I8(std::int64_t{INT32_MAX} + 1), com::VT_I8},
      {u"I", adBigInt, com::Variant::I8(std::int64_t{INT32_MIN} - 1), com::VT_I8},
      {u"I", adBigInt, com::Variant::I8(INT64_MIN), com::VT_I8},
      {u"W", adVarWChar, com::Variant::Text(tricky), com::VT_BSTR},
      {u"L", adLongVarWChar, com::Variant::Text(tricky), com::VT_BSTR},
      {u"V", adVarChar, com::Variant::Text(u"2026-01-31 00:00:00"), com::VT_BSTR},
      {u"W", adVarWChar, com::Variant::Text(u""), com::VT_BSTR},
      {u"B", adLongVarBinary, com::Variant::Bytes({}), com::VT_ARRAY | com::VT_UI1},
      {u"B", adLongVarBinary, com::Variant::Bytes(big), com::VT_ARRAY | com::VT_UI1},
      {u"R", adDouble, com::Variant::R8(-2.5e-300), com::VT_R8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.column) + " type " + std::to_string(c.type) + " vt " +
                 std::to_string(c.in.vt()));
    com::Variant out = RoundTrip(cn, c.column, c.type, c.in);
    ASSERT_EQ(out.vt(), c.vt);
    switch (c.vt) {
      case com::VT_I4:
        EXPECT_EQ(out.raw().lVal, c.in.raw().lVal);
        break;
      case com::VT_I8:
        EXPECT_EQ(out.raw().llVal, c.in.raw().llVal);
        break;
      case com::VT_R8:
        EXPECT_EQ(out.raw().dblVal, c.in.raw().dblVal);
        break;
      case com::VT_BSTR:
        EXPECT_EQ(out.ToText(), c.in.ToText());
        break;
      case com::VT_ARRAY | com::VT_UI1: {
        std::span<const std::uint8_t> a = out.ByteView(), b = c.in.ByteView();
        EXPECT_TRUE(a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()));
        break;
      }
      default:
        break;
    }
  }
  // Text is stored as text, not as its SQL meaning: the table is still there.
  EXPECT_TRUE(Scalar("SELECT count(*) FROM Kinds").has_value());
  EXPECT_EQ(Scalar("SELECT typeof(B) FROM Kinds WHERE length(B) = 0"), "blob");
}

// Every spelling of a declared type the provider knows, as a field describes it (before any
// row is read: the description comes from the declaration alone).
TEST_F(SqliteTest, EachDeclaredTypeIsDescribedByItsAdoTypeAndSize) {
  constexpr LONG kLongText = 1073741823;
  constexpr LONG kLongBinary = 2147483647;
  const struct {
    const char* declared;
    DataTypeEnum type;
    LONG size;
  } cases[] = {
      {"BIGINT", adBigInt, 8},
      {"bigint", adBigInt, 8},
      {"INTEGER", adInteger, 4},
      {"INT", adInteger, 4},
      {"MEDIUMINT", adInteger, 4},
      {"SMALLINT", adSmallInt, 2},
      {"TINYINT", adSmallInt, 2},
      {"BIT", adBoolean, 2},
      {"BOOLEAN", adBoolean, 2},
      {"NVARCHAR(50)", adVarWChar, 50},
      {"NVARCHAR", adLongVarWChar, kLongText},
      {"NATIONAL VARCHAR(12)", adVarWChar, 12},
      {"NCHAR(10)", adWChar, 10},
      {"VARCHAR(30)", adVarChar, 30},
      {"VARCHAR", adLongVarChar, kLongText},
      {"CHAR(3)", adChar, 3},
      {"TEXT", adLongVarWChar, kLongText},
      {"CLOB", adLongVarWChar, kLongText},
      {"BLOB", adLongVarBinary, kLongBinary},
      {"IMAGE", adLongVarBinary, kLongBinary},
      {"VARBINARY(16)", adLongVarBinary, kLongBinary},
      {"REAL", adDouble, 8},
      {"FLOAT", adDouble, 8},
      {"DOUBLE PRECISION", adDouble, 8},
      {"NUMERIC(10,2)", adDouble, 8},
      {"DECIMAL", adDouble, 8},
      {"MONEY", adDouble, 8},
      {"DATETIME", adDate, 8},
      {"DATE", adDate, 8},
      {"TIME", adDate, 8},
  };
  std::string columns;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    columns += (i ? ", C" : "C") + std::to_string(i) + " " + cases[i].declared;
  }
  Sql("CREATE TABLE Declared (" + columns + ")");
  Connection cn = OpenConnection();
  Recordset rs = cn.Execute(u"Select * From Declared");
  ASSERT_EQ(rs.FieldCount(), static_cast<LONG>(std::size(cases)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].declared);
    Field_ f = rs.Fields(static_cast<LONG>(i));
    EXPECT_EQ(f.Type(), cases[i].type);
    EXPECT_EQ(f.DefinedSize(), cases[i].size);
  }
}

TEST_F(SqliteTest, DeclaredColumnTypesGiveAdoTypes) {
  Sql("INSERT INTO Kinds (I, W, L, T, V, B, R, F, D) VALUES "
      "(1, 'w', 'l', 't', 'v', x'01', 1.5, 2.5, '2026-01-01 10:00:00')");
  Connection cn = OpenConnection();
  Recordset rs = cn.Execute(
      u"Select I, W, L, T, V, B, R, F, D, count(*) As N, 'x' || W As E, I + 0.5 As H, "
      u"x'00' As Y From Kinds");
  struct Expect {
    std::u16string name;
    DataTypeEnum type;
    LONG size;
  };
  const std::vector<Expect> expect = {
      {u"I", adInteger, 4},
      {u"W", adVarWChar, 20},
      {u"L", adLongVarWChar, 1073741823},
      {u"T", adLongVarWChar, 1073741823},
      {u"V", adVarChar, 30},
      {u"B", adLongVarBinary, 2147483647},
      {u"R", adDouble, 8},
      {u"F", adDouble, 8},
      {u"D", adDate, 8},
      {u"N", adInteger, 4},
      {u"E", adVarWChar, 4000},
      {u"H", adDouble, 8},
      {u"Y", adLongVarBinary, 2147483647},
  };
  ASSERT_EQ(rs.FieldCount(), static_cast<LONG>(expect.size()));
  for (std::size_t i = 0; i < expect.size(); ++i) {
    Field_ f = rs.Fields(static_cast<LONG>(i));
    SCOPED_TRACE(Utf8(expect[i].name));
    EXPECT_EQ(f.Name(), expect[i].name);
    EXPECT_EQ(f.Type(), expect[i].type);
    EXPECT_EQ(f.DefinedSize(), expect[i].size);
  }
  EXPECT_EQ(rs.Fields(u"W").ActualSize(), 1);
  EXPECT_EQ(rs.Fields(u"B").ActualSize(), 1);
  // Dates stored as text come back as that text.
  EXPECT_EQ(rs.Fields(u"D").Value().ToText(), u"2026-01-01 10:00:00");
}

TEST_F(SqliteTest, IdentifiersResolveWithoutRegardToCaseAndTopBecomesLimit) {
  Sql("INSERT INTO QC_ArtQcDetail (ArtID, SortID) VALUES (5, '1'), (5, '2'), (6, '1')");
  Connection cn = OpenConnection();
  Recordset rs =
      cn.Execute(u"Select Top 1 ArtID,SortID,Picture From Qc_ArtQcDetail Where ArtID =5");
  ASSERT_FALSE(rs.IsEOF());
  EXPECT_EQ(rs.Fields(u"sortid").Value().ToText(), u"1");
  EXPECT_EQ(rs.Fields(u"ARTID").Value().ToI4(), 5);
  rs.MoveNext();
  EXPECT_TRUE(rs.IsEOF());
  // The statement cache keys on the text: the same text again gives the same answer.
  Recordset again =
      cn.Execute(u"Select Top 1 ArtID,SortID,Picture From Qc_ArtQcDetail Where ArtID =5");
  EXPECT_EQ(again.Fields(u"SortID").Value().ToText(), u"1");
}

TEST_F(SqliteTest, ExecuteReportsRowsAffectedAndNoRecords) {
  Connection cn = OpenConnection();
  LONG affected = -5;
  Recordset none = cn.Execute(u"Insert Into QC_ArtQcDetail (ArtID, SortID) Values (1, 'a')",
                              &affected, adCmdText | adExecuteNoRecords);
  EXPECT_FALSE(none);
  EXPECT_EQ(affected, 1);
  Sql("INSERT INTO QC_ArtQcDetail (ArtID, SortID) VALUES (1, 'b'), (2, 'c')");
  Recordset closed =
      cn.Execute(u"Update QC_ArtQcDetail Set SortName = 'n' Where ArtID = 1", &affected);
  EXPECT_EQ(affected, 2);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed.State(), adStateClosed);
  Recordset rows = cn.Execute(u"Select * From QC_ArtQcDetail", &affected);
  EXPECT_EQ(affected, -1);
  EXPECT_EQ(rows.State(), adStateOpen);
}

// A date parameter is stored as its text, by the platform's one date conversion.
TEST_F(SqliteTest, DateParametersAreStoredAsTheirDayAndTime) {
  Connection cn = OpenConnection();
  const std::pair<double, const char*> cases[] = {
      {-1.9999999, "1899-12-28 00:00:00"},
      {-1.25, "1899-12-29 06:00:00"},
      {45351.0 + 86399.0 / 86400.0, "2024-02-29 23:59:59"},
  };
  for (const auto& [date, text] : cases) {
    Command cmd = Command::Create();
    cmd.SetActiveConnection(cn);
    cmd.SetCommandText(u"Insert Into Log (UserName, Date) Values ('d', ?)");
    com::Variant value;
    value.raw().vt = com::VT_DATE;
    value.raw().date = date;
    cmd.AddParameter(u"date", adDate, 8, value);
    cmd.Execute(nullptr, adCmdText | adExecuteNoRecords);
    EXPECT_EQ(Rows("SELECT Date FROM Log"), std::vector<std::string>{text}) << date;
    cn.Execute(u"Delete From Log");
  }
}

TEST_F(SqliteTest, CommandParametersAreBoundInOrderAndCounted) {
  Connection cn = OpenConnection();
  Command cmd = Command::Create();
  cmd.SetActiveConnection(cn);
  cmd.SetCommandText(u"Insert Into Log (UserName, Date) Values (?, ?)");
  cmd.AddParameter(u"user", adVarWChar, 50, com::Variant::Text(u"o'neil"));
  cmd.AddParameter(u"date", adVarChar, 19, com::Variant::Text(u"2026-12-31 23:59:59"));
  cmd.Execute(nullptr, adCmdText | adExecuteNoRecords);
  EXPECT_EQ(Rows("SELECT UserName, Date, typeof(Date) FROM Log"),
            std::vector<std::string>{"o'neil|2026-12-31 23:59:59|text"});

  Command missing = Command::Create();
  missing.SetActiveConnection(cn);
  missing.SetCommandText(u"Select * From Log Where UserName = ? And Date = ?");
  missing.AddParameter(u"user", adVarWChar, 50, com::Variant::Text(u"x"));
  EXPECT_EQ(ErrorOf([&] { missing.Execute(); }).number(), com::hr(0x80040E10));

  Command noText = Command::Create();
  noText.SetActiveConnection(cn);
  EXPECT_EQ(ErrorOf([&] { noText.Execute(); }).number(), com::hr(0x80040E0C));

  Command noConnection = Command::Create();
  noConnection.SetCommandText(u"Select 1");
  EXPECT_EQ(ErrorOf([&] { noConnection.Execute(); }).number(), 3709);
}

TEST_F(SqliteTest, TextParametersArriveAsWrittenWhateverCameBefore) {
  Connection cn = OpenConnection();
  const std::u16string longText(20000, u'\u7269');  // longer than any kept buffer
  const std::u16string edge(16384, u'a');
  struct Case {
    std::u16string in;
    std::u16string stored;  // what reading it back gives
  };
  // Long and short alternate, so that a value shorter than the one before at the same place
  // shows any leftover of it.
  const std::vector<Case> cases = {
      {longText, longText},
      {u"ab", u"ab"},
      {u"", u""},
      {edge, edge},
      {u"\u00e9t\u00e9", u"\u00e9t\u00e9"},
      {u"x\U0001F600y", u"x\U0001F600y"},
      {longText + u"z", longText + u"z"},
      {u"\u7269\u54c1", u"\u7269\u54c1"},
      // An unpaired high surrogate at the end; an unpaired low one, then a high one.
      {std::u16string{u'a', char16_t{0xD800}}, u"a\uFFFD"},
      {std::u16string{char16_t{0xDC00}, u'b', char16_t{0xD83D}}, u"\uFFFDb\uFFFD"},
      {u"O'Brien", u"O'Brien"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Command cmd = Command::Create();
    cmd.SetActiveConnection(cn);
    cmd.SetCommandText(u"Insert Into Kinds (I, W, L) Values (?, ?, ?)");
    cmd.AddParameter(u"i", adInteger, 4, com::Variant::I4(static_cast<std::int32_t>(i)));
    cmd.AddParameter(u"w", adVarWChar, 20, com::Variant::Text(cases[i].in));
    const com::Variant again = com::Variant::Text(cases[(i + 1) % cases.size()].in);
    cmd.AddParameter(u"l", adLongVarWChar, 0, again);  // copied from the caller's value
    cmd.Execute(nullptr, adCmdText | adExecuteNoRecords);
  }
  Recordset rs = cn.Execute(u"Select I, W, L From Kinds Order By I");
  for (std::size_t i = 0; i < cases.size(); ++i, rs.MoveNext()) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(rs.IsEOF());
    EXPECT_EQ(rs.Fields(u"W").Value().ToText(), cases[i].stored);
    EXPECT_EQ(rs.Fields(u"L").Value().ToText(), cases[(i + 1) % cases.size()].stored);
  }
  EXPECT_TRUE(rs.IsEOF());
  // Stored as UTF-8 text, as SQLite's own functions see it.
  EXPECT_EQ(Rows("SELECT typeof(W), length(W), W FROM Kinds WHERE I = 5"),
            std::vector<std::string>{"text|3|x\xF0\x9F\x98\x80y"});
}

// Texts as SQLite itself stores them, also ones no UTF-16 writer of ours would make, read as
// SQLite converts them.
TEST_F(SqliteTest, StoredTextsReadAsSqliteConvertsThem) {
  Sql("INSERT INTO Kinds (I, W) VALUES (1, 'A01-x'), (2, ''), (3, 'a' || char(0) || 'b'),"
      " (4, char(233, 0x7269)), (5, char(0x1F600)), (6, char(0xD800) || 'z'),"
      " (7, cast(x'41ff42' AS TEXT)), (8, '12345678901234567890'),"
      " (9, char(0xFFFE, 0xFFFF, 0xFFFD, 0xFDD0, 0x10FFFF)), (10, cast(x'c0af' AS TEXT))");
  Connection cn = OpenConnection();
  Recordset rs = cn.Execute(u"Select W From Kinds Order By I");
  const std::u16string expected[] = {
      u"A01-x",
      u"",
      std::u16string{u'a', u'\0', u'b'},
      u"\u00e9\u7269",
      u"\U0001F600",
      std::u16string{char16_t{0xFFFD}, u'z'},
      std::u16string{u'A', char16_t{0xFFFD}, u'B'},
      u"12345678901234567890",
      u"\uFFFD\uFFFD\uFFFD\uFDD0\U0010FFFF",
      u"\uFFFD",
  };
  for (const std::u16string& e : expected) {
    SCOPED_TRACE(Utf8(e));
    ASSERT_FALSE(rs.IsEOF());
    com::Variant v = rs.Fields(u"W").Value();
    ASSERT_EQ(v.vt(), com::VT_BSTR);
    EXPECT_EQ(v.ToText(), e);
    EXPECT_EQ(rs.Fields(u"W").ActualSize(), static_cast<LONG>(e.size()));
    rs.MoveNext();
  }
  EXPECT_TRUE(rs.IsEOF());
}

// Texts read whole and as SQLite converts them, whatever their length in bytes: short ones,
// ones around 512 bytes (also ending inside a character's bytes if cut there), long ones.
TEST_F(SqliteTest, TextsOfAnyLengthReadWhole) {
  auto as = [](int n) {
    return "substr(replace(hex(zeroblob(" + std::to_string(n) + ")), '0', 'a'), 1, " +
           std::to_string(n) + ")";
  };
  auto things = [](int n) {
    return "replace(hex(zeroblob(" + std::to_string(n) + ")), '00', char(0x7269))";
  };
  auto a = [](std::size_t n) { return std::u16string(n, u'a'); };
  auto t = [](std::size_t n) { return std::u16string(n, u'\u7269'); };
  const struct {
    std::string sql;
    std::u16string expected;
  } cases[] = {
      {as(511), a(511)},
      {as(512), a(512)},
      {as(513), a(513)},
      {things(170) + " || 'ab'", t(170) + u"ab"},  // 512 bytes
      {"'a' || " + things(170), u"a" + t(170)},    // 511
      {things(171), t(171)},                       // 513
      {things(170) + " || char(0xFFFE)", t(170) + u"\uFFFD"},
      {things(171) + " || char(0x1F600)", t(171) + u"\U0001F600"},
      {as(300) + " || cast(x'ff' AS TEXT) || " + as(300), a(300) + u"\uFFFD" + a(300)},
      // A character cut after two of its three bytes: SQLite's reading of what is there.
      {as(100) + " || cast(x'e789' AS TEXT)", a(100) + u"\u01C9"},
      {things(5000), t(5000)},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Sql("INSERT INTO Kinds (I, W) VALUES (" + std::to_string(i) + ", " + cases[i].sql + ")");
  }
  Connection cn = OpenConnection();
  Recordset rs = cn.Execute(u"Select W From Kinds Order By I");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    ASSERT_FALSE(rs.IsEOF());
    EXPECT_EQ(rs.Fields(u"W").Value().ToText(), c.expected);
    rs.MoveNext();
  }
  EXPECT_TRUE(rs.IsEOF());
}

TEST_F(SqliteTest, AppendedParameterObjectsAreReadAtEachExecution) {
  Connection cn = OpenConnection();
  Command cmd = Command::Create();
  cmd.SetActiveConnection(cn);
  cmd.SetCommandText(u"Insert Into Kinds (I, W, V) Values (?, ?, ?)");
  // A value given by reference is taken when it is added, not when the command runs.
  std::int32_t referenced = 1;
  cmd.AddParameter(u"i", adInteger, 4, com::Variant::Attach(com::ByRef(referenced)));
  referenced = 99;
  // The caller keeps the second one and changes it between executions.
  com::Bstr name(u"w");
  com::Variant first = com::Variant::Text(u"first");
  com::ComPtr<_Parameter> held;
  ASSERT_EQ(
      cmd.get()->CreateParameter(name.get(), adVarWChar, adParamInput, 20, first.raw(), &held),
      com::S_OK);
  ASSERT_EQ(cmd.get()->AppendParameter(held.get()), com::S_OK);
  cmd.AddParameter(u"v", adVarChar, 30, com::Variant::Text(u"third"));
  cmd.Execute(nullptr, adCmdText | adExecuteNoRecords);
  com::Variant second = com::Variant::Text(u"second");
  ASSERT_EQ(held->put_Value(second.raw()), com::S_OK);
  com::Variant readBack;
  ASSERT_EQ(held->get_Value(readBack.out()), com::S_OK);
  EXPECT_EQ(readBack.ToText(), u"second");
  cmd.Execute(nullptr, adCmdText | adExecuteNoRecords);
  // A Recordset opened on a command sends the values its parameters hold at that moment.
  Command select = Command::Create();
  select.SetActiveConnection(cn);
  select.SetCommandText(u"Select count(*) As N From Kinds Where W = ?");
  com::ComPtr<_Parameter> probe;
  ASSERT_EQ(select.get()->CreateParameter(name.get(), adVarWChar, adParamInput, 20,
                                          com::Variant::Text(u"nothing").raw(), &probe),
            com::S_OK);
  ASSERT_EQ(select.get()->AppendParameter(probe.get()), com::S_OK);
  ASSERT_EQ(probe->put_Value(second.raw()), com::S_OK);
  Recordset counted = Recordset::Create();
  counted.Open(select);
  EXPECT_EQ(counted.Fields(u"N").Value().ToI4(), 1);
  EXPECT_EQ(Rows("SELECT I, W, V FROM Kinds ORDER BY ID"),
            (std::vector<std::string>{"1|first|third", "1|second|third"}));

  // Only input parameters, by either way of adding them; nothing is appended then.
  Command out = Command::Create();
  out.SetActiveConnection(cn);
  out.SetCommandText(u"Select ?");
  com::Error e =
      ErrorOf([&] { out.AddParameter(u"o", adInteger, 4, com::Variant::I4(1), adParamOutput); });
  EXPECT_EQ(e.number(), adErrInvalidArgument);
  EXPECT_EQ(e.source(), u"ADODB.Parameter");
  const com::Variant kept = com::Variant::I4(1);
  EXPECT_EQ(ErrorOf([&] { out.AddParameter(u"o", adInteger, 4, kept, adParamOutput); }).number(),
            adErrInvalidArgument);
  com::ComPtr<_Parameter> none;
  EXPECT_EQ(out.get()->CreateParameter(name.get(), adInteger, adParamOutput, 4, kept.raw(), &none),
            com::HResultFromRuntimeError(adErrInvalidArgument));
  EXPECT_EQ(ErrorOf([&] { out.Execute(); }).number(), com::hr(0x80040E10));
}

// A text is prepared anew until it comes back, then kept: either way a run answers the same
// and leaves nothing behind that would keep others from writing.
TEST_F(SqliteTest, AStatementAnswersAlikeWhetherFreshlyPreparedOrKept) {
  Connection cn = OpenConnection();
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    Sql("INSERT INTO Log (UserName) VALUES ('u" + std::to_string(run) + "')");
    Recordset rs = Recordset::Create();
    rs.SetCursorLocation(adUseClient);
    rs.Open(u"Select count(*) As N, max(UserName) As Last From Log", cn);
    EXPECT_EQ(rs.Fields(u"N").Value().ToI4(), run + 1);
    EXPECT_EQ(rs.Fields(u"Last").Value().ToText(), Utf16("u" + std::to_string(run)));
    rs.Close();
    EXPECT_EQ(ErrorOf([&] { cn.Execute(u"Select 1; Select 2"); }).number(), com::E_FAIL);
  }
  // Many texts used once each (as statements with literal values are) push nothing out.
  for (int k = 0; k < 100; ++k) {
    Recordset rs = cn.Execute(u"Select " + Utf16(std::to_string(k)) + u" As K");
    EXPECT_EQ(rs.Fields(u"K").Value().ToI4(), k);
  }
  Sql("DELETE FROM Log");
  EXPECT_EQ(cn.Execute(u"Select count(*) As N, max(UserName) As Last From Log")
                .Fields(u"N")
                .Value()
                .ToI4(),
            0);
}

TEST(StatementCache, RemembersATextFromItsFirstPreparationToItsSecond) {
  sqlite::StatementCache cache;
  EXPECT_FALSE(cache.SeenBefore(u"Select 1"));
  EXPECT_TRUE(cache.SeenBefore(u"Select 1"));
  EXPECT_FALSE(cache.SeenBefore(u"Select 2"));
  // Only the recent past counts: after enough other texts, a text is new again.
  for (int k = 0; k < 200; ++k) cache.SeenBefore(Utf16("Select " + std::to_string(100 + k)));
  EXPECT_FALSE(cache.SeenBefore(u"Select 2"));
}

TEST(StatementCache, FindsWhatItKeepsUntilTheLeastRecentlyUsedIsDropped) {
  sqlite::StatementCache cache;
  // Short texts and long ones (kept outside the string object) alike.
  auto text = [](std::size_t k) {
    return Utf16("Select " + std::to_string(k) + (k % 2 ? std::string(100, ' ') : ""));
  };
  for (std::size_t k = 0; k < sqlite::kStatementCacheSize; ++k) {
    sqlite::StatementCache::Entry* e = cache.Put(text(k), nullptr);
    EXPECT_EQ(e->text, text(k));
  }
  // Used again, the first stays; the second is then the least recently used.
  ASSERT_NE(cache.Find(text(0)), nullptr);
  cache.Put(text(1000), nullptr);
  EXPECT_EQ(cache.Find(text(1)), nullptr);
  for (std::size_t k : {std::size_t{0}, std::size_t{2}, std::size_t{3},
                        sqlite::kStatementCacheSize - 1, std::size_t{1000}}) {
    sqlite::StatementCache::Entry* e = cache.Find(text(k));
    ASSERT_NE(e, nullptr) << k;
    EXPECT_EQ(e->text, text(k));
  }
  // A miss hands back the text's key, and keeping it under that key finds it after.
  sqlite::StatementCache::Key key{};
  const std::u16string fresh = text(2001);
  EXPECT_EQ(cache.Find(fresh, &key), nullptr);
  EXPECT_EQ(key.text, fresh);
  EXPECT_FALSE(cache.SeenBefore(key));
  EXPECT_TRUE(cache.SeenBefore(fresh));
  cache.Put(key, nullptr);
  cache.Find(text(0));
  EXPECT_NE(cache.Find(fresh), nullptr);
  cache.Clear();
  EXPECT_EQ(cache.Find(text(0)), nullptr);
}

std::vector<std::uint8_t> Pattern(std::size_t n, int seed) {
  std::vector<std::uint8_t> v(n);
  std::size_t i = 0;
  for (std::uint8_t& b : v) {
    b = static_cast<std::uint8_t>(i * 31 + seed * 7 + i / 251);
    ++i;
  }
  return v;
}

void StoreBytes(Connection& cn, int id, const std::vector<std::uint8_t>& bytes) {
  Command cmd = Command::Create();
  cmd.SetActiveConnection(cn);
  cmd.SetCommandText(u"Insert Or Replace Into Kinds (ID, B) Values (?, ?)");
  cmd.AddParameter(u"id", adInteger, 4, com::Variant::I4(id));
  cmd.AddParameter(u"b", adLongVarBinary, 0, com::Variant::Bytes(bytes));
  cmd.Execute(nullptr, adCmdText | adExecuteNoRecords);
}

// Column names come back as SQLite spells them in UTF-16, whatever bytes the schema holds:
// ill-formed ones and U+FFFE/U+FFFF as U+FFFD, kept statement or not.
TEST_F(SqliteTest, ColumnNamesReadAsSqliteSpellsThem) {
  Sql("CREATE TABLE Names (\"名称\" INTEGER, \"a\xFF"
      "b\" INTEGER, \"x\xEF\xBF\xBEy\" INTEGER, "
      "\"\xF0\x9F\x98\x80\" INTEGER); INSERT INTO Names VALUES (1, 2, 3, 4)");
  Connection cn = OpenConnection();
  const std::u16string expected[] = {u"名称", u"a\uFFFDb", u"x\uFFFDy", u"\U0001F600"};
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    for (const std::u16string& text : {std::u16string(u"Select * From Names"),
                                       u"Select * From Names Where " + Utf16(std::to_string(run)) +
                                           u" = " + Utf16(std::to_string(run))}) {
      Recordset rs = cn.Execute(text);
      ASSERT_EQ(rs.FieldCount(), 4);
      for (LONG i = 0; i < 4; ++i) EXPECT_EQ(rs.Fields(i).Name(), expected[i]);
    }
  }
}

// A statement run again and again keeps what it says about its columns only while the table
// stays as it was: a column renamed, added or retyped by another connection shows at once,
// and a column with no declared type still takes its type from the first row of each run.
TEST_F(SqliteTest, AKeptStatementDescribesItsColumnsAsTheTableIsNow) {
  Sql("CREATE TABLE Shape (A INTEGER, B NVARCHAR(10)); INSERT INTO Shape VALUES (1, 'x')");
  Connection cn = OpenConnection();
  struct Expect {
    std::u16string name;
    DataTypeEnum type;
    LONG size;
  };
  auto check = [&](const std::vector<Expect>& expect) {
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      Recordset rs = cn.Execute(u"Select * From Shape");
      ASSERT_EQ(rs.FieldCount(), static_cast<LONG>(expect.size()));
      for (std::size_t i = 0; i < expect.size(); ++i) {
        SCOPED_TRACE(Utf8(expect[i].name));
        Field_ f = rs.Fields(static_cast<LONG>(i));
        EXPECT_EQ(f.Name(), expect[i].name);
        EXPECT_EQ(f.Type(), expect[i].type);
        EXPECT_EQ(f.DefinedSize(), expect[i].size);
      }
    }
  };
  check({{u"A", adInteger, 4}, {u"B", adVarWChar, 10}});
  Sql("ALTER TABLE Shape RENAME COLUMN B TO C");
  check({{u"A", adInteger, 4}, {u"C", adVarWChar, 10}});
  Sql("ALTER TABLE Shape ADD COLUMN D BIGINT");
  check({{u"A", adInteger, 4}, {u"C", adVarWChar, 10}, {u"D", adBigInt, 8}});
  Sql("DROP TABLE Shape; CREATE TABLE Shape (A VARCHAR(5), C REAL); INSERT INTO Shape "
      "VALUES ('a', 1.5)");
  check({{u"A", adVarChar, 5}, {u"C", adDouble, 8}});

  Sql("ALTER TABLE Shape ADD COLUMN X");
  for (const auto& [value, type] :
       std::vector<std::pair<std::string, DataTypeEnum>>{{"7", adInteger}, {"'t'", adVarWChar}}) {
    SCOPED_TRACE(value);
    Sql("UPDATE Shape SET X = " + value);
    for (int run = 0; run < 3; ++run) {
      Recordset raw = cn.Execute(u"Select X As E From Shape");
      EXPECT_EQ(raw.Fields(u"E").Type(), type);
    }
  }
  // A recordset still held keeps the types of its own run when a later run shows others, for
  // a kept statement and for texts that are new at every run alike.
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "kept" : "new texts");
    int literal = 100;
    auto text = [&] {
      return kept ? std::u16string(u"Select X As E From Shape")
                  : u"Select X As E From Shape Where " + Utf16(std::to_string(++literal)) + u" > 0";
    };
    Sql("UPDATE Shape SET X = 7");
    Recordset held = cn.Execute(text());
    Sql("UPDATE Shape SET X = 't'");
    Recordset later = cn.Execute(text());
    Sql("UPDATE Shape SET X = 2.5");
    Recordset last = cn.Execute(text());
    EXPECT_EQ(held.Fields(u"E").Type(), adInteger);
    EXPECT_EQ(later.Fields(u"E").Type(), adVarWChar);
    EXPECT_EQ(last.Fields(u"E").Type(), adDouble);
  }
}

// Inside a transaction a long byte value is read from the row only when it is asked for (the
// statement is kept from its second run, read that way from its third); whatever the
// connection runs between the Select and the read, the value is the one the row held when it
// was selected, and every run gives the same.
TEST_F(SqliteTest, LongBytesReadWhenAskedForAreTheSelectedRowsValues) {
  Connection cn = OpenConnection();
  const std::vector<std::vector<std::uint8_t>> stored = {Pattern(100000, 1), Pattern(40000, 2),
                                                         Pattern(100, 3)};
  for (std::size_t k = 0; k < stored.size(); ++k)
    StoreBytes(cn, static_cast<int>(k) + 1, stored[k]);
  Sql("INSERT INTO Kinds (ID, B) VALUES (4, NULL)");
  cn.Execute(u"BEGIN");
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // A change of the table's schema in between: the statement as written runs again.
    if (run == 3) cn.Execute(u"Alter Table Kinds Add Column Extra INTEGER");
    {
      Recordset rs = cn.Execute(u"Select ID, B From Kinds Order By ID");
      for (const std::vector<std::uint8_t>& expected : stored) {
        EXPECT_EQ(rs.Fields(u"B").ActualSize(), static_cast<LONG>(expected.size()));
        EXPECT_EQ(rs.Fields(u"B").Value().ToBytes(), expected);
        EXPECT_EQ(rs.Fields(u"B").Value().ToBytes(), expected);  // read twice
        EXPECT_EQ(rs.Fields(u"B").Type(), adLongVarBinary);
        rs.MoveNext();
      }
      EXPECT_TRUE(rs.Fields(u"B").Value().IsNull());
    }
    {
      // Changed by this transaction after the Select and before the read.
      Recordset rs = cn.Execute(u"Select B From Kinds Where ID = 1");
      Field_ b = rs.Fields(u"B");
      cn.Execute(u"Update Kinds Set B = x'00' Where ID = 1");
      EXPECT_EQ(b.Value().ToBytes(), stored[0]);
      StoreBytes(cn, 1, stored[0]);
    }
    {
      // A text new at every run (a literal value in it), changed after the Select as above.
      const std::u16string n = Utf16(std::to_string(run));
      Recordset rs = cn.Execute(u"Select ID, B From Kinds Where ID = 1 And " + n + u" = " + n);
      Field_ b = rs.Fields(u"B");
      cn.Execute(u"Update Kinds Set B = x'00' Where ID = 1");
      EXPECT_EQ(b.ActualSize(), static_cast<LONG>(stored[0].size()));
      EXPECT_EQ(b.Value().ToBytes(), stored[0]);
      StoreBytes(cn, 1, stored[0]);
    }
    {
      // The row moved away from and back to; the value taken out of a read-only row.
      Recordset rs = Recordset::Create();
      rs.SetCursorLocation(adUseClient);
      rs.Open(u"Select ID, B From Kinds Order By ID", cn, adOpenStatic);
      rs.MoveNext();
      rs.MovePrevious();
      EXPECT_EQ(rs.Fields(u"B").Value().ToBytes(), stored[0]);
      rs.MoveLast();
      rs.MoveFirst();
      rs.MoveNext();
      EXPECT_EQ(rs.Fields(u"B").TakeValue().ToBytes(), stored[1]);
    }
    {
      // The transaction ended, then another connection changed the row.
      Recordset rs = cn.Execute(u"Select B From Kinds Where ID = 2");
      cn.Execute(u"COMMIT");
      Sql("UPDATE Kinds SET B = x'01' WHERE ID = 2");
      EXPECT_EQ(rs.Fields(u"B").Value().ToBytes(), stored[1]);
      StoreBytes(cn, 2, stored[1]);
      cn.Execute(u"BEGIN");
    }
    {
      // Its recordset closed: no value, as from any closed recordset.
      Recordset rs = cn.Execute(u"Select B From Kinds Where ID = 1");
      Field_ b = rs.Fields(u"B");
      rs.Close();
      EXPECT_EQ(ErrorOf([&] { b.Value(); }).number(), adErrObjectClosed);
    }
    {
      // The connection closed while the recordset was still held.
      Connection other = OpenConnection();
      other.Execute(u"BEGIN");
      Recordset rs = Recordset::Create();
      rs.SetCursorLocation(adUseClient);
      rs.Open(u"Select B From Kinds Where ID = 1", other, adOpenStatic);
      other.Close();
      EXPECT_EQ(rs.Fields(u"B").Value().ToBytes(), stored[0]);
    }
  }
  cn.Execute(u"COMMIT");
}

// An updatable row's long value is read only when asked for: a first chunk replaces it
// unread, a change of another column keeps it.
TEST_F(SqliteTest, AnUpdatableRowsLongBytesAreReadOnlyWhenAskedFor) {
  Connection cn = OpenConnection();
  std::vector<std::uint8_t> current = Pattern(100000, 1);
  StoreBytes(cn, 1, current);
  cn.Execute(u"BEGIN");
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Recordset rs = Recordset::Create();
    rs.Open(u"Select B, W From Kinds Where ID = 1", cn, adOpenDynamic, adLockOptimistic);
    if (run % 2 == 0) {
      EXPECT_EQ(rs.Fields(u"B").Value().ToBytes(), current);
    }
    const std::vector<std::uint8_t> next = Pattern(60000 + static_cast<std::size_t>(run), run);
    rs.Fields(u"B").AppendChunk(com::Variant::Bytes(next));
    rs.Update();
    rs.Close();
    current = next;

    rs.Open(u"Select B, W From Kinds Where ID = 1", cn, adOpenDynamic, adLockOptimistic);
    rs.Fields(u"W").SetValue(com::Variant::Text(Utf16("w" + std::to_string(run))));
    rs.Update();
    EXPECT_EQ(rs.Fields(u"B").Value().ToBytes(), current);
    rs.Close();
  }
  cn.Execute(u"COMMIT");
  EXPECT_EQ(BlobOf("SELECT B FROM Kinds WHERE ID = 1"), current);
  EXPECT_EQ(Scalar("SELECT W FROM Kinds WHERE ID = 1"), "w4");
}

TEST_F(SqliteTest, ACommandRunsAgainWithNewParameterValues) {
  Connection cn = OpenConnection();
  Command cmd = Command::Create();
  cmd.SetActiveConnection(cn);
  cmd.SetCommandText(u"Insert Into Kinds (I, W) Values (?, ?)");
  cmd.AddParameter(u"i", adInteger, 4, com::Variant::I4(1));
  cmd.AddParameter(u"w", adVarWChar, 20, com::Variant::Text(u"one"));
  cmd.Execute(nullptr, adCmdText | adExecuteNoRecords);
  cmd.SetParameterValue(1, com::Variant::Text(u"two"));
  cmd.Execute(nullptr, adCmdText | adExecuteNoRecords);
  cmd.SetParameterValue(0, com::Variant::I4(3));
  cmd.SetParameterValue(1, com::Variant::Null());
  cmd.Execute(nullptr, adCmdText | adExecuteNoRecords);
  EXPECT_EQ(Rows("SELECT I, coalesce(W, 'null') FROM Kinds ORDER BY ID"),
            (std::vector<std::string>{"1|one", "1|two", "3|null"}));

  // Past the last parameter, or on one an appended Parameter object holds: refused.
  EXPECT_EQ(ErrorOf([&] { cmd.SetParameterValue(2, com::Variant::I4(1)); }).number(),
            adErrInvalidArgument);
  com::Bstr name(u"v");
  com::ComPtr<_Parameter> held;
  ASSERT_EQ(cmd.get()->CreateParameter(name.get(), adVarWChar, adParamInput, 20,
                                       com::Variant::Text(u"x").raw(), &held),
            com::S_OK);
  ASSERT_EQ(cmd.get()->AppendParameter(held.get()), com::S_OK);
  EXPECT_EQ(ErrorOf([&] { cmd.SetParameterValue(2, com::Variant::I4(1)); }).number(),
            adErrInvalidArgument);
}

// Texts set over texts (longer, shorter, empty) and over other values go in as given; a
// range that reaches past the last parameter or onto an appended Parameter object changes
// nothing.
TEST_F(SqliteTest, ACommandTakesNewTextsForItsParameters) {
  Connection cn = OpenConnection();
  Command cmd = Command::Create();
  cmd.SetActiveConnection(cn);
  cmd.SetCommandText(u"Insert Into Kinds (W, T) Values (?, ?)");
  cmd.AddParameter(u"w", adVarWChar, 20, com::Variant::Text(u"start"));
  cmd.AddParameter(u"t", adVarWChar, 20, com::Variant::Null());
  const std::vector<std::array<std::u16string_view, 2>> rows = {
      {u"a longer text than the first", u"質検"}, {u"short", u""}, {u"", u"x"}};
  for (const auto& row : rows) {
    cmd.SetParameterTexts(0, row);
    cmd.Execute(nullptr, adCmdText | adExecuteNoRecords);
  }
  const std::u16string_view one[] = {u"only the second"};
  cmd.SetParameterTexts(1, one);
  cmd.Execute(nullptr, adCmdText | adExecuteNoRecords);
  EXPECT_EQ(Rows("SELECT W || '|' || coalesce(T, 'null') FROM Kinds ORDER BY ID"),
            (std::vector<std::string>{"a longer text than the first|質検", "short|", "|x",
                                      "|only the second"}));

  const std::u16string_view two[] = {u"p", u"q"};
  EXPECT_EQ(ErrorOf([&] { cmd.SetParameterTexts(1, two); }).number(), adErrInvalidArgument);
  EXPECT_EQ(ErrorOf([&] { cmd.SetParameterTexts(3, {}); }).number(), adErrInvalidArgument);
  com::Bstr name(u"v");
  com::ComPtr<_Parameter> held;
  ASSERT_EQ(cmd.get()->CreateParameter(name.get(), adVarWChar, adParamInput, 20,
                                       com::Variant::Text(u"x").raw(), &held),
            com::S_OK);
  ASSERT_EQ(cmd.get()->AppendParameter(held.get()), com::S_OK);
  const std::u16string_view three[] = {u"p", u"q", u"r"};
  EXPECT_EQ(ErrorOf([&] { cmd.SetParameterTexts(0, three); }).number(), adErrInvalidArgument);
  // Nothing of a refused range was taken.
  cmd.SetCommandText(u"Insert Into Kinds (W, T, V) Values (?, ?, ?)");
  cmd.Execute(nullptr, adCmdText | adExecuteNoRecords);
  EXPECT_EQ(Scalar("SELECT W || '|' || T || '|' || V FROM Kinds ORDER BY ID DESC LIMIT 1"),
            "|only the second|x");
}

TEST_F(SqliteTest, AFieldReadsAsTextOrGivesItsValue) {
  Connection cn = OpenConnection();
  cn.Execute(u"Insert Into Kinds (I, W) Values (7, 'seven')", nullptr, adExecuteNoRecords);
  cn.Execute(u"Insert Into Kinds (I, W) Values (8, Null)", nullptr, adExecuteNoRecords);
  Recordset rs = cn.Execute(u"Select I, W From Kinds Order By ID");
  std::u16string text = u"left over";
  com::Variant other;
  EXPECT_TRUE(rs.Fields(u"W").ReadText(text, other));
  EXPECT_EQ(text, u"seven");
  EXPECT_FALSE(rs.Fields(u"I").ReadText(text, other));
  EXPECT_EQ(other.ToI4(), 7);
  rs.MoveNext();
  EXPECT_FALSE(rs.Fields(u"W").ReadText(text, other));
  EXPECT_TRUE(other.IsNull());
  rs.MoveNext();
  ASSERT_TRUE(rs.IsEOF());
  EXPECT_EQ(ErrorOf([&] { rs.Fields(u"W").ReadText(text, other); }).number(),
            ErrorOf([&] { rs.Fields(u"W").Value(); }).number());
}

TEST_F(SqliteTest, ProviderFailuresCarryTheBackendMessage) {
  Connection cn = OpenConnection();
  com::Error e = ErrorOf([&] { cn.Execute(u"Select Nope From QC_ArtQcDetail"); });
  EXPECT_EQ(e.number(), com::E_FAIL);
  EXPECT_EQ(e.source(), u"Orlinde SQLite Provider");
  EXPECT_NE(e.description().find(u"Nope"), std::u16string::npos) << Utf8(e.description());

  com::Error two = ErrorOf([&] { cn.Execute(u"Select 1; Delete From QC_ArtQcDetail"); });
  EXPECT_EQ(two.number(), com::E_FAIL);
  EXPECT_NE(two.description().find(u"more than one statement"), std::u16string::npos);
  // A trailing ';' and comment are one statement.
  EXPECT_EQ(cn.Execute(u"Select 7 As N; -- done").Fields(u"N").Value().ToI4(), 7);
}

// Texts written into the statement itself are read as bound ones are, and what follows a
// statement is found after any characters in it.
TEST_F(SqliteTest, TextsInTheStatementTextAreTakenAsBoundOnesAre) {
  Connection cn = OpenConnection();
  const std::vector<std::pair<std::u16string, std::u16string>> cases = {
      {u"\u7269\u54c1", u"\u7269\u54c1"},
      {u"x\U0001F600y", u"x\U0001F600y"},
      {u"O''Brien", u"O'Brien"},
      {std::u16string{u'a', char16_t{0xD800}}, u"a\uFFFD"},
      {std::u16string{char16_t{0xDC00}, u'b', char16_t{0xD83D}, u'c'}, u"\uFFFDb\uFFFDc"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    cn.Execute(u"Insert Into Kinds (I, W) Values (" + Utf16(std::to_string(i)) + u", '" +
                   cases[i].first + u"')",
               nullptr, adExecuteNoRecords);
  }
  Recordset rs = cn.Execute(u"Select W From Kinds Order By I");
  for (const auto& c : cases) {
    ASSERT_FALSE(rs.IsEOF());
    EXPECT_EQ(rs.Fields(u"W").Value().ToText(), c.second);
    rs.MoveNext();
  }
  EXPECT_NE(ErrorOf([&] { cn.Execute(u"Select '\u7269\U0001F600' As N; Delete From Kinds"); })
                .description()
                .find(u"more than one statement"),
            std::u16string::npos);
  EXPECT_EQ(cn.Execute(u"Select '\u7269\U0001F600' As N; -- \u5b8c").Fields(u"N").Value().ToText(),
            u"\u7269\U0001F600");
  EXPECT_EQ(Scalar("SELECT count(*) FROM Kinds"), std::to_string(cases.size()));
}

TEST_F(SqliteTest, MissingOrEscapingDatabasesAreClearErrorsAndCreateNothing) {
  std::filesystem::create_directory(Dir() / "outside");
  Sql("SELECT 1");  // settle the WAL files of the fixture's database
  const std::vector<std::string> before = Listing(DataDir());
  const std::vector<std::string> parentBefore = Listing(Dir());
  const std::vector<std::u16string> catalogs = {u"Missing",      u"",
                                                u"../outside/x", u"..",
                                                u"..\\x",        u"a/b",
                                                u"/etc/passwd",  u".Erp",
                                                u"x\u0001",      std::u16string(u"Erp\0x", 5),
                                                u"Erp/../Erp"};
  for (const std::u16string& catalog : catalogs) {
    SCOPED_TRACE(Utf8(catalog));
    Connection cn = Connection::Create();
    com::Error e = ErrorOf([&] { cn.Open(ConnectionString(catalog)); });
    EXPECT_EQ(e.number(), com::E_FAIL);
    EXPECT_EQ(e.source(), u"Orlinde SQLite Provider");
    EXPECT_FALSE(e.description().empty());
    EXPECT_EQ(cn.State(), adStateClosed);
  }
  EXPECT_EQ(Listing(DataDir()), before);
  EXPECT_EQ(Listing(Dir()), parentBefore);
  EXPECT_TRUE(Listing(Dir() / "outside").empty());

  Connection cn = Connection::Create();
  com::Error missingDir = ErrorOf([&] {
    cn.Open(u"Provider=SQLOLEDB.1;Initial Catalog=Erp;Data Source=" + Utf16(Dir().string()) +
            u"/nowhere");
  });
  EXPECT_NE(missingDir.description().find(u"directory"), std::u16string::npos);
  EXPECT_FALSE(std::filesystem::exists(Dir() / "nowhere"));
}

TEST_F(SqliteTest, ErrorTextsNeverShowThePasswordOrTheConnectionString) {
  ASSERT_EQ(reg::SetString(reg::HKEY_LOCAL_MACHINE, u"Software\\Orlinde\\Providers", u"Broken.1",
                           u"nosuchbackend"),
            reg::ERROR_SUCCESS);
  const std::u16string pw = kPassword;
  const std::u16string dir = Utf16(DataDir().string());
  const std::vector<std::u16string> strings = {
      ConnectionString(u"Missing"),
      ConnectionString(u"../escape"),
      u"Provider=Unknown.9;Password=\"" + pw + u"\";Data Source=" + dir,
      u"Provider=Broken.1;Password=\"" + pw + u"\";Initial Catalog=Erp;Data Source=" + dir,
      u"Password=\"" + pw + u"\";Initial Catalog=Erp;Data Source=" + dir,
      u"Provider=SQLOLEDB.1;Password=\"" + pw + u";Initial Catalog=Erp",  // unterminated
      u"Provider=SQLOLEDB.1;Password=\"" + pw + u"\";Initial Catalog=Erp;Data Source=",
      u"Provider=SQLOLEDB.1;Password=\"" + pw + u"\";Initial Catalog=\"" + pw + u"\";Data Source=" +
          dir,
  };
  // Twice each: the second open of a string takes it as this thread parsed it before.
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (const std::u16string& cs : strings) {
      SCOPED_TRACE(Utf8(cs));
      Connection cn = Connection::Create();
      com::Error e = ErrorOf([&] { cn.Open(cs); });
      EXPECT_NE(e.number(), 0);
      for (const std::u16string& text : {e.description(), e.source()}) {
        EXPECT_EQ(text.find(u"Pw-7f3k"), std::u16string::npos) << Utf8(text);
        EXPECT_EQ(text.find(cs), std::u16string::npos);
      }
    }
  }
  // The password given as an argument is as secret as one in the string.
  Connection cn = Connection::Create();
  com::Error e = ErrorOf([&] { cn.Open(ConnectionString(u"Missing"), u"qc", u"Arg-Secret-9"); });
  EXPECT_EQ(e.description().find(u"Arg-Secret-9"), std::u16string::npos);
}

TEST_F(SqliteTest, UnknownProvidersAreReportedAsNotFound) {
  const std::u16string dir = Utf16(DataDir().string());
  for (std::u16string_view provider : {u"Provider=MSDAORA.1;", u"", u"Provider=;"}) {
    SCOPED_TRACE(Utf8(provider));
    Connection cn = Connection::Create();
    com::Error e = ErrorOf(
        [&] { cn.Open(std::u16string(provider) + u"Initial Catalog=Erp;Data Source=" + dir); });
    EXPECT_EQ(e.number(), adErrProviderNotFound);
    EXPECT_EQ(e.description(), u"Provider cannot be found. It may not be properly installed.");
  }
  // The mapping is read anew: a provider mapped now is found now, in any letter case.
  ASSERT_EQ(reg::SetString(reg::HKEY_LOCAL_MACHINE, u"Software\\Orlinde\\Providers", u"MSDAORA.1",
                           u" SQLite "),
            reg::ERROR_SUCCESS);
  Connection cn = Connection::Create();
  cn.Open(u"Provider=msdaora.1;Initial Catalog=Erp;Data Source=" + dir);
  EXPECT_EQ(cn.State(), adStateOpen);
}

TEST_F(SqliteTest, ClosedAndOpenObjectsRefuseWithAdoNumbers) {
  Connection cn = Connection::Create();
  EXPECT_EQ(ErrorOf([&] { cn.Execute(u"Select 1"); }).number(), adErrObjectClosed);
  EXPECT_EQ(ErrorOf([&] { cn.Close(); }).number(), adErrObjectClosed);
  cn.Open(ConnectionString());
  com::Error open = ErrorOf([&] { cn.Open(ConnectionString()); });
  EXPECT_EQ(open.number(), adErrObjectOpen);
  EXPECT_EQ(open.description(), u"Operation is not allowed when the object is open.");
  EXPECT_EQ(open.source(), u"ADODB.Connection");

  Recordset rs = Recordset::Create();
  com::Error closed = ErrorOf([&] { rs.MoveNext(); });
  EXPECT_EQ(closed.number(), adErrObjectClosed);
  EXPECT_EQ(closed.description(), u"Operation is not allowed when the object is closed.");
  EXPECT_EQ(ErrorOf([&] { (void)rs.IsEOF(); }).number(), adErrObjectClosed);
  EXPECT_EQ(ErrorOf([&] { (void)rs.RecordCount(); }).number(), adErrObjectClosed);
  EXPECT_EQ(ErrorOf([&] { rs.Close(); }).number(), adErrObjectClosed);

  rs.Open(u"Select ArtID From QC_ArtQcDetail", cn);
  EXPECT_EQ(ErrorOf([&] { rs.SetCursorLocation(adUseClient); }).number(), adErrObjectOpen);
  EXPECT_EQ(ErrorOf([&] { rs.Open(u"Select 1", cn); }).number(), adErrObjectOpen);
  // A server-side cursor closes with its connection.
  cn.Close();
  EXPECT_EQ(rs.State(), adStateClosed);
}

}  // namespace
}  // namespace ado::test

namespace ado::test {
namespace {

TEST_F(SqliteTest, RawInterfacesFailWithHresultsAndErrorInfo) {
  Connection cn = OpenConnection();
  Recordset rs = cn.Execute(u"Select SortID From QC_ArtQcDetail");
  com::ClearErrorInfo();
  // No current record: 0x800A0BCD, with ADO's source and text as error info.
  EXPECT_EQ(rs.get()->MoveFirst(), com::HResultFromRuntimeError(adErrNoCurrentRecord));
  com::ErrorRecord info;
  ASSERT_EQ(com::GetErrorInfo(&info), com::S_OK);
  EXPECT_EQ(info.source, u"ADODB.Recordset");
  EXPECT_NE(info.description.find(u"BOF or EOF"), std::u16string::npos);

  // Early-bound only: IDispatch describes nothing and knows no names.
  std::uint32_t count = 7;
  EXPECT_EQ(rs.get()->GetTypeInfoCount(&count), com::S_OK);
  EXPECT_EQ(count, 0u);
  char16_t name[] = u"MoveFirst";
  char16_t* names[] = {name};
  com::DISPID id = 0;
  EXPECT_EQ(cn.get()->GetIDsOfNames(com::GUID_NULL, names, 1, 0, &id), com::DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, com::DISPID_UNKNOWN);

  // Every object answers its own interface and IDispatch.
  com::ComPtr<_Connection> asConnection;
  EXPECT_EQ(rs.get()->QueryInterface(_Connection::iid, asConnection.out()), com::E_NOINTERFACE);
  com::ComPtr<com::IDispatch> dispatch;
  EXPECT_EQ(rs.get()->QueryInterface(com::IDispatch::iid, dispatch.out()), com::S_OK);
  com::ComPtr<_Recordset> back;
  EXPECT_EQ(dispatch->QueryInterface(_Recordset::iid, back.out()), com::S_OK);
  EXPECT_EQ(back.get(), rs.get());
}

TEST_F(SqliteTest, ARecordsetCanOpenItsOwnConnectionFromAString) {
  Sql("INSERT INTO QC_ArtQcDetail (ArtID, SortID) VALUES (1, 'x')");
  Recordset rs = Recordset::Create();
  rs.SetCursorLocation(adUseClient);
  com::Variant source = com::Variant::Text(u"Select SortID From QC_ArtQcDetail");
  com::Variant connection = com::Variant::Text(ConnectionString());
  com::check(
      rs.get()->Open(source.raw(), connection.raw(), adOpenUnspecified, adLockUnspecified, -1));
  EXPECT_EQ(rs.RecordCount(), 1);
  EXPECT_EQ(rs.Fields(u"SortID").Value().ToText(), u"x");
}

// One connection used by several threads at once, through everything that touches it: kept and
// single-use statements, long values read later from another thread or before the next
// statement, and failures, each of which must carry its own statement's error text.
TEST_F(SqliteTest, OneSessionServesManyThreadsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  constexpr std::size_t kPicture = 40000;  // read only when asked for
  std::string sql = "CREATE TABLE Pic (ID INTEGER PRIMARY KEY, Data BLOB);";
  for (int t = 0; t < kThreads; ++t) {
    sql += "INSERT INTO Pic VALUES (" + std::to_string(t) + ", CAST(replace(hex(zeroblob(" +
           std::to_string(kPicture) + ")), '00', char(" + std::to_string(65 + t) + ")) AS BLOB));";
  }
  CreateDatabase("Pics", sql);
  const ado::ConnectionString cs = ado::ConnectionString::Parse(ConnectionString(u"Pics"));
  provider::OpenedSession opened = provider::OpenSession(cs, nullptr);
  const std::shared_ptr<provider::Session> session = opened.session;
  session->Begin();  // long values wait to be read only inside a transaction
  std::atomic<int> deferredSeen{0};
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  std::mutex handing;
  std::vector<std::shared_ptr<provider::LongValue>> handedOver(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto fill = static_cast<std::uint8_t>(65 + t);
      const auto check = [&](const com::Variant& v, const char* where) {
        const std::vector<std::uint8_t> bytes = v.ToBytes();
        if (bytes.size() != kPicture || bytes.front() != fill || bytes.back() != fill) {
          failures[t] += std::string(where) + ": wrong picture; ";
        }
      };
      try {
        std::vector<provider::Param> params(1);
        params[0].type = adInteger;
        params[0].value = com::Variant::I4(t);
        for (int i = 0; i < kRounds; ++i) {
          provider::ExecResult r =
              session->Execute(u"Select ID, Data From Pic Where ID = ?", params);
          if (r.rowset.rows.size() != 1 || r.rowset.rows[0][0].ToI4() != t) {
            failures[t] += "wrong row; ";
            continue;
          }
          if (r.rowset.deferred.empty()) {
            check(r.rowset.rows[0][1], "read at once");
          } else {
            ++deferredSeen;
            // Every other one is read by the next thread, the rest by the session itself
            // before its next statement.
            std::shared_ptr<provider::LongValue> v = r.rowset.deferred[0].value;
            if (i % 2 == 0) {
              std::lock_guard lock(handing);
              handedOver[(t + 1) % kThreads] = v;
            } else {
              session->Execute(u"Select count(*) From Pic", {});
              check(v->Take(), "read later");
            }
          }
          std::shared_ptr<provider::LongValue> mine;
          {
            std::lock_guard lock(handing);
            mine = std::move(handedOver[t]);
          }
          if (mine) {
            const std::vector<std::uint8_t> bytes = mine->Take().ToBytes();
            if (bytes.size() != kPicture) failures[t] += "handed-over picture; ";
          }
          const std::u16string missing =
              u"Missing_" + Utf16(std::to_string(t)) + u"_" + Utf16(std::to_string(i));
          const com::Error e = ErrorOf([&] { session->Execute(u"Select * From " + missing, {}); });
          if (e.description() != u"no such table: " + missing) {
            failures[t] += "error text '" + Utf8(e.description()) + "'; ";
          }
        }
      } catch (const com::Error& e) {
        failures[t] += Utf8(e.description());
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_GT(deferredSeen.load(), 0);
  session->Rollback();
}

}  // namespace
}  // namespace ado::test
