/*
 * Converts values between PostgreSQL's wire forms and COM variants, in both directions, and maps
 * server column types to ADO ones. Decoding centres on DecodeValueInto, which reads the server's
 * text form; binary values other than bytea are first rewritten as that text by BinaryAsText, so
 * both formats give the same variants. A number or date that its parser cannot take becomes a text
 * variant rather than an error. Encoding starts in EncodeParam, led by the declared ADO type, or
 * in EncodeForColumn, led by the target column; both send text except for bytea. No state is kept
 * between calls.
 */
#include "platform/ado/postgresql/pg_values.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

#include "platform/base/dates.h"
#include "platform/base/utf.h"
#include "platform/com/bstr.h"
#include "platform/com/bstr_unwritten.h"
#include "platform/com/error.h"
#include "platform/com/utf.h"

namespace ado::postgresql {
namespace {

constexpr std::u16string_view kSource = u"Orlinde PostgreSQL Provider";
// The size reported for text columns without a declared width, which includes varchar and bpchar
// when their typmod gives none.
constexpr LONG kLongTextSize = 1073741823;
constexpr LONG kLongBinarySize = 2147483647;
constexpr int kVarHeader = 4;  // a varchar/bpchar typmod is the width plus this

[[noreturn]] void Fail(com::HRESULT h, std::u16string_view message) {
  throw com::Error(h, std::u16string(kSource), std::u16string(message));
}

// Hex digit values; 0xFF for any other character.
constexpr std::array<std::uint8_t, 256> kHexValue = [] {
  std::array<std::uint8_t, 256> t{};
  // Valid digits are at most 0x0F, so or-ing two entries gives 0xFF exactly when at least one of
  // them is not a hex digit. DecodeBytea tests a pair that way with one comparison.
  t.fill(0xFF);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::uint8_t>(c);
  for (int c = 0; c < 6; ++c) {
    t['a' + c] = static_cast<std::uint8_t>(10 + c);
    t['A' + c] = static_cast<std::uint8_t>(10 + c);
  }
  return t;
}();

[[noreturn]] void MalformedBytea() {
  Fail(com::E_FAIL, u"The server sent a malformed bytea value.");
}

// A byte array of n bytes that `fill` writes, made in place: a picture is not copied again.
template <class F>
com::Variant ByteArray(std::size_t n, F&& fill) {
  // The array's length is a 32-bit count, so a larger size must be refused before the cast below
  // would cut it short.
  if (n > UINT32_MAX) throw std::bad_alloc();
  com::SAFEARRAY* sa = com::SafeArrayCreateByteVectorToFill(static_cast<std::uint32_t>(n));
  if (!sa) throw std::bad_alloc();
  com::VARIANT v;
  com::VariantInit(&v);
  v.vt = com::VT_ARRAY | com::VT_UI1;
  v.parray = sa;
  // The variant takes ownership before `fill` runs, because `fill` may throw on malformed input
  // and the array must then be released.
  com::Variant out = com::Variant::Attach(v);
  fill(static_cast<std::uint8_t*>(sa->pvData));
  return out;
}

// bytea output: "\x" and hex pairs, or the older escape form (\\ and \ooo).
com::Variant DecodeBytea(std::string_view t) {
  if (t.size() >= 2 && t[0] == '\\' && t[1] == 'x') {
    // Two hex digits make one byte: `\x4A6F` has a size of 6, so n is 2 and the bytes are 4A and
    // 6F.
    const std::size_t n = (t.size() - 2) / 2;
    return ByteArray(n, [&](std::uint8_t* out) {
      const auto* in = reinterpret_cast<const unsigned char*>(t.data() + 2);
      for (std::size_t k = 0; k < n; ++k) {
        const std::uint8_t hi = kHexValue[in[2 * k]];
        const std::uint8_t lo = kHexValue[in[2 * k + 1]];
        if ((hi | lo) == 0xFF) MalformedBytea();
        out[k] = static_cast<std::uint8_t>(hi << 4 | lo);
      }
    });
  }
  std::vector<std::uint8_t> out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\\') {
      out.push_back(static_cast<std::uint8_t>(t[i]));
    } else if (i + 1 < t.size() && t[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
    } else if (i + 3 < t.size()) {
      // Three octal digits after the backslash: `\101` is 1 * 64 + 0 * 8 + 1 = 65. The bound above
      // makes sure that three characters are there.
      out.push_back(static_cast<std::uint8_t>((t[i + 1] - '0') * 64 + (t[i + 2] - '0') * 8 +
                                              (t[i + 3] - '0')));
      // Steps over the digits; the loop's own increment accounts for the backslash.
      i += 3;
    } else {
      MalformedBytea();
    }
  }
  return com::Variant::Bytes(out);
}

// UTF-8 text as a BSTR with one allocation: ASCII widened straight into the string, other
// well-formed text decoded first; ill-formed text repaired by the platform's converter.
void TextInto(std::string_view t, std::u16string& scratch, com::VARIANT& out) {
  // Empty text passes this test too and becomes a string of length zero, not a Null.
  if (std::all_of(t.begin(), t.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    com::BSTR b = com::detail::AllocUnwrittenString(static_cast<std::uint32_t>(t.size()));
    if (!b) throw std::bad_alloc();
    for (std::size_t i = 0; i < t.size(); ++i) b[i] = static_cast<char16_t>(t[i]);
    // The fields are overwritten without releasing what was there, so `out` must come in owning
    // nothing.
    out.bstrVal = b;
    out.vt = com::VT_BSTR;
    return;
  }
  if (std::optional<com::Variant> v = com::Variant::TextIfUtf8(t, scratch)) {
    // Detach hands the string over to `out`, so the temporary variant does not free it.
    out = v->Detach();
    return;
  }
  out = com::Variant::Text(com::Utf8ToUtf16(t)).Detach();
}

template <class T>
T BigEndian(std::string_view b) {
  // Bytes are gathered in the unsigned type and converted at the end, which gives negative values
  // their sign: FF FE is 0xFFFE and as a 16-bit integer -2. The caller must have checked that the
  // length fits T.
  std::make_unsigned_t<T> u = 0;
  for (unsigned char c : b) u = static_cast<std::make_unsigned_t<T>>(u << 8 | c);
  return static_cast<T>(u);
}

// Reads digits at t[i...]; false when there are fewer than `min`.
bool Digits(std::string_view t, std::size_t& i, std::size_t min, long long& out) {
  std::size_t b = i;
  // Takes as many digits as there are, not just `min`, and leaves i after them. The stop at 18
  // digits keeps the sum below 10^18, within a long long.
  out = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i - b < 18) out = out * 10 + (t[i++] - '0');
  return i - b >= min;
}

[[noreturn]] void NulInText() {
  Fail(com::DISP_E_TYPEMISMATCH,
       u"A text parameter holds a NUL character, which the server cannot store.");
}

// UTF-8 as the platform's converter writes it, checked for NUL in the same pass: a leading
// ASCII run into a string of its exact size, the rest with room for three bytes a unit.
std::string Utf8Text(std::u16string_view s) {
  // Right for ASCII, where one unit is one byte; such a text is returned without a second
  // allocation.
  std::string u(s.size(), '\0');
  std::size_t i = 0;
  for (; i < s.size() && s[i] < 0x80; ++i) {
    if (s[i] == 0) NulInText();
    u[i] = static_cast<char>(s[i]);
  }
  if (i == s.size()) return u;
  // The ASCII part already written is kept. For `aé` the string grows to 1 + 3 bytes, two are
  // written for the second letter, and the last resize trims it to 3.
  u.resize(i + (s.size() - i) * 3);
  char* p = u.data() + i;
  for (; i < s.size(); ++i) {
    if (s[i] == 0) NulInText();
    p = base::PutUtf8(s, i, p);
  }
  u.resize(static_cast<std::size_t>(p - u.data()));
  return u;
}

std::string DoubleText(double d) {
  // to_chars would write nan and inf; these are the spellings PostgreSQL itself uses for its
  // special float values.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Without a precision this gives the shortest digits that read back as the same double, whatever
  // the locale. That form fits easily in the buffer.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// The value's text for a text-format parameter.
std::string TextOf(const com::Variant& value) {
  const com::VARIANT& v = value.raw();
  switch (v.vt) {
    case com::VT_BSTR:
      return Utf8Text(com::BstrView(v.bstrVal));
    case com::VT_DATE:
      return FormatTimestamp(v.date);
    case com::VT_BOOL:
      return v.boolVal ? "true" : "false";
    case com::VT_R8:
      return DoubleText(v.dblVal);
    case com::VT_I8:
      return std::to_string(v.llVal);
    case com::VT_I4:
      return std::to_string(v.lVal);
    case com::VT_I2:
      return std::to_string(v.iVal);
    case com::VT_UI1:
      return std::to_string(v.bVal);
    case com::VT_EMPTY:
    case com::VT_NULL:
    case com::VT_ARRAY | com::VT_UI1:
      // These kinds have no direct form here, so they go through the variant's own text conversion
      // and still get the NUL check of Utf8Text.
      return Utf8Text(value.ToText());
    default:
      Fail(com::DISP_E_TYPEMISMATCH, u"A parameter value has a type the provider cannot send.");
  }
}

WireParam Text(Oid type, std::string bytes) {
  // The first flag is set only for a Null and the second only for bytea, so both are false for a
  // value sent as text.
  return WireParam{type, false, false, std::move(bytes), {}};
}

// A byte array as it is; a text as its UTF-16 code units, as the classic runtime converts.
WireParam Bytea(const com::Variant& value, bool lend) {
  // The bytes go out raw, which saves doubling a picture's size as hex text.
  WireParam p{pgtype::kBytea, false, true, {}, {}};
  if (value.IsByteArray()) {
    std::span<const std::uint8_t> b = value.ByteView();
    const std::string_view view(reinterpret_cast<const char*>(b.data()), b.size());
    if (lend) {
      // A lent view points into the variant's own array, so the value must stay alive and
      // unchanged for as long as the parameter is in use. An empty array may have a null pointer;
      // it is replaced because libpq takes a null parameter pointer as an SQL NULL.
      p.lent = view.data() ? view : std::string_view("", 0);
    } else {
      p.bytes.assign(view);
    }
    return p;
  }
  // Anything that is neither a byte array nor a string is turned into its text first, so the
  // integer 5 is stored as the character 5, in the bytes 35 00.
  const std::u16string text = value.vt() == com::VT_BSTR
                                  ? std::u16string(com::BstrView(value.raw().bstrVal))
                                  : com::Utf8ToUtf16(TextOf(value));
  p.bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    // Low byte first, whatever the machine's own order: `A` becomes 41 00. These bytes are built
    // here and owned by the parameter, even when `lend` is set.
    p.bytes += static_cast<char>(c & 0xFF);
    p.bytes += static_cast<char>(c >> 8);
  }
  return p;
}

// Used when EncodeParam has no rule for the declared type, so the type of the value decides. Empty
// and Null have been dealt with before this is reached.
WireParam ByValue(const com::Variant& value, bool lend) {
  switch (value.vt()) {
    case com::VT_I2:
    case com::VT_UI1:
      // PostgreSQL has no one-byte integer type for numbers, so a VT_UI1 is sent as the smallest
      // there is, which holds 0 to 255.
      return Text(pgtype::kInt2, TextOf(value));
    case com::VT_I4:
      return Text(pgtype::kInt4, TextOf(value));
    case com::VT_I8:
      return Text(pgtype::kInt8, TextOf(value));
    case com::VT_R8:
      return Text(pgtype::kFloat8, TextOf(value));
    case com::VT_BOOL:
      return Text(pgtype::kBool, TextOf(value));
    case com::VT_BSTR:
      return Text(pgtype::kText, TextOf(value));
    case com::VT_DATE:
      // With the type left open the server infers it from the context, so the same text can serve
      // a date, a timestamp or a timestamp with time zone.
      return Text(pgtype::kUnspecified, TextOf(value));
    case com::VT_ARRAY | com::VT_UI1:
      return Bytea(value, lend);
    default:
      Fail(com::DISP_E_TYPEMISMATCH, u"A parameter value has a type the provider cannot send.");
  }
}

// The type a Null of the declared ADO type is sent as.
Oid NullType(DataTypeEnum type) {
  // Follows the choices EncodeParam makes for the types it names, so a statement is sent with the
  // same parameter type whether the value is Null or not. Types left open there, such as adDate
  // and adVarChar, are left open here by the default.
  switch (type) {
    case adBSTR:
    case adWChar:
    case adVarWChar:
    case adLongVarWChar:
      return pgtype::kText;
    case adSmallInt:
      return pgtype::kInt2;
    case adInteger:
      return pgtype::kInt4;
    case adBigInt:
      return pgtype::kInt8;
    case adDouble:
      return pgtype::kFloat8;
    case adBoolean:
      return pgtype::kBool;
    case adBinary:
    case adVarBinary:
    case adLongVarBinary:
      return pgtype::kBytea;
    default:
      return pgtype::kUnspecified;
  }
}

}  // namespace

