// Small text helpers every layer needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// The decimal digits of n, with a leading '-' when negative ("-2147221504").
std::u16string Decimal(std::int64_t n);

// s without its leading and trailing blanks: spaces, tabs, carriage returns and line feeds.
std::u16string_view Trim(std::u16string_view s);

}  // namespace base
