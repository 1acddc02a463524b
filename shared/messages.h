// The pieces of Showmsg, for tests that bring their own string table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "resources/strings.h"

namespace orlinde {

// Showmsg over any table: "T" selects ID + 10000, the text is upper-cased and every "%S"
// becomes `replacement`. Empty, with an event-log report, on a fault.
std::u16string ShowmsgFrom(const resources::StringTable& table, std::int32_t id,
                           std::u16string_view lang, std::u16string_view replacement);

// Upper case as the message texts need it: the letters of Latin, Greek and Cyrillic and the
// full-width Latin letters; everything else is left as it is.
std::u16string UpperCase(std::u16string_view text);

}  // namespace orlinde