provider::Column DescribeColumn(Oid type, int typmod) {
  provider::Column c;
  // A typmod of -1 means that no width was declared. For varchar(50) the server reports 54, and w
  // becomes 50.
  const bool width = typmod >= kVarHeader;
  const LONG w = width ? static_cast<LONG>(typmod - kVarHeader) : 0;
  switch (type) {
    case pgtype::kBool:
      c.type = adBoolean, c.definedSize = 2;
      break;
    case pgtype::kInt2:
      c.type = adSmallInt, c.definedSize = 2;
      break;
    case pgtype::kInt4:
      c.type = adInteger, c.definedSize = 4;
      break;
    case pgtype::kInt8:
      c.type = adBigInt, c.definedSize = 8;
      break;
    case pgtype::kFloat4:
    case pgtype::kFloat8:
    case pgtype::kNumeric:
      // Numeric is shown as a double as well, which matches the VT_R8 that DecodeValueInto makes
      // of it.
      c.type = adDouble, c.definedSize = 8;
      break;
    case pgtype::kDate:
    case pgtype::kTimestamp:
    case pgtype::kTimestamptz:
      c.type = adDate, c.definedSize = 8;
      break;
    case pgtype::kBytea:
      c.type = adLongVarBinary, c.definedSize = kLongBinarySize;
      break;
    case pgtype::kText:
      c.type = adLongVarWChar, c.definedSize = kLongTextSize;
      break;
    case pgtype::kVarchar:
      c.type = width ? adVarWChar : adLongVarWChar, c.definedSize = width ? w : kLongTextSize;
      break;
    case pgtype::kBpchar:
      c.type = width ? adWChar : adLongVarWChar, c.definedSize = width ? w : kLongTextSize;
      break;
    case pgtype::kChar:
      c.type = adWChar, c.definedSize = 1;
      break;
    case pgtype::kName:
      // PostgreSQL's name type holds at most 63 bytes in a standard build.
      c.type = adVarWChar, c.definedSize = 63;
      break;
    default:
      c.type = adVarWChar, c.definedSize = 4000;
  }
  return c;
}

