// The user's language and the localised refusal texts.
#include "component/messages.h"

#include <string>

#include "component/frame.h"
#include "interfaces/sm_user.h"
#include "platform/com/activation.h"
#include "shared/share_bus.h"

namespace orlinde {
namespace {

constexpr std::int32_t kTraditionalOffset = 10000;

// Runs of case pairs: an upper-case letter at `first`, its lower case right after it, and so
// on up to `last` (the extended Latin, Greek and Cyrillic blocks are laid out this way).
struct PairRun {
  char16_t first, last;
};
constexpr PairRun kPairRuns[] = {
    {0x100, 0x12F}, {0x132, 0x137}, {0x139, 0x148},   {0x14A, 0x177},   {0x179, 0x17E},
    {0x1A0, 0x1A1}, {0x1AF, 0x1B0}, {0x1CD, 0x1DC},   {0x1DE, 0x1EF},   {0x1F4, 0x1F5},
    {0x1F8, 0x21F}, {0x222, 0x233}, {0x3D8, 0x3EF},   {0x460, 0x481},   {0x48A, 0x4BF},
    {0x4C1, 0x4CE}, {0x4D0, 0x52F}, {0x1E00, 0x1E95}, {0x1EA0, 0x1EFF},
};

char16_t Upper(char16_t c) {
  if (c >= u'a' && c <= u'z') return c - 0x20;
  if (c == 0xB5) return 0x39C;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if (c == 0x131) return u'I';
  if (c == 0x17F) return u'S';
  if (c == 0x3AC) return 0x386;
  if (c >= 0x3AD && c <= 0x3AF) return c - 0x25;
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x3B1 && c <= 0x3CB) return c - 0x20;
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return c - 0x3F;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  if (c == 0x4CF) return 0x4C0;
  if (c >= 0xFF41 && c <= 0xFF5A) return c - 0x20;
  for (const PairRun& r : kPairRuns) {
    if (c >= r.first && c <= r.last) return (c - r.first) % 2 == 1 ? c - 1 : c;
  }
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
    if (lang == u"T" && __builtin_add_overflow(id, kTraditionalOffset, &id)) {
      throw com::RuntimeError(com::kErrOverflow, kErrSource);
    }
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
