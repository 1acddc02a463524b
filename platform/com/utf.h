// The one UTF-8 <-> UTF-16 converter. UTF-16 inside (BSTR, std::u16string), UTF-8 at every
// OS boundary. Ill-formed input (unpaired surrogates, bad UTF-8) becomes U+FFFD; nothing throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace com {

std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);
// The same into `out`, replacing what it held; its storage is reused.
void Utf16ToUtf8(std::u16string_view s, std::string& out);

// Exact check, for inputs that must be refused rather than repaired.
bool IsValidUtf8(std::string_view s);

// For converting into storage of the caller's: the number of UTF-16 units of `s` when it is
// well-formed UTF-8 (as IsValidUtf8 decides), else -1; and the conversion of such a text
// into `out`, which has room for that many units.
std::ptrdiff_t Utf16LengthOfValidUtf8(std::string_view s);
void ValidUtf8ToUtf16(std::string_view s, char16_t* out);

}  // namespace com
