// The user's language and the localised refusal texts.
#include "shared/messages.h"

#include <string>

#include "component/frame.h"
#include "platform/com/activation.h"
#include "shared/share_bus.h"
#include "siblings/sm_user/sm_user.h"

namespace orlinde {
namespace {

// Turns a string-table ID into upper-cased message text and asks SM_User for the user's language.
// Showmsg passes the component's own table to ShowmsgFrom, where a fault is logged and gives an
// empty string; GetUserLang answers through its call frame and err instead.
constexpr std::int32_t kTraditionalOffset = 10000;

char16_t Upper(char16_t c) {
  if (c >= u'a' && c <= u'z') return c - 0x20;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  // Final sigma shares its capital with 0x3C3. It is tested before the Greek range, which would
  // give 0x3A2, no letter at all.
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x3B1 && c <= 0x3C9) return c - 0x20;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  if (c >= 0xFF41 && c <= 0xFF5A) return c - 0x20;
  return c;
}

}  // namespace

std::u16string UpperCase(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = Upper(c);
  return out;
}

std::u16string ShowmsgFrom(const resources::StringTable& table, std::int32_t id,
                           std::u16string_view lang, std::u16string_view replacement) {
  try {
    // "T" turns ID 25 into 10025; an ID above 2147473647 overflows and ends in the handler below.
    if (lang == u"T" && __builtin_add_overflow(id, kTraditionalOffset, &id)) {
      throw com::RuntimeError(com::kErrOverflow, kErrSource);
    }
    // Upper-casing comes first, so a "%s" in the table is matched too and the replacement keeps
    // its own case.
    std::u16string text = UpperCase(table.Load(id));
    // Left to right; an inserted replacement is never searched again.
    for (std::size_t at = text.find(u"%S"); at != std::u16string::npos;
         at = text.find(u"%S", at + replacement.size())) {
      text.replace(at, 2, replacement);
    }
    return text;
  } catch (...) {
    (void)LogError(u"Orlinde_Bas.Showmsg", frame::Trapped(std::current_exception()));
    return {};
  }
}

std::u16string Showmsg(std::int32_t id, std::u16string_view lang, std::u16string_view replacement) {
  return ShowmsgFrom(resources::ComponentStrings(), id, lang, replacement);
}

bool GetUserLang(std::u16string& lang, std::u16string_view db, com::BSTR* err) {
  bool ok = false;
  frame::Frame f(u"Share_Bus.GetUserLang", frame::Cleanup::kPlain, &ok, err);
  com::ComPtr<felvaro::_SM_User> user;
  f.Holds(user);
  f.RunRaising([&] {
    // Plain creation: the language is asked outside the caller's transaction.
    user = com::CreateInstance<felvaro::_SM_User>(felvaro::kProgId);
    const com::Bstr dbName(db);
    // The callee may free this string and store another, so ownership is given up here and taken
    // back before the check, even after a failed call.
    com::BSTR code = com::Bstr(lang).Detach();
    com::VARIANT_BOOL answered = com::VARIANT_FALSE;
    const com::HRESULT h = user->QueryUserLang(&code, dbName.get(), err, &answered);
    lang = com::Bstr::Attach(code).str();
    com::check(h);
    if (!answered) return f.Fail();
    return f.Succeed();
  });
  return ok;
}

}  // namespace orlinde
