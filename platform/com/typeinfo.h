// Static type descriptions: what a type library says of its interfaces, classes and aliases.
// One description serves IDispatch, registration and the IDL listing, so they cannot drift.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/com/types.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

namespace com {

struct VARIANT;

enum ParamFlags : std::uint8_t {
  PARAMFLAG_NONE = 0,
  PARAMFLAG_FIN = 1,
  PARAMFLAG_FOUT = 2,
  PARAMFLAG_FRETVAL = 8,
};

// A parameter's declared type. For interface-typed parameters `iface` names the interface
// (e.g. "_Recordset") and vt is VT_DISPATCH or VT_UNKNOWN; with `iid` set, IDispatch refuses
// an object without that interface as a type mismatch of this argument.
struct ParamDesc {
  std::u16string_view name;  // empty for the retval
  VARTYPE vt;                // base type: VT_I4, VT_BSTR, VT_BOOL, VT_VARIANT, VT_DISPATCH, ...
  std::uint8_t flags;        // ParamFlags; an [out] parameter is passed by reference
  std::u16string_view iface = {};
  const IID* iid = nullptr;
};

// Calls the method on `self` (the interface pointer the description belongs to). args holds
// the parameters in declaration order, already coerced: by-value parameters as values of
// their declared type, [out] parameters as VT_BYREF|vt pointing at storage the caller owns.
// retval receives the result (VT_EMPTY when the method has none).
using Invoker = HRESULT (*)(IUnknown* self, VARIANT* args, VARIANT* retval);

struct MethodDesc {
  std::u16string_view name;
  DISPID dispid;
  std::span<const ParamDesc> params;  // without the retval
  ParamDesc retval;                   // vt == VT_EMPTY: none
  Invoker invoke;
};

enum TypeFlags : std::uint32_t {
  TYPEFLAG_FHIDDEN = 0x10,
  TYPEFLAG_FDUAL = 0x40,
  TYPEFLAG_FNONEXTENSIBLE = 0x80,
  TYPEFLAG_FOLEAUTOMATION = 0x100,
  TYPEFLAG_FCANCREATE = 0x2,
};

struct CustomData {
  GUID guid;
  std::int32_t value;
};

struct InterfaceDesc {
  std::u16string_view name;
  IID iid;
  std::uint16_t major, minor;
  std::uint32_t flags;
  std::span<const MethodDesc> methods;
  std::u16string_view base = u"IDispatch";
};

struct AliasDesc {
  std::u16string_view name;
  GUID guid;
  std::uint16_t major, minor;
  std::uint32_t flags;
  const InterfaceDesc* target;
};

struct CoClassDesc {
  std::u16string_view name;
  CLSID clsid;
  std::uint16_t major, minor;
  std::uint32_t flags;
  const InterfaceDesc* defaultInterface;
  std::span<const CustomData> custom;
  std::u16string_view progId;
  std::u16string_view threadingModel = u"Apartment";
};

struct TypeLibDesc {
  std::u16string_view name;
  GUID libid;
  std::uint16_t major, minor;
  LCID lcid;
  std::u16string_view helpString;
  std::span<const std::u16string_view> imports;  // e.g. u"stdole2", u"ADODB 2.5"
  std::span<const InterfaceDesc* const> interfaces;
  std::span<const CoClassDesc* const> classes;
  std::span<const AliasDesc* const> aliases;
};

// The transaction attributes of the MTS/COM+ family, as custom data on a class.
inline constexpr GUID kTxRequired = MakeGuid("17093CC5-9BD2-11CF-AA4F-304BF89C0001");
inline constexpr GUID kTxNotSupported = MakeGuid("17093CC6-9BD2-11CF-AA4F-304BF89C0001");
inline constexpr GUID kTxRequiresNew = MakeGuid("17093CC7-9BD2-11CF-AA4F-304BF89C0001");
inline constexpr GUID kTxSupported = MakeGuid("17093CC8-9BD2-11CF-AA4F-304BF89C0001");

// Type information of one interface, as IDispatch::GetTypeInfo hands it out.
struct ITypeInfo : IUnknown {
  static constexpr IID iid = MakeGuid("00020401-0000-0000-C000-000000000046");
  virtual HRESULT GetInterfaceDesc(const InterfaceDesc** out) = 0;
  // The library the interface belongs to, or null when it stands alone.
  virtual HRESULT GetTypeLibDesc(const TypeLibDesc** out) = 0;

 protected:
  ~ITypeInfo() = default;
};

ComPtr<ITypeInfo> MakeTypeInfo(const InterfaceDesc& iface, const TypeLibDesc* lib);

// Member and parameter names compare without regard to (ASCII) letter case.
bool NamesEqual(std::u16string_view a, std::u16string_view b);

// Finds a method by name, without regard to case.
const MethodDesc* FindMethod(const InterfaceDesc& iface, std::u16string_view name);
const MethodDesc* FindMethod(const InterfaceDesc& iface, DISPID id);

// The IDL text of a library (or of one interface when lib has none), for `orlinde idl`.
std::u16string FormatIdl(const TypeLibDesc& lib);

}  // namespace com
