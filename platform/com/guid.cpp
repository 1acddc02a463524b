/*
 * Converts GUIDs between their text form and the GUID struct, in both directions and for 8-bit and
 * UTF-16 text. Both ParseGuid overloads run through the one template Parse, and both formatters
 * through Format, so the two text widths follow the same rules. Nothing is kept between calls.
 */
#include <cstdint>
#include <string>

#include "platform/com/types.h"

namespace com {
namespace {

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Takes 36 characters bare or 38 with braces. A text with only one of its braces has 37 and gives
// nullopt.
template <class Char>
std::optional<GUID> Parse(std::basic_string_view<Char> text) {
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return std::nullopt;
  for (std::size_t i : {8u, 13u, 18u, 23u}) {
    if (text[i] != '-') return std::nullopt;
  }
  std::uint8_t bytes[16];
  std::size_t k = 0;
  for (std::size_t i = 0; i < 36;) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    int hi = HexDigit(static_cast<char16_t>(text[i]));
    int lo = HexDigit(static_cast<char16_t>(text[i + 1]));
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[k++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  GUID g;
  // The text runs from the most significant digit down, so "00020401" gives bytes 00 02 04 01 and
  // Data1 0x00020401 on a host of either byte order. Widening first keeps the shift by 24 out of
  // the sign bit of int.
  g.Data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
            (std::uint32_t{bytes[2]} << 8) | bytes[3];
  g.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  return g;
}

}  // namespace

std::optional<GUID> ParseGuid(std::string_view text) {
  return Parse(text);
}
std::optional<GUID> ParseGuid(std::u16string_view text) {
  return Parse(text);
}

namespace {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case; by hand, as every class look-up
// formats one or two.
template <class String>
String Format(const GUID& g) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Starts full of hyphens, so each bare ++at below steps over one already in place.
  String out(38, '-');
  std::size_t at = 0;
  out[at++] = '{';
  auto put = [&](std::uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
      out[at++] = static_cast<typename String::value_type>(kDigits[(v >> (4 * i)) & 0xF]);
    }
  };
  put(g.Data1, 8);
  ++at;
  put(g.Data2, 4);
  ++at;
  put(g.Data3, 4);
  ++at;
  // The text splits Data4: two bytes make the fourth group, the other six the last twelve digits.
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  ++at;
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
  out[at] = '}';
  return out;
}

}  // namespace

std::string FormatGuid(const GUID& g) {
  return Format<std::string>(g);
}

std::u16string FormatGuidW(const GUID& g) {
  return Format<std::u16string>(g);
}

}  // namespace com
