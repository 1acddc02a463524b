// The one UTF-8 <-> UTF-16 converter of the platform: UTF-16 inside (BSTR, std::u16string),
// UTF-8 at every OS boundary. Ill-formed input (unpaired surrogates, bad UTF-8) becomes U+FFFD;
// nothing throws.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);
// The same into `out`, replacing what it held; its storage is reused.
void Utf16ToUtf8(std::u16string_view s, std::string& out);

// Exact check, for inputs that must be refused rather than repaired.
bool IsValidUtf8(std::string_view s);

// Utf8ToUtf16 into `out` (its storage reused) when `s` is well-formed, as IsValidUtf8
// decides; false, with `out` unspecified, when it is not.
bool Utf8ToUtf16IfValid(std::string_view s, std::u16string& out);

// Equal when only the case of ASCII letters differs, as keywords and names compare.
bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b);
bool EqualsAsciiNoCase(std::string_view a, std::string_view b);

}  // namespace base