com::Variant DecodeValue(Oid type, std::string_view t) {
  com::Variant v;
  std::u16string scratch;
  DecodeValueInto(type, t, scratch, v);
  return v;
}

// A case either sets the variant and returns, or breaks out to the text conversion at the end.
// `scratch` is a buffer the caller can pass again for the next value.
void DecodeValueInto(Oid type, std::string_view t, std::u16string& scratch, com::Variant& cell) {
  com::VARIANT& out = cell.raw();
  switch (type) {
    case pgtype::kInt2:
    case pgtype::kInt4:
    case pgtype::kInt8: {
      std::int64_t n = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), n);
      // The whole text must have been consumed; a number with something after it is not cut down
      // but passed on as text.
      if (r.ec != std::errc() || r.ptr != t.data() + t.size()) break;
      com::PutInteger(out, n);
      return;
    }
    case pgtype::kFloat4:
    case pgtype::kFloat8:
    case pgtype::kNumeric: {
      double d = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), d);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size()) {
        out.dblVal = d;
        out.vt = com::VT_R8;
        return;
      }
      break;  // e.g. a numeric beyond a double's range: its text
    }
    case pgtype::kBool:
      // The server's text form of a boolean is `t` or `f`; whatever is not exactly `t` counts as
      // false.
      out.boolVal = t == "t" ? com::VARIANT_TRUE : com::VARIANT_FALSE;
      out.vt = com::VT_BOOL;
      return;
    case pgtype::kDate:
    case pgtype::kTimestamp:
    case pgtype::kTimestamptz:
      if (std::optional<double> d = ParseTimestamp(t)) {
        out.date = *d;
        out.vt = com::VT_DATE;
        return;
      }
      break;  // infinity and dates no DATE can hold: their text
    case pgtype::kBytea:
      out = DecodeBytea(t).Detach();
      return;
    default:
      break;
  }
  TextInto(t, scratch, out);
}

