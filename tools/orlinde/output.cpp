/*
 * Turns the result of a call into aligned text for a reader. FormatOutcome prints a labelled entry
 * per value and asks FormatValue for its text; a recordset goes on to FormatTable, whose cells
 * come back to FormatValue unless they hold text or a nested recordset. The indent derived from
 * the longest label travels down this chain, so that continuation lines and table rows sit under
 * the value column. Nothing is kept between calls.
 */
#include "tools/orlinde/output.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "platform/com/utf.h"
#include "tools/orlinde/text.h"

namespace orlinde::cli {
namespace {

std::string Utf8(std::u16string_view s) {
  return com::Utf16ToUtf8(s);
}

std::string RealText(double d) {
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double, so
  // 0.1 stays "0.1".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

std::string BoolText(std::int64_t stored) {
  // COM stores True as -1, so another non-zero value is shown with its number: 1 gives "True (1)".
  if (stored == -1) return "True";
  if (stored == 0) return "False";
  return "True (" + std::to_string(stored) + ")";
}

std::string BytesText(std::size_t n) {
  return "<" + std::to_string(n) + (n == 1 ? " byte>" : " bytes>");
}

std::string CountText(const Table& t) {
  std::size_t n = t.rows.size();
  std::string s = "recordset, " + std::to_string(n) + (n == 1 ? " record" : " records");
  // A provider may report -1 when it does not know its count; three rows read then give
  // "recordset, 3 records (RecordCount -1)".
  if (t.recordCount != static_cast<std::int64_t>(n)) {
    s += " (RecordCount " + std::to_string(t.recordCount) + ")";
  }
  return s;
}

// One line of a table cell.
std::string CellText(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Text:
      return Utf8(EscapeControls(v.text));
    case Value::Kind::Recordset:
      // A nested table spans several lines and would break the row, so a placeholder stands in and
      // the recursion ends here.
      return "<recordset>";
    default:
      return FormatValue(v, "");
  }
}

bool RightAligned(const Value& v) {
  return v.kind == Value::Kind::Integer || v.kind == Value::Kind::Real;
}

void Pad(std::string& line, int columns) {
  line.append(static_cast<std::size_t>(std::max(columns, 0)), ' ');
}

void TrimRight(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

}  // namespace

std::string HexHresult(std::int32_t hr) {
  char buf[16];
  // The cast prints a negative code as its 32-bit pattern: -2147352567 becomes 0x80020009.
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

std::string FormatTable(const Table& table, std::string_view indent) {
  const std::size_t columns = table.fields.size();
  std::vector<std::vector<std::string>> cells;
  std::vector<int> width(columns, 1);
  for (std::size_t c = 0; c < columns; ++c) {
    width[c] = std::max(width[c], DisplayWidth(table.fields[c]));
  }
  for (const auto& row : table.rows) {
    auto& texts = cells.emplace_back();
    for (std::size_t c = 0; c < columns; ++c) {
      // A row shorter than the header is filled up with empty cells; values beyond the last field
      // are left out.
      texts.push_back(c < row.size() ? CellText(row[c]) : std::string());
      width[c] = std::max(width[c], DisplayWidth(texts.back()));
    }
  }
  std::string out;
  auto emit = [&](auto cellOf) {
    std::string line(indent);
    for (std::size_t c = 0; c < columns; ++c) {
      auto [text, right] = cellOf(c);
      // Padding counts display columns, not bytes, because UTF-8 text can take more bytes than
      // columns. In a column 5 wide, the number 42 gets three spaces before it.
      int pad = width[c] - DisplayWidth(text);
      if (right) Pad(line, pad);
      line += text;
      if (!right) Pad(line, pad);
      if (c + 1 < columns) line += "  ";
    }
    TrimRight(line);
    out += line;
    out += '\n';
  };
  emit([&](std::size_t c) { return std::pair(Utf8(table.fields[c]), false); });
  emit([&](std::size_t c) {
    return std::pair(std::string(static_cast<std::size_t>(width[c]), '-'), false);
  });
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    emit([&](std::size_t c) {
      // The row itself may be shorter than its padded copy in `cells`, hence the size test before
      // its value is looked at.
      bool right = c < table.rows[r].size() && RightAligned(table.rows[r][c]);
      return std::pair(cells[r][c], right);
    });
  }
  return out;
}

std::string FormatValue(const Value& v, std::string_view indent) {
  switch (v.kind) {
    case Value::Kind::Empty:
      return "Empty";
    case Value::Kind::Null:
      return "Null";
    case Value::Kind::Bool:
      return BoolText(v.integer);
    case Value::Kind::Integer:
      return std::to_string(v.integer);
    case Value::Kind::Real:
      return RealText(v.real);
    case Value::Kind::Text: {
      std::string s = "\"";
      auto lines = SplitLines(v.text);
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
          s += '\n';
          s += indent;
          // One space more than the indent puts the continuation under the first character after
          // the opening quote.
          s += ' ';
        }
        s += Utf8(EscapeControls(lines[i]));
      }
      return s + "\"";
    }
    case Value::Kind::Bytes:
      return BytesText(v.bytes.size());
    case Value::Kind::Recordset: {
      std::string s = CountText(*v.table) + "\n" + FormatTable(*v.table, indent);
      // FormatTable emits at least a header and a rule, so there is a line break to remove;
      // FormatOutcome adds its own.
      s.pop_back();  // the table's last line break
      return s;
    }
    case Value::Kind::NoObject:
      return "Nothing";
    case Value::Kind::Object:
      return "<object>";
    case Value::Kind::ErrorCode:
      return "Error " + HexHresult(static_cast<std::int32_t>(v.integer));
  }
  return "?";
}

std::string FormatOutcome(const CallOutcome& outcome) {
  std::vector<std::pair<std::string, std::string>> lines;  // name, value (may span lines)
  std::size_t nameWidth = 6;                               // "return"
  // Names are measured in UTF-8 bytes, as the padding in `line` does; that keeps its subtraction
  // from going below zero.
  for (const auto& [name, value] : outcome.out) nameWidth = std::max(nameWidth, Utf8(name).size());
  if (outcome.error) nameWidth = std::max<std::size_t>(nameWidth, 11);  // "description"
  const std::string indent(nameWidth + 2, ' ');

  std::string out;
  auto line = [&](std::string_view name, const std::string& value) {
    std::string l(name);
    l.append(nameWidth + 2 - name.size(), ' ');
    l += value;
    out += l;
    out += '\n';
  };
  // Both this test and the next can hold: a method that ran and failed shows its values first and
  // the error after them.
  if (outcome.invoked) {
    line("return", FormatValue(outcome.result, indent));
    for (const auto& [name, value] : outcome.out) line(Utf8(name), FormatValue(value, indent));
  }
  if (outcome.error) {
    line("hresult", HexHresult(outcome.hresult) + " (" + std::to_string(outcome.hresult) + ")");
    line("number", std::to_string(outcome.error->number));
    line("source", FormatValue(Value::Text(outcome.error->source), indent));
    line("description", FormatValue(Value::Text(outcome.error->description), indent));
  }
  return out;
}

}  // namespace orlinde::cli
