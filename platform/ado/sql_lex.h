// The pieces of SQL text scanning every backend's statement lexer shares: blanks, digits, and
// where a string literal or quoted identifier ends.
#pragma once

#include <cstddef>
#include <string_view>

namespace ado::sql_lex {

inline bool IsDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}
inline bool IsSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f' || c == u'\v';
}

// Past the closing `close` of a literal or quoted name whose text begins at i. A doubled
// `close` stands for itself; with `backslash` (E'' strings) a backslash escapes the next
// character. Unterminated, the rest of the text belongs to it.
inline std::size_t SkipQuoted(std::u16string_view s, std::size_t i, char16_t close,
                              bool backslash = false) {
  while (i < s.size()) {
    if (backslash && s[i] == u'\\') {
      i += 2;
      continue;
    }
    if (s[i] == close) {
      if (i + 1 < s.size() && s[i + 1] == close) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return s.size();
}

}  // namespace ado::sql_lex
