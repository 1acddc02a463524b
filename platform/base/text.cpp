/*
 * Formats integers and trims blanks; Trim returns a view into the caller's text, which must
 * outlive it.
 */
#include "platform/base/text.h"

#include <charconv>

namespace base {

std::u16string Decimal(std::int64_t n) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars has room for any n.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  return std::u16string(digits, end);
}

std::u16string_view Trim(std::u16string_view s) {
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace base