bool BinaryDecodable(Oid type) {
  // Must list the same types as BinaryAsText, plus bytea, which DecodeBinaryValue handles itself.
  // A type added here alone would make BinaryAsText throw when its first value arrives.
  switch (type) {
    case pgtype::kBool:
    case pgtype::kBytea:
    case pgtype::kName:
    case pgtype::kInt8:
    case pgtype::kInt2:
    case pgtype::kInt4:
    case pgtype::kText:
    case pgtype::kTid:
    case pgtype::kXid:
    case pgtype::kBpchar:
    case pgtype::kVarchar:
      return true;
    default:
      return false;
  }
}

std::string BinaryAsText(Oid type, std::string_view b) {
  // The size has to match exactly before the bytes are read, since BigEndian folds in however many
  // it is given.
  auto need = [&](std::size_t n) {
    if (b.size() != n) Fail(com::E_FAIL, u"The server sent a malformed binary value.");
  };
  switch (type) {
    case pgtype::kBool:
      need(1);
      return b[0] ? "t" : "f";
    case pgtype::kInt2:
      need(2);
      return std::to_string(BigEndian<std::int16_t>(b));
    case pgtype::kInt4:
      need(4);
      return std::to_string(BigEndian<std::int32_t>(b));
    case pgtype::kInt8:
      need(8);
      return std::to_string(BigEndian<std::int64_t>(b));
    case pgtype::kXid:
      need(4);
      // Transaction numbers are unsigned; read as signed, those from 2^31 on would come out
      // negative.
      return std::to_string(BigEndian<std::uint32_t>(b));
    case pgtype::kTid: {
      need(6);
      char buf[32];
      const int len =
          std::snprintf(buf, sizeof buf, "(%u,%u)", BigEndian<std::uint32_t>(b.substr(0, 4)),
                        static_cast<unsigned>(BigEndian<std::uint16_t>(b.substr(4))));
      return std::string(buf, static_cast<std::size_t>(len));
    }
    case pgtype::kName:
    case pgtype::kText:
    case pgtype::kBpchar:
    case pgtype::kVarchar:
      return std::string(b);  // the same characters as the text form
    default:
      Fail(com::E_FAIL, u"The server sent a binary value of a type the provider cannot read.");
  }
}

