#include "tools/orlinde/table_input.h"

#include <nlohmann/json.hpp>

#include "platform/com/utf.h"
#include "tools/orlinde/errors.h"
#include "tools/orlinde/text.h"

namespace orlinde::cli {
namespace {

std::string_view SkipBom(std::string_view s) {
  if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  return s;
}

void CheckFieldNames(const std::vector<std::u16string>& fields, const std::string& where) {
  if (fields.empty()) throw UsageError(where + ": no fields");
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].empty()) {
      throw UsageError(where + ": field " + std::to_string(i + 1) + " has no name");
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (com::EqualsAsciiNoCase(fields[i], fields[j])) {
        throw UsageError(where + ": field \"" + com::Utf16ToUtf8(fields[i]) + "\" is named twice");
      }
    }
  }
}

Cell JsonCell(const nlohmann::json& v, std::size_t row, std::size_t column) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return std::nullopt;
    case nlohmann::json::value_t::string:
      return com::Utf8ToUtf16(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? std::u16string(u"True") : std::u16string(u"False");
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return com::Utf8ToUtf16(v.dump());
    default:
      throw UsageError("row " + std::to_string(row + 1) + ", field " + std::to_string(column + 1) +
                       ": a cell is a string, a number, true, false or null");
  }
}

}  // namespace

TableData ParseJsonTable(std::string_view json) {
  json = SkipBom(json);
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json.begin(), json.end());
  } catch (const nlohmann::json::exception& e) {  // also a number out of range
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the tag.
    std::string what = e.what();
    if (auto pos = what.find("] "); pos != std::string::npos) what.erase(0, pos + 2);
    throw UsageError("invalid JSON: " + what);
  }
  if (!doc.is_object()) throw UsageError("JSON recordset: expected an object with fields and rows");
  for (const auto& [key, value] : doc.items()) {
    if (key != "fields" && key != "rows" && key != "record_count") {
      throw UsageError("JSON recordset: unknown member \"" + key +
                       "\" (expected fields, rows and optionally record_count)");
    }
  }
  auto fields = doc.find("fields");
  auto rows = doc.find("rows");
  if (fields == doc.end() || !fields->is_array()) {
    throw UsageError("JSON recordset: \"fields\" must be an array of field names");
  }
  if (rows == doc.end() || !rows->is_array()) {
    throw UsageError("JSON recordset: \"rows\" must be an array of rows");
  }
  TableData table;
  for (const auto& name : *fields) {
    if (!name.is_string()) throw UsageError("JSON recordset: a field name must be a string");
    table.fields.push_back(com::Utf8ToUtf16(name.get_ref<const std::string&>()));
  }
  CheckFieldNames(table.fields, "JSON recordset");
  for (std::size_t r = 0; r < rows->size(); ++r) {
    const auto& row = (*rows)[r];
    if (!row.is_array() || row.size() != table.fields.size()) {
      throw UsageError("JSON recordset: row " + std::to_string(r + 1) + " must be an array of " +
                       std::to_string(table.fields.size()) + " cells");
    }
    std::vector<Cell> cells;
    cells.reserve(row.size());
    for (std::size_t c = 0; c < row.size(); ++c) cells.push_back(JsonCell(row[c], r, c));
    table.rows.push_back(std::move(cells));
  }
  return table;
}

TableData ParseCsvTable(std::string_view csv) {
  csv = SkipBom(csv);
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
    records.pop_back();
    recordLines.pop_back();
  }
  if (records.empty()) throw UsageError("CSV: no header line with the field names");
  TableData table;
  for (auto& cell : records.front()) table.fields.push_back(cell.value_or(u""));
  CheckFieldNames(table.fields, "CSV header");
  for (std::size_t r = 1; r < records.size(); ++r) {
    if (records[r].size() != table.fields.size()) {
      throw UsageError(where(recordLines[r]) + ": " + std::to_string(records[r].size()) +
                       " fields, the header has " + std::to_string(table.fields.size()));
    }
    table.rows.push_back(std::move(records[r]));
  }
  return table;
}

}  // namespace orlinde::cli
