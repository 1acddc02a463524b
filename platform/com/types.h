// Basic COM types: HRESULT and its codes, GUID, the integer aliases the interfaces use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace com {

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using DISPID = std::int32_t;
using LCID = std::uint32_t;
using VARIANT_BOOL = std::int16_t;
using VARTYPE = std::uint16_t;
using DATE = double;

// All sixteen bits are set, so a bitwise not turns it into VARIANT_FALSE and back. A C++ true
// converts to 1, which does not compare equal to it, so code that stores a VARIANT_BOOL picks one
// of these two constants instead of casting a bool.
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// The failure codes do not fit a signed 32-bit literal, so they are written unsigned and converted
// here with the same bits. The top bit becomes the sign: 0x80004001 turns into -2147467263.
constexpr HRESULT hr(std::uint32_t v) {
  return static_cast<HRESULT>(v);
}
inline constexpr HRESULT S_OK = 0;
// Not a failure: SUCCEEDED accepts it, so a caller that must tell it from S_OK has to compare the
// value itself.
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = hr(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = hr(0x80004002);
inline constexpr HRESULT E_POINTER = hr(0x80004003);
inline constexpr HRESULT E_FAIL = hr(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = hr(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = hr(0x80070005);
inline constexpr HRESULT E_OUTOFMEMORY = hr(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = hr(0x80070057);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = hr(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = hr(0x80040111);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = hr(0x80040154);
inline constexpr HRESULT CO_E_CLASSSTRING = hr(0x800401F3);
inline constexpr HRESULT CO_E_DLLNOTFOUND = hr(0x800401F8);
inline constexpr HRESULT CO_E_ERRORINDLL = hr(0x800401F9);
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = hr(0x80020001);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = hr(0x80020003);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = hr(0x80020004);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = hr(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = hr(0x80020006);
inline constexpr HRESULT DISP_E_BADVARTYPE = hr(0x80020008);
inline constexpr HRESULT DISP_E_EXCEPTION = hr(0x80020009);
inline constexpr HRESULT DISP_E_OVERFLOW = hr(0x8002000A);
inline constexpr HRESULT DISP_E_BADINDEX = hr(0x8002000B);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = hr(0x8002000D);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = hr(0x8002000E);
inline constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = hr(0x8002802B);
inline constexpr HRESULT CONTEXT_E_ABORTED = hr(0x8004E002);
inline constexpr HRESULT CONTEXT_E_NOCONTEXT = hr(0x8004E004);
inline constexpr HRESULT CONTEXT_E_TMNOTAVAILABLE = hr(0x8004E00F);

// Tests the sign only, so each positive code counts as success, not just S_OK.
constexpr bool SUCCEEDED(HRESULT h) {
  return h >= 0;
}
constexpr bool FAILED(HRESULT h) {
  return h < 0;
}

// The HRESULT with which a run-time error numbered `number` leaves a COM method.
constexpr HRESULT HResultFromRuntimeError(std::int32_t number) {
  // The mask keeps the number out of the upper half, which marks the failure. Error 13 becomes
  // 0x800A000D, while 70000 keeps only its low 16 bits and becomes 0x800A1170.
  return hr(0x800A0000u | (static_cast<std::uint32_t>(number) & 0xFFFFu));
}

// The members fill 16 bytes with no padding between them. Equality compares member by member.
struct GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::uint8_t Data4[8] = {};

  friend bool operator==(const GUID&, const GUID&) = default;
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline constexpr GUID GUID_NULL{};

// Accepts "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with or without braces, any letter case.
std::optional<GUID> ParseGuid(std::string_view text);
std::optional<GUID> ParseGuid(std::u16string_view text);
// Upper-case, with braces, as the registry stores class IDs.
std::string FormatGuid(const GUID& g);
std::u16string FormatGuidW(const GUID& g);

// Compile-time GUID from its text form, for fixed interface and class IDs.
consteval GUID MakeGuid(const char (&s)[37]) {
  // A throw reached during constant evaluation is a compile error, so a wrong digit in a fixed ID
  // stops the build.
  auto hex = [](char c) -> std::uint32_t {
    return c >= '0' && c <= '9'   ? static_cast<std::uint32_t>(c - '0')
           : c >= 'a' && c <= 'f' ? static_cast<std::uint32_t>(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? static_cast<std::uint32_t>(c - 'A' + 10)
                                  : throw "bad hex digit";
  };
  // Reads n digits, most significant first. Eight digits just fill the 32-bit result.
  auto num = [&](int from, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v * 16 + hex(s[from + i]);
    return v;
  };
  GUID g{};
  // The offsets step over the hyphens at 8, 13, 18 and 23. The parameter's 37 characters are the
  // 36 of the text and its terminator, so a form with braces does not compile.
  g.Data1 = num(0, 8);
  g.Data2 = static_cast<std::uint16_t>(num(9, 4));
  g.Data3 = static_cast<std::uint16_t>(num(14, 4));
  g.Data4[0] = static_cast<std::uint8_t>(num(19, 2));
  g.Data4[1] = static_cast<std::uint8_t>(num(21, 2));
  // The last group starts at 24, two digits to a byte; i = 5 reads 34 and 35, the last before the
  // terminator.
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<std::uint8_t>(num(24 + 2 * i, 2));
  return g;
}

}  // namespace com