com::Variant DecodeBinaryValue(Oid type, std::string_view bytes) {
  if (type == pgtype::kBytea) {
    // Copied into an array that is not zero-filled first: one pass over the picture, not two.
    if (bytes.size() > UINT32_MAX) throw std::bad_alloc();
    return com::Variant::Bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  return DecodeValue(type, BinaryAsText(type, bytes));
}

WireParam EncodeParam(DataTypeEnum type, const com::Variant& value, bool lend) {
  // Null is settled first, so the conversions below never see a missing value. Empty is sent as
  // Null too.
  if (value.IsEmpty() || value.IsNull()) return WireParam{NullType(type), true, false, {}, {}};
  switch (type) {
    case adBSTR:
    case adWChar:
    case adVarWChar:
    case adLongVarWChar:
      return Text(pgtype::kText, TextOf(value));
    case adChar:
    case adVarChar:
    case adLongVarChar:
    case adDate:
      // Left open, the type is inferred by the server, so such a text can be compared with a
      // column that is not text without a cast.
      return Text(pgtype::kUnspecified, TextOf(value));
    case adSmallInt:
      return Text(pgtype::kInt2, std::to_string(value.ToI4()));
    case adInteger:
      return Text(pgtype::kInt4, std::to_string(value.ToI4()));
    case adBigInt:
      // A 64-bit value is written directly, because ToI4 has room for 32 bits only.
      if (value.vt() == com::VT_I8) return Text(pgtype::kInt8, TextOf(value));
      return Text(pgtype::kInt8, std::to_string(value.ToI4()));
    case adBoolean:
      return Text(pgtype::kBool, value.ToBool() ? "true" : "false");
    case adDouble: {
      com::Variant d;
      // Converts strings and other numeric kinds to a double before formatting; a conversion that
      // fails is raised by check.
      com::check(com::VariantChangeType(d.out(), &value.raw(), 0, com::VT_R8));
      return Text(pgtype::kFloat8, DoubleText(d.raw().dblVal));
    }
    case adBinary:
    case adVarBinary:
    case adLongVarBinary:
      return Bytea(value, lend);
    default:
      return ByValue(value, lend);
  }
}

// The column's type is known here, so the value's text is sent under that type and the server
// reads it by the column's own input rules.
WireParam EncodeForColumn(Oid column, const com::Variant& value, bool lend) {
  if (value.IsEmpty() || value.IsNull()) return WireParam{column, true, false, {}, {}};
  if (column == pgtype::kBytea) return Bytea(value, lend);
  return Text(column, TextOf(value));
}

// Reads the ISO form, a date with an optional time, fraction, zone offset and BC mark. `2024-03-05
// 06:00:00+02` gives 5 March 2024 plus 0.25 of a day. Anything else, such as `infinity`, gives
// nullopt, and DecodeValueInto then keeps the text.
std::optional<double> ParseTimestamp(std::string_view t) {
  std::size_t i = 0;
  long long y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The separator is consumed within the test, so i stands on the next field when parsing goes on.
  // Years of more than four digits are read here and refused by the range check at the end.
  if (!Digits(t, i, 4, y) || i >= t.size() || t[i++] != '-') return std::nullopt;
  if (!Digits(t, i, 2, mo) || i >= t.size() || t[i++] != '-') return std::nullopt;
  if (!Digits(t, i, 2, d)) return std::nullopt;
  double fraction = 0;
  // A digit must follow the space, otherwise the ` BC` after a date without a time would be taken
  // for a time.
  if (i < t.size() && t[i] == ' ' && i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '9') {
    ++i;
    if (!Digits(t, i, 2, h) || i >= t.size() || t[i++] != ':') return std::nullopt;
    if (!Digits(t, i, 2, mi) || i >= t.size() || t[i++] != ':') return std::nullopt;
    if (!Digits(t, i, 2, s)) return std::nullopt;
    if (i < t.size() && t[i] == '.') {
      double scale = 0.1;
      for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, scale /= 10) {
        // Each digit weighs a tenth of the one before: `.25` adds 2 * 0.1 and 5 * 0.01.
        fraction += (t[i] - '0') * scale;
      }
    }
  }
  // A zone offset (timestamptz) is dropped: the value stays in the session's time zone.
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    ++i;
    while (i < t.size() && ((t[i] >= '0' && t[i] <= '9') || t[i] == ':')) ++i;
  }
  if (t.substr(i) == " BC") {
    // Counts 1 BC as year 0, 2 BC as -1 and so on. These years all fail the range check below, so
    // BC dates end up as text.
    y = 1 - y;
    i = t.size();
  }
  // Text left over at this point means an unknown format and is refused. Second 60 is let through
  // and simply counts as one more second.
  if (i != t.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) {
    return std::nullopt;
  }
  if (y < 100 || y > 9999) return std::nullopt;  // the years a DATE holds
  const double frac = (static_cast<double>(h * 3600 + mi * 60 + s) + fraction) / 86400.0;
  return base::MakeDate({y, static_cast<unsigned>(mo), static_cast<unsigned>(d)}, frac);
}

std::string FormatTimestamp(double date) {
  // The second argument is the number of microseconds in a day, so the time of day comes back as a
  // whole count: 0.25 of a day is 21600000000, which prints as 06:00:00.
  const base::DateParts p = base::SplitDate(date, 86400000000LL);
  const base::CivilDate c = p.date;
  const long long micros = p.timeUnits;
  const long long secs = micros / 1000000;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld",
                        static_cast<long long>(c.year), c.month, c.day, secs / 3600,
                        (secs / 60) % 60, secs % 60);
  // The fraction is written only when there is one, always with six digits, so half a second is
  // `.500000`. The usual text is 19 characters long, and the limit on n leaves room for the seven
  // added here.
  if (micros % 1000000 != 0 && n > 0 && n < 40) {
    std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06lld", micros % 1000000);
  }
  return buf;
}

}  // namespace ado::postgresql
