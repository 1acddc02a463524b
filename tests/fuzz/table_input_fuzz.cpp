// The orlinde command's JSON and CSV recordset input: any bytes give a table or a usage
// error, and every table has non-empty, distinct field names and rows of the header's width.
#include <string_view>

#include "tests/fuzz/fuzz_target.h"
#include "tools/orlinde/errors.h"
#include "tools/orlinde/table_input.h"

namespace {

void CheckTable(const orlinde::cli::TableData& t) {
  for (std::size_t i = 0; i < t.fields.size(); ++i) {
    FUZZ_CHECK(!t.fields[i].empty());
    for (std::size_t j = i + 1; j < t.fields.size(); ++j) {
      bool same = t.fields[i].size() == t.fields[j].size();
      for (std::size_t k = 0; same && k < t.fields[i].size(); ++k) {
        auto lower = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; };
        same = lower(t.fields[i][k]) == lower(t.fields[j][k]);
      }
      FUZZ_CHECK(!same);
    }
  }
  for (const auto& row : t.rows) FUZZ_CHECK(row.size() == t.fields.size());
}

}  // namespace

ORLINDE_FUZZ_TARGET(table_input) {
  if (size == 0) return;
  // The first byte chooses the format, so one corpus serves both.
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    CheckTable(data[0] & 1 ? orlinde::cli::ParseCsvTable(text)
                           : orlinde::cli::ParseJsonTable(text));
  } catch (const orlinde::cli::UsageError& e) {
    FUZZ_CHECK(e.what()[0] != '\0');
  }
}
