/*
 * Checks how JSON and CSV text is parsed into a table of field names and rows, where a cell holds
 * UTF-16 text or std::nullopt for Null. Accepted input is compared cell by cell, while refused
 * input must throw UsageError with a message containing a given fragment, so rewording a parser
 * message can break these tests. One test also carries a very wide table on through wire::ToTable
 * and wire::BuildRecordset, to show that the recordset keeps the field count and names.
 */
#include "tools/orlinde/table_input.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/ado/ado.h"
#include "platform/com/utf.h"
#include "platform/wire/com_values.h"
#include "platform/wire/wire.h"
#include "testing/scratch.h"
#include "tools/orlinde/errors.h"

namespace orlinde::cli {
namespace {

using Row = std::vector<Cell>;
using Names = std::vector<std::u16string>;

using test::Utf16;

// Cells that aren't strings become text: 2 gives "2", 1.5 gives "1.5" and true gives "True" with a
// capital. JSON null becomes std::nullopt, which stays distinct from the empty string in the third
// row.
TEST(JsonTable, ReadsFieldsRowsAndEveryKindOfCell) {
  auto t = ParseJsonTable(R"({"fields": ["SortID", "SortName", "QcABC", "Memo"],
      "rows": [["1", "外观", "A", null], [2, "尺寸", "B", true], ["3", "", "C", 1.5]],
      "record_count": 3})");
  EXPECT_EQ(t.fields, (Names{u"SortID", u"SortName", u"QcABC", u"Memo"}));
  // ASSERT rather than EXPECT, since the lines below index the rows and must not run if there are
  // fewer than three.
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(t.rows[0], (Row{u"1", u"外观", u"A", std::nullopt}));
  EXPECT_EQ(t.rows[1], (Row{u"2", u"尺寸", u"B", u"True"}));
  EXPECT_EQ(t.rows[2], (Row{u"3", u"", u"C", u"1.5"}));
}

// An empty "rows" array is valid, whereas an empty "fields" array is refused in the next test.
TEST(JsonTable, AcceptsNoRowsAndAByteOrderMark) {
  auto t = ParseJsonTable("\xEF\xBB\xBF{\"fields\": [\"A\"], \"rows\": []}");
  EXPECT_EQ(t.fields, Names{u"A"});
  EXPECT_TRUE(t.rows.empty());
}

TEST(JsonTable, RefusesMalformedInputWithAReason) {
  struct Case {
    const char* json;
    // A fragment to find in the message, not the whole text. Rows and fields are counted from 1 in
    // messages.
    const char* reason;
  } cases[] = {
      {"", "invalid JSON"},
      {"{\"fields\": [\"A\"], \"rows\": [[\"x\"]]", "invalid JSON"},
      {"[]", "expected an object"},
      {"{\"rows\": []}", "\"fields\" must be an array"},
      {"{\"fields\": [\"A\"]}", "\"rows\" must be an array"},
      {"{\"fields\": [], \"rows\": []}", "no fields"},
      {"{\"fields\": [1], \"rows\": []}", "field name must be a string"},
      {"{\"fields\": [\"\"], \"rows\": []}", "has no name"},
      {"{\"fields\": [\"A\", \"a\"], \"rows\": []}", "named twice"},
      {"{\"fields\": [\"A\"], \"rows\": [[\"x\", \"y\"]]}", "row 1 must be an array of 1"},
      {"{\"fields\": [\"A\"], \"rows\": [\"x\"]}", "row 1 must be an array"},
      {"{\"fields\": [\"A\"], \"rows\": [[[1]]]}", "row 1, field 1"},
      {"{\"fields\": [\"A\"], \"rows\": [[{}]]}", "row 1, field 1"},
      {"{\"fields\": [\"A\"], \"row\": []}", "unknown member \"row\""},
      {"{\"fields\": [\"\xC3\"], \"rows\": []}", "invalid JSON"},
      {"{\"fields\": [\"A\"], \"rows\": [[1e999]]}", "invalid JSON"},  // out of range
  };
  for (const auto& c : cases) {
    try {
      ParseJsonTable(c.json);
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const UsageError& e) {
      // Another exception type isn't caught here and fails the test, so every refusal has to
      // arrive as UsageError.
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
          << c.json << " -> " << e.what();
    }
  }
}

// A recordset as wide as a hostile file can make it: names told apart by a set, not by
// comparing each with every earlier one (which took minutes at this width).
TEST(JsonTable, ManyFieldNamesBecomeARecordsetAndADuplicateAmongThemIsFound) {
  constexpr int kFields = 300000;
  std::string json = "{\"fields\":[";
  for (int i = 0; i < kFields; ++i) json += (i ? ",\"F" : "\"F") + std::to_string(i) + "\"";
  json += "],\"rows\":[[\"x\"";  // one row: the first cell given, the others Null
  // Starts at 1 because the first cell is already written; the row needs exactly one cell per
  // field or the parser refuses it.
  for (int i = 1; i < kFields; ++i) json += ",null";
  json += "]]}";

  auto t = ParseJsonTable(json);
  ASSERT_EQ(t.fields.size(), static_cast<std::size_t>(kFields));
  ado::Recordset rs = wire::BuildRecordset(*wire::ToTable(t));
  EXPECT_EQ(rs.FieldCount(), kFields);
  EXPECT_EQ(rs.Fields(kFields - 1).Name(), u"F" + Utf16(std::to_string(kFields - 1)));

  std::string twice = json;
  // Both strings are 9 characters long, the shorter name being padded with spaces that JSON
  // ignores between tokens. The lowercase f17 collides with F17 only if case is disregarded.
  twice.replace(twice.find("\"F299999\""), 9, "\"f17\"    ");
  try {
    ParseJsonTable(twice);
    ADD_FAILURE() << "a duplicate name was accepted";
  } catch (const UsageError& e) {
    EXPECT_NE(std::string(e.what()).find("\"f17\" is named twice"), std::string::npos) << e.what();
  }
  // The recordset refuses the duplicate by itself too, without regard to case.
  ado::Recordset direct = ado::Recordset::Create();
  for (int i = 0; i < kFields; ++i) {
    direct.AppendField(u"F" + Utf16(std::to_string(i)), ado::adVarWChar, 10, 0);
  }
  // F123456 was appended by the loop, so this differs from it in case alone. The recordset reports
  // it as com::Error, not UsageError.
  EXPECT_THROW(direct.AppendField(u"f123456", ado::adVarWChar, 10, 0), com::Error);
}

// An unquoted empty field is Null, but a quoted one ("") is an empty string. Inside quotes, commas
// and line breaks are kept as they stand and a doubled quote yields one; records may end in CRLF
// or LF within the same input.
TEST(CsvTable, ReadsQuotingLineEndsAndNulls) {
  auto t = ParseCsvTable(
      "SortID,SortName,Standard,Memo\r\n"
      "1,外观,\"无划痕, 无毛刺\",\r\n"
      "2,\"尺寸 \"\"A\"\"\",\"第一行\r\n第二行\",\"\"\n"
      "10,,x,y\n");
  EXPECT_EQ(t.fields, (Names{u"SortID", u"SortName", u"Standard", u"Memo"}));
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(t.rows[0], (Row{u"1", u"外观", u"无划痕, 无毛刺", std::nullopt}));
  EXPECT_EQ(t.rows[1], (Row{u"2", u"尺寸 \"A\"", u"第一行\r\n第二行", u""}));
  EXPECT_EQ(t.rows[2], (Row{u"10", std::nullopt, u"x", u"y"}));
}

TEST(CsvTable, HeaderOnlyBomAndTrailingBlankLines) {
  struct Case {
    // The byte order mark below is a literal of its own because a hex escape takes in every hex
    // digit that follows, so an adjoining A would become part of it.
    const char* csv;
    std::size_t rows;
  } cases[] = {
      {"A,B", 0},
      {"A,B\n", 0},
      {"\xEF\xBB\xBF"
       "A,B\r\n1,2",
       1},
      {"A,B\n1,2\n\n\n", 1},
      {"A\n\"\"\n", 1},  // a quoted empty field is a row, not a blank line
  };
  for (const auto& c : cases) {
    auto t = ParseCsvTable(c.csv);
    // Also shows that the byte order mark is dropped and not left at the front of the first name.
    EXPECT_EQ(t.fields.front(), u"A") << c.csv;
    EXPECT_EQ(t.rows.size(), c.rows) << c.csv;
  }
}

TEST(CsvTable, RefusesMalformedInputNamingTheLine) {
  struct Case {
    const char* csv;
    const char* reason;
  } cases[] = {
      {"", "no header"},
      {"A,B\n1,\"open\n", "line 2: a quoted field is not closed"},
      {"A,B\n\"x\"y,2\n", "line 2: unexpected text after a closing quote"},
      {"A,B\n1,2\nx\"y,3\n", "line 3: a quote inside an unquoted field"},
      {"A,B\n1,2,3\n", "line 2: 3 fields, the header has 2"},
      {"A,B\n\"multi\nline\",2\n1\n", "line 4: 1 fields"},
      {"A,a\n", "named twice"},
      {"A,,C\n", "field 2 has no name"},
      {"A\n\xFF\n", "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    try {
      ParseCsvTable(c.csv);
      ADD_FAILURE() << "accepted: " << c.csv;
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
          << c.csv << " -> " << e.what();
    }
  }
}

}  // namespace
}  // namespace orlinde::cli
