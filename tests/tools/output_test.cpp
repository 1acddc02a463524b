/*
 * Pins down the exact text in which call results are shown, both as JSON from the wire encoder and
 * as aligned plain text for a terminal. Each test builds values, tables or call outcomes in memory
 * and compares the rendered string, so spacing, member order and line breaks are part of what is
 * checked. One sample recordset, with wide characters, a null and an embedded line break, feeds
 * the JSON, table and outcome tests, so changing it shifts expectations in all three.
 */
#include "tools/orlinde/output.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/wire/wire.h"
#include "tools/orlinde/text.h"

namespace orlinde::cli {
namespace {

std::shared_ptr<Table> Items() {
  auto t = std::make_shared<Table>();
  t->fields = {u"SortID", u"SortName", u"Memo"};
  t->rows = {{Value::Text(u"1"), Value::Text(u"外观检验"), Value::Null()},
             {Value::Text(u"10"), Value::Text(u"Size"), Value::Text(u"a\r\nb")}};
  // Set by hand next to the rows; the expected "record_count":2 and "2 records" both rely on it.
  t->recordCount = 2;
  return t;
}

TEST(Json, GivesEachKindItsShape) {
  struct Case {
    Value value;
    const char* json;
  } cases[] = {
      {Value::Empty(), R"({"empty":true})"},
      {Value::Null(), "null"},
      {Value::NoObject(), "null"},
      {Value::Bool(-1), "true"},
      {Value::Bool(0), "false"},
      {Value::Bool(1), "true"},
      {Value::Integer(-2147221499), "-2147221499"},
      {Value::Real(2.5), "2.5"},
      {Value::Text(u"非法物品标识！"), "\"非法物品标识！\""},
      {Value::Text(u"a\r\nb"), R"("a\r\nb")"},
      {Value::Bytes({0x89, 'P', 'N', 'G'}), R"({"bytes_base64":"iVBORw=="})"},
      {Value::Bytes({}), R"({"bytes_base64":""})"},
      {Value::Recordset(Items()),
       R"({"fields":["SortID","SortName","Memo"],"rows":[["1","外观检验",null],)"
       R"(["10","Size","a\r\nb"]],"record_count":2})"},
  };
  // Null and NoObject both become null, while Empty gets an object of its own, and any nonzero
  // Bool tried here, -1 or 1, becomes true.
  for (const auto& c : cases) EXPECT_EQ(wire::EncodeValue(c.value), c.json);
}

TEST(Json, OutcomeHasHresultReturnOutAndErrorOnFailure) {
  CallOutcome ok;
  ok.result = Value::Bool(-1);
  ok.out = {{u"vblnRead", Value::Bool(-1)}, {u"vstrErr", Value::Text(u"")}};
  EXPECT_EQ(wire::EncodeOutcome(ok),
            R"({"hresult":0,"return":true,"out":{"vblnRead":true,"vstrErr":""}})");

  CallOutcome failed;
  failed.hresult = -2147164156;
  failed.result = Value::NoObject();
  failed.out = {{u"vstrErr", Value::Text(u"")}};
  failed.error = ErrorDetail{-2147164156, u"Orlinde", u"no context"};
  EXPECT_EQ(wire::EncodeOutcome(failed),
            R"({"hresult":-2147164156,"return":null,"out":{"vstrErr":""},)"
            R"("error":{"number":-2147164156,"source":"Orlinde","description":"no context"}})");
}

// The display column at which each field starts, per line.
std::vector<int> ColumnStarts(const std::string& line, const std::vector<std::string>& cells) {
  std::vector<int> starts;
  std::size_t from = 0;
  for (const auto& cell : cells) {
    std::size_t at = line.find(cell, from);
    // An empty result can't equal the three header columns, so a missing cell fails the
    // comparison.
    if (at == std::string::npos) return {};
    // Converts a byte offset to display columns: before "Null" in the first row lie 24 bytes, but
    // the four wide characters take 12 bytes and 8 columns, giving 20.
    starts.push_back(DisplayWidth(std::string_view(line).substr(0, at)));
    from = at + cell.size();
  }
  return starts;
}

TEST(Table, AlignsColumnsCountingWideCharactersTwice) {
  std::string text = FormatTable(*Items(), "  ");
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u) << text;
  auto header = ColumnStarts(lines[0], {"SortID", "SortName", "Memo"});
  // Indent 2, then 2 + 6 + 2 = 10, then 10 + 8 + 2 = 20.
  EXPECT_EQ(header, (std::vector<int>{2, 10, 20})) << text;
  EXPECT_EQ(ColumnStarts(lines[2], {"1", "外观检验", "Null"}), header) << text;
  EXPECT_EQ(ColumnStarts(lines[3], {"10", "Size", "a\\r\\nb"}), header) << text;
  EXPECT_EQ(lines[1], "  ------  --------  ------");
  for (const auto& l : lines) EXPECT_NE(l.back(), ' ');
}

TEST(Table, RightAlignsNumbersAndShowsFieldsOfAnEmptyRecordset) {
  Table t;
  t.fields = {u"ID", u"ArtCode"};
  t.rows = {{Value::Integer(7), Value::Text(u"A")}, {Value::Integer(1001), Value::Text(u"B")}};
  t.recordCount = 2;
  // The ID column is as wide as 1001, so 7 gets three spaces before it while the header stays
  // left-aligned.
  EXPECT_EQ(FormatTable(t, ""), "ID    ArtCode\n----  -------\n   7  A\n1001  B\n");
  Table empty;
  empty.fields = {u"AQL"};
  EXPECT_EQ(FormatTable(empty, ""), "AQL\n---\n");
}

TEST(Outcome, ListsReturnAndOutParametersAndTheErrorOfAFailedCall) {
  CallOutcome o;
  o.result = Value::Bool(0);
  // Parentheses give three zero bytes; braces would give a single byte of value 3.
  o.out = {{u"vvarImage", Value::Bytes(std::vector<std::uint8_t>(3))},
           {u"vstrErr", Value::Text(u"明细项3发生错误:\r\n检查项目名称不能为空！")}};
  // The longest label has 9 characters, so values start at column 11, and the continued line is
  // indented 12 to sit just inside the opening quote.
  EXPECT_EQ(FormatOutcome(o),
            "return     False\n"
            "vvarImage  <3 bytes>\n"
            "vstrErr    \"明细项3发生错误:\n"
            "            检查项目名称不能为空！\"\n");

  CallOutcome failed;
  failed.hresult = -2147164156;
  failed.result = Value::NoObject();
  failed.error = ErrorDetail{-2147164156, u"Orlinde", u"no object context"};
  EXPECT_EQ(FormatOutcome(failed),
            "return       Nothing\n"
            "hresult      0x8004E004 (-2147164156)\n"
            "number       -2147164156\n"
            "source       \"Orlinde\"\n"
            "description  \"no object context\"\n");
}

TEST(Outcome, OfAClassThatCouldNotBeCreatedShowsOnlyTheError) {
  CallOutcome o;
  // Drops the return line from the text form only; the JSON still carries a null return.
  o.invoked = false;
  o.hresult = -2147221005;
  o.result = Value::NoObject();
  o.error = ErrorDetail{-2147221005, u"", u"not registered"};
  EXPECT_EQ(FormatOutcome(o),
            "hresult      0x800401F3 (-2147221005)\n"
            "number       -2147221005\n"
            "source       \"\"\n"
            "description  \"not registered\"\n");
  EXPECT_NE(wire::EncodeOutcome(o).find(R"("return":null)"), std::string::npos);
}

TEST(Outcome, ShowsARecordsetUnderItsCount) {
  CallOutcome o;
  o.result = Value::Recordset(Items());
  std::string text = FormatOutcome(o);
  EXPECT_EQ(text.substr(0, text.find('\n')), "return  recordset, 2 records");
  // The table's indent of 8 is the width of "return" plus the two-space gap.
  EXPECT_NE(text.find("\n        SortID  SortName"), std::string::npos) << text;
}

}  // namespace
}  // namespace orlinde::cli
