// The dialect translator: any statement text comes back (rewritten or byte for byte), never
// crashes, and a single-table shape points inside the statement.
#include <string>
#include <string_view>

#include "platform/ado/dialect.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

// Mostly ASCII, so that keywords and quotes turn up often; a 0xFF byte starts a wide unit.
std::u16string Text(const std::uint8_t* data, std::size_t size) {
  std::u16string s;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF && i + 2 < size) {
      s.push_back(static_cast<char16_t>(data[i + 1] | (data[i + 2] << 8)));
      i += 2;
    } else {
      s.push_back(data[i]);
    }
  }
  return s;
}

bool MentionsTop(std::u16string_view s) {
  for (std::size_t i = 0; i + 3 <= s.size(); ++i) {
    auto lower = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; };
    if (lower(s[i]) == u't' && lower(s[i + 1]) == u'o' && lower(s[i + 2]) == u'p') return true;
  }
  return false;
}

}  // namespace

ORLINDE_FUZZ_TARGET(dialect) {
  const std::u16string sql = Text(data, size);
  const std::u16string out = ado::dialect::TranslateTop(sql);
  if (!MentionsTop(sql)) FUZZ_CHECK(out == sql);
  // A rewrite only moves the count: it never grows the text by more than " LIMIT ".
  FUZZ_CHECK(out.size() <= sql.size() + 7);

  if (auto shape = ado::dialect::ParseSingleTableSelect(sql)) {
    FUZZ_CHECK(shape->selectListAt < sql.size());
    FUZZ_CHECK(!shape->table.empty());
    FUZZ_CHECK(!shape->qualifier.empty());
  }
  const std::u16string quoted = ado::dialect::QuoteIdentifier(sql);
  FUZZ_CHECK(quoted.size() >= sql.size() + 2);
  FUZZ_CHECK(quoted.front() == u'"' && quoted.back() == u'"');
}
