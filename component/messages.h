// The user's language and the refusal texts in it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/bstr.h"
#include "resources/strings.h"

namespace orlinde {

// Asks Felvaro.SM_User for the current user's language code. True when it answered; on False
// `err` holds the session component's text or a LogError text ("...-Share_Bus.GetUserLang").
// Votes on the calling method's context: SetComplete on True, SetAbort otherwise.
bool GetUserLang(std::u16string& lang, std::u16string_view db, com::BSTR* err);

// The refusal text with base ID `id` in the language `lang` ("T": traditional characters),
// upper-cased, every "%S" replaced by `replacement`. Empty (and an event-log report labelled
// "Orlinde_Bas.Showmsg") when there is no such text. Never votes, never raises.
std::u16string Showmsg(std::int32_t id, std::u16string_view lang, std::u16string_view replacement);

// Showmsg over any table (tests bring their own): "T" selects ID + 10000, the text is upper-cased
// and every "%S" becomes `replacement`. Empty, with an event-log report, on a fault.
std::u16string ShowmsgFrom(const resources::StringTable& table, std::int32_t id,
                           std::u16string_view lang, std::u16string_view replacement);

// Upper case as the message texts need it: the letters of Latin, Greek and Cyrillic and the
// full-width Latin letters; everything else is left as it is.
std::u16string UpperCase(std::u16string_view text);

}  // namespace orlinde
