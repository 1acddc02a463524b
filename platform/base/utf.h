// The one UTF-8 <-> UTF-16 converter of the platform: UTF-16 inside (BSTR, std::u16string),
// UTF-8 at every OS boundary. Ill-formed input (unpaired surrogates, bad UTF-8) becomes U+FFFD;
// nothing throws.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);
// The same into `out`, replacing what it held; its storage is reused.
void Utf16ToUtf8(std::u16string_view s, std::string& out);

// Writes the character that begins at s[i] as UTF-8 at `p` (at most four bytes) and returns
// the end. A surrogate pair is taken whole and `i` left on its second unit; an unpaired
// surrogate becomes U+FFFD. Inline: it is the inner loop of every text written out.
inline char* PutUtf8(std::u16string_view s, std::size_t& i, char* p) {
  char32_t cp = s[i];
  if (cp < 0x80) {
    *p++ = static_cast<char>(cp);
    return p;
  }
  if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
      s[i + 1] <= 0xDFFF) {
    cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
    ++i;
  } else if (cp >= 0xD800 && cp <= 0xDFFF) {
    cp = 0xFFFD;
  }
  if (cp < 0x800) {
    *p++ = static_cast<char>(0xC0 | (cp >> 6));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (cp >> 12));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (cp >> 18));
    *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return p;
}

// Exact check, for inputs that must be refused rather than repaired.
bool IsValidUtf8(std::string_view s);

// Utf8ToUtf16 into `out` (its storage reused) when `s` is well-formed, as IsValidUtf8
// decides; false, with `out` unspecified, when it is not.
bool Utf8ToUtf16IfValid(std::string_view s, std::u16string& out);
// The same into `out`, which has room for s.size() units (never more are needed): the number
// of units written, or nullopt.
std::optional<std::size_t> Utf8ToUtf16IfValid(std::string_view s, char16_t* out);

// The UTF-16 length of well-formed UTF-8 `s`, for sizing a buffer before decoding into it. For
// any bytes it is no less than what Utf8ToUtf16IfValid writes before it gives up.
std::size_t Utf16LengthOfUtf8(std::string_view s);

// Equal when only the case of ASCII letters differs, as keywords and names compare.
bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b);
bool EqualsAsciiNoCase(std::string_view a, std::string_view b);

}  // namespace base
