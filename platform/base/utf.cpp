#include "platform/base/utf.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point from s at i (advancing i); ill-formed sequences give U+FFFD and
// consume one byte, as the Unicode standard recommends.
char32_t DecodeUtf8(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

// Names, paths and connection strings are mostly ASCII: their leading ASCII run is copied
// unit for unit, and only the rest goes through the general loop.
template <class Char>
std::size_t AsciiRun(std::basic_string_view<Char> s) {
  std::size_t n = 0;
  while (n < s.size() && static_cast<std::uint32_t>(s[n]) < 0x80) ++n;
  return n;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view s) {
  const std::size_t ascii = AsciiRun(s);
  std::u16string out(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(ascii));
  if (ascii == s.size()) return out;
  out.reserve(s.size());
  for (std::size_t i = ascii; i < s.size();) {
    char32_t cp = DecodeUtf8(s, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  Utf16ToUtf8(s, out);
  return out;
}

void Utf16ToUtf8(std::u16string_view s, std::string& out) {
  // At most three bytes per UTF-16 unit (a pair gives four for two); written in place, then cut.
  const std::size_t ascii = AsciiRun(s);
  out.resize(ascii == s.size() ? ascii : ascii + (s.size() - ascii) * 3);
  char* p = out.data();
  for (std::size_t i = 0; i < ascii; ++i) *p++ = static_cast<char>(s[i]);
  for (std::size_t i = ascii; i < s.size(); ++i) p = PutUtf8(s, i, p);
  out.resize(static_cast<std::size_t>(p - out.data()));
}

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t before = i;
    if (DecodeUtf8(s, i) == kReplacement) {
      // A literal U+FFFD is three bytes; a replacement for bad input consumed one.
      if (i - before != 3) return false;
    }
  }
  return true;
}

std::optional<std::size_t> Utf8ToUtf16IfValid(std::string_view s, char16_t* out) {
  // The same rules as DecodeUtf8, in one pass over the bytes: no more units than bytes.
  char16_t* o = out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* const end = p + s.size();
  auto tail = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  while (p < end) {
    const unsigned char b0 = *p;
    if (b0 < 0x80) {
      *o++ = b0;
      ++p;
    } else if ((b0 & 0xE0) == 0xC0) {
      if (end - p < 2 || !tail(p[1])) return std::nullopt;
      const char32_t cp = (char32_t{b0} & 0x1F) << 6 | (p[1] & 0x3F);
      if (cp < 0x80) return std::nullopt;
      *o++ = static_cast<char16_t>(cp);
      p += 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      if (end - p < 3 || !tail(p[1]) || !tail(p[2])) return std::nullopt;
      const char32_t cp = (char32_t{b0} & 0x0F) << 12 | char32_t{p[1] & 0x3Fu} << 6 | (p[2] & 0x3F);
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
      *o++ = static_cast<char16_t>(cp);
      p += 3;
    } else if ((b0 & 0xF8) == 0xF0) {
      if (end - p < 4 || !tail(p[1]) || !tail(p[2]) || !tail(p[3])) return std::nullopt;
      char32_t cp = (char32_t{b0} & 0x07) << 18 | char32_t{p[1] & 0x3Fu} << 12 |
                    char32_t{p[2] & 0x3Fu} << 6 | (p[3] & 0x3F);
      if (cp < 0x10000 || cp > 0x10FFFF) return std::nullopt;
      cp -= 0x10000;
      *o++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *o++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
      p += 4;
    } else {
      return std::nullopt;
    }
  }
  return static_cast<std::size_t>(o - out);
}

namespace {
// How many bytes of `w` have their high bit set, where only high bits may be set.
std::size_t HighBits(std::uint64_t w) {
  return static_cast<std::size_t>(((w >> 7) * 0x0101010101010101ull) >> 56);
}
}  // namespace

std::size_t Utf16LengthOfUtf8(std::string_view s) {
  // One unit per byte that is not a continuation byte (10xxxxxx), two for a four-byte lead
  // (11110xxx and above): eight bytes at a time.
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::size_t units = s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (!(w & kHigh)) continue;
    const std::uint64_t tails = w & ~(w << 1) & kHigh;
    const std::uint64_t fours = w & (w << 1) & (w << 2) & (w << 3) & kHigh;
    units = units - HighBits(tails) + HighBits(fours);
  }
  for (; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) == 0x80) --units;
    if (b >= 0xF0) ++units;
  }
  return units;
}

bool Utf8ToUtf16IfValid(std::string_view s, std::u16string& out) {
  out.resize(s.size());
  const std::optional<std::size_t> n = Utf8ToUtf16IfValid(s, out.data());
  if (!n) return false;
  out.resize(*n);
  return true;
}

bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace base
