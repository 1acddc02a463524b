/*
 * Turns JSON or CSV text into a TableData and reports malformed input as UsageError, so callers
 * handle one error type for both formats. JSON goes straight to the wire decoder, whose
 * DecodeError is translated. CSV is split here in one forward pass into records of cells; the
 * first record then supplies the field names, and the rest become rows once their width matches.
 */
#include "tools/orlinde/table_input.h"

#include "platform/com/utf.h"
#include "platform/wire/wire.h"
#include "tools/orlinde/errors.h"
#include "tools/orlinde/text.h"

namespace orlinde::cli {
namespace {

std::string_view SkipBom(std::string_view s) {
  if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  return s;
}

void CheckFieldNames(const std::vector<std::u16string>& fields, const std::string& where) {
  try {
    // The wire:: qualifier matters: an unqualified call would find this wrapper again and recurse.
    wire::CheckFieldNames(fields, where);
  } catch (const wire::DecodeError& e) {
    throw UsageError(e.what());
  }
}

}  // namespace

TableData ParseJsonTable(std::string_view json) {
  try {
    return wire::DecodeTable(SkipBom(json));
  } catch (const wire::DecodeError& e) {
    throw UsageError(e.what());
  }
}

TableData ParseCsvTable(std::string_view csv) {
  csv = SkipBom(csv);
  // Checking the whole text first lets the loop split it byte by byte: in valid UTF-8 the
  // separators and quotes never occur inside a multi-byte character, so each field converts
  // cleanly.
  if (!com::IsValidUtf8(csv)) throw UsageError("CSV: the text is not valid UTF-8");

  std::vector<std::vector<Cell>> records;
  std::vector<std::size_t> recordLines;  // the line each record starts on
  std::size_t line = 1;
  std::size_t i = 0;
  const std::size_t n = csv.size();
  auto where = [&](std::size_t at) { return "CSV line " + std::to_string(at); };

  while (i < n) {
    std::vector<Cell> record;
    std::size_t startLine = line;
    bool endOfRecord = false;
    // Each pass reads one field. A comma always leads to another pass, even at the end of the
    // input, so "a," gives two cells, "a" and Null.
    while (!endOfRecord) {
      std::string field;
      bool quoted = false;
      if (i < n && csv[i] == '"') {
        quoted = true;
        ++i;
        for (;;) {
          if (i >= n) throw UsageError(where(startLine) + ": a quoted field is not closed");
          char c = csv[i++];
          if (c == '"') {
            if (i < n && csv[i] == '"') {
              field.push_back('"');
              ++i;
              continue;
            }
            break;
          }
          // Line breaks inside quotes count too, so later messages still give the right line.
          if (c == '\n') ++line;
          field.push_back(c);
        }
        if (i < n && csv[i] != ',' && csv[i] != '\r' && csv[i] != '\n') {
          throw UsageError(where(line) + ": unexpected text after a closing quote");
        }
      } else {
        while (i < n && csv[i] != ',' && csv[i] != '\r' && csv[i] != '\n') {
          if (csv[i] == '"') {
            throw UsageError(where(line) +
                             ": a quote inside an unquoted field (enclose the field "
                             "in quotes and double the quote)");
          }
          field.push_back(csv[i++]);
        }
      }
      if (quoted || !field.empty()) {
        record.emplace_back(com::Utf8ToUtf16(field));
      } else {
        record.emplace_back(std::nullopt);
      }
      if (i >= n) {
        endOfRecord = true;
      } else if (csv[i] == ',') {
        ++i;
      } else {  // CR LF, LF, or a lone CR
        if (csv[i] == '\r' && i + 1 < n && csv[i + 1] == '\n') ++i;
        ++i;
        ++line;
        endOfRecord = true;
      }
    }
    records.push_back(std::move(record));
    recordLines.push_back(startLine);
  }

  // Blank lines at the end are layout, not records of one Null field.
  while (records.size() > 1 && records.back().size() == 1 && !records.back().front()) {
    // Both lists shrink together, so recordLines[r] keeps describing records[r].
    records.pop_back();
    recordLines.pop_back();
  }
  if (records.empty()) throw UsageError("CSV: no header line with the field names");
  TableData table;
  for (auto& cell : records.front()) table.fields.push_back(cell.value_or(u""));
  CheckFieldNames(table.fields, "CSV header");
  for (std::size_t r = 1; r < records.size(); ++r) {
    // A blank line between records is one Null cell: it fails here under a three-column header but
    // passes as a Null row under a one-column header.
    if (records[r].size() != table.fields.size()) {
      throw UsageError(where(recordLines[r]) + ": " + std::to_string(records[r].size()) +
                       " fields, the header has " + std::to_string(table.fields.size()));
    }
    table.rows.push_back(std::move(records[r]));
  }
  return table;
}

}  // namespace orlinde::cli
