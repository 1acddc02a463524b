// A small dual interface for the dispatch and activation tests, with its type description.
// The test server exports a class that implements it.
#pragma once

#include <cstdint>

#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/error.h"
#include "platform/com/invoke.h"
#include "platform/com/typeinfo.h"
#include "platform/com/variant.h"

namespace probe {

using com::BSTR;
using com::HRESULT;
using com::VARIANT;
using com::VARIANT_BOOL;

// Defines a small interface, the tables that describe it and a class that implements it. A
// late-bound call finds its entry in kMethods by id or name; the entry's Invoke function reads the
// arguments from an array in declaration order, calls the virtual method and stores the result.
// Desc and Lib lead from the interface to these tables, which also feed the IDL listing. A
// method's signature, its parameter rows and its Invoke function are written by hand and must be
// changed together.
inline constexpr com::GUID kLibId = com::MakeGuid("6C1E2A40-33B4-4F0B-9E3A-0D1A2B3C4D01");
inline constexpr com::IID kIid = com::MakeGuid("6C1E2A40-33B4-4F0B-9E3A-0D1A2B3C4D02");
inline constexpr com::CLSID kClsid = com::MakeGuid("6C1E2A40-33B4-4F0B-9E3A-0D1A2B3C4D03");
inline constexpr com::IID kAliasIid = com::MakeGuid("6C1E2A40-33B4-4F0B-9E3A-0D1A2B3C4D04");
inline constexpr char16_t kProgId[] = u"ComTest.Probe";

// The order of the virtual functions fixes their slots in the function table, so moving one breaks
// callers built against the old order. The ids in kMethods follow the same order.
struct IProbe : com::IDispatch {
  using BaseInterface = com::IDispatch;
  static constexpr com::IID iid = kIid;
  static const com::InterfaceDesc& Desc();
  static const com::TypeLibDesc* Lib();

  virtual HRESULT Add(std::int32_t a, std::int32_t b, std::int32_t* result) = 0;
  // Appends suffix to *text, and answers whether text was empty before.
  virtual HRESULT Append(BSTR suffix, BSTR* text, VARIANT_BOOL* result) = 0;
  // Fails with run-time error `number` and error info.
  virtual HRESULT Fail(std::int32_t number, VARIANT_BOOL* result) = 0;
  virtual HRESULT Echo(VARIANT value, VARIANT* result) = 0;
  // Whether an object was passed.
  virtual HRESULT Take(com::IDispatch* object, VARIANT_BOOL* result) = 0;
  // Negates *flag and replaces *value with its text; no result.
  virtual HRESULT Flip(VARIANT_BOOL* flag, VARIANT* value) = 0;

 protected:
  // Protected so that nobody can delete an object through the interface pointer; its lifetime is
  // governed by Release.
  ~IProbe() = default;
};

namespace detail {

constexpr std::uint8_t kIn = com::PARAMFLAG_FIN;
constexpr std::uint8_t kInOut = com::PARAMFLAG_FIN | com::PARAMFLAG_FOUT;
constexpr std::uint8_t kRet = com::PARAMFLAG_FOUT | com::PARAMFLAG_FRETVAL;

// An unchecked cast: p must already be the object's IProbe pointer, because no QueryInterface is
// made here.
inline IProbe* Self(com::IUnknown* p) {
  return static_cast<IProbe*>(p);
}

constexpr com::ParamDesc kAddParams[] = {{u"a", com::VT_I4, kIn}, {u"b", com::VT_I4, kIn}};
// Reads lVal without looking at vt, so both arguments must have been coerced to VT_I4 beforehand.
// ret is written only on success.
inline HRESULT InvokeAdd(com::IUnknown* self, VARIANT* a, VARIANT* ret) {
  std::int32_t r = 0;
  HRESULT h = Self(self)->Add(a[0].lVal, a[1].lVal, &r);
  if (com::SUCCEEDED(h)) {
    ret->vt = com::VT_I4;
    ret->lVal = r;
  }
  return h;
}

constexpr com::ParamDesc kAppendParams[] = {{u"suffix", com::VT_BSTR, kIn},
                                            {u"text", com::VT_BSTR, kInOut}};
// The second argument is read as a pointer to the caller's BSTR, since Append replaces the string.
inline HRESULT InvokeAppend(com::IUnknown* self, VARIANT* a, VARIANT* ret) {
  VARIANT_BOOL b = com::VARIANT_FALSE;
  return com::BoolResult(Self(self)->Append(a[0].bstrVal, a[1].pbstrVal, &b), b, ret);
}

constexpr com::ParamDesc kFailParams[] = {{u"number", com::VT_I4, kIn}};
inline HRESULT InvokeFail(com::IUnknown* self, VARIANT* a, VARIANT* ret) {
  VARIANT_BOOL b = com::VARIANT_FALSE;
  return com::BoolResult(Self(self)->Fail(a[0].lVal, &b), b, ret);
}

constexpr com::ParamDesc kEchoParams[] = {{u"value", com::VT_VARIANT, kIn}};
// Echo fills ret directly, type included, because its return value is itself a VARIANT.
inline HRESULT InvokeEcho(com::IUnknown* self, VARIANT* a, VARIANT* ret) {
  return Self(self)->Echo(a[0], ret);
}

constexpr com::ParamDesc kTakeParams[] = {{u"object", com::VT_DISPATCH, kIn, u"IDispatch"}};
inline HRESULT InvokeTake(com::IUnknown* self, VARIANT* a, VARIANT* ret) {
  // Any type other than these two, such as Empty, leaves d null, and Take then answers false.
  com::IDispatch* d = a[0].vt == com::VT_DISPATCH ? a[0].pdispVal : nullptr;
  // Holds the queried reference until Take has returned; d is only a plain copy of the pointer.
  com::ComPtr<com::IDispatch> fromUnknown;
  if (a[0].vt == com::VT_UNKNOWN && a[0].punkVal) {
    a[0].punkVal->QueryInterface(com::IDispatch::iid, fromUnknown.out());
    d = fromUnknown.get();
  }
  VARIANT_BOOL b = com::VARIANT_FALSE;
  return com::BoolResult(Self(self)->Take(d, &b), b, ret);
}

constexpr com::ParamDesc kFlipParams[] = {{u"flag", com::VT_BOOL, kInOut},
                                          {u"value", com::VT_VARIANT, kInOut}};
// The result parameter is unnamed because Flip returns nothing, so the caller's result is left as
// it was.
inline HRESULT InvokeFlip(com::IUnknown* self, VARIANT* a, VARIANT*) {
  return Self(self)->Flip(a[0].pboolVal, a[1].pvarVal);
}

// Each row ties an id to its parameters, return type and Invoke function. Flip's VT_EMPTY with no
// flags marks a method without a return value.
inline constexpr com::MethodDesc kMethods[] = {
    {u"Add", 0x60030000, kAddParams, {u"", com::VT_I4, kRet}, &InvokeAdd},
    {u"Append", 0x60030001, kAppendParams, {u"", com::VT_BOOL, kRet}, &InvokeAppend},
    {u"Fail", 0x60030002, kFailParams, {u"", com::VT_BOOL, kRet}, &InvokeFail},
    {u"Echo", 0x60030003, kEchoParams, {u"", com::VT_VARIANT, kRet}, &InvokeEcho},
    {u"Take", 0x60030004, kTakeParams, {u"", com::VT_BOOL, kRet}, &InvokeTake},
    {u"Flip", 0x60030005, kFlipParams, {u"", com::VT_EMPTY, 0}, &InvokeFlip},
};

// The numbers 1 and 2 are the major and minor version, listed as version(1.2).
inline const com::InterfaceDesc kInterface{
    u"IProbe",
    kIid,
    1,
    2,
    com::TYPEFLAG_FHIDDEN | com::TYPEFLAG_FDUAL | com::TYPEFLAG_FNONEXTENSIBLE |
        com::TYPEFLAG_FOLEAUTOMATION,
    kMethods,
};
inline const com::AliasDesc kAlias{u"Probe___v0",         kAliasIid,  1, 0,
                                   com::TYPEFLAG_FHIDDEN, &kInterface};
inline constexpr com::CustomData kCustom[] = {{com::kTxRequired, 0}};
// The class names kInterface as its default interface, and the custom data appears in its
// attributes in the listing.
inline const com::CoClassDesc kClass{
    u"Probe", kClsid, 1, 2, com::TYPEFLAG_FCANCREATE, &kInterface, kCustom, kProgId,
};
inline constexpr std::u16string_view kImports[] = {u"stdole2"};
inline const com::InterfaceDesc* const kInterfaces[] = {&kInterface};
inline const com::CoClassDesc* const kClasses[] = {&kClass};
inline const com::AliasDesc* const kAliases[] = {&kAlias};
// Gathers the arrays above by reference. The quotes inside the help string are there to exercise
// escaping in the listing.
inline const com::TypeLibDesc kLibrary{
    u"ComTest", kLibId,      1,        2,        0x409, u"Probe \"test\" library",
    kImports,   kInterfaces, kClasses, kAliases,
};

}  // namespace detail

// Defined down here because it needs the tables, while the Invoke functions behind the tables need
// IProbe to be complete first.
inline const com::InterfaceDesc& IProbe::Desc() {
  return detail::kInterface;
}
inline const com::TypeLibDesc* IProbe::Lib() {
  return &detail::kLibrary;
}

class Probe final : public com::ComObject<Probe, com::DispatchImpl<IProbe>> {
 public:
  HRESULT Add(std::int32_t a, std::int32_t b, std::int32_t* result) override {
    *result = a + b;
    return com::S_OK;
  }
  HRESULT Append(BSTR suffix, BSTR* text, VARIANT_BOOL* result) override {
    return com::Guard([&] {
      // Takes ownership of the caller's string, which is freed only when old goes out of scope,
      // after the joined text has been built from it. "x" with the suffix "ab" gives "xab" and a
      // false result.
      com::Bstr old = com::Bstr::Attach(*text);
      *result = old.empty() ? com::VARIANT_TRUE : com::VARIANT_FALSE;
      *text = com::Bstr(old.str() + std::u16string(com::BstrView(suffix))).Detach();
      return com::S_OK;
    });
  }
  HRESULT Fail(std::int32_t number, VARIANT_BOOL*) override {
    // The return type is spelled out because a lambda that only throws would be deduced as void.
    // Guard turns the exception into a failing HRESULT with error info.
    return com::Guard([&]() -> HRESULT { throw com::RuntimeError(number, u"Probe.Fail"); });
  }
  // VariantCopy gives the result its own copy, so the caller may clear value independently.
  HRESULT Echo(VARIANT value, VARIANT* result) override { return com::VariantCopy(result, &value); }
  HRESULT Take(com::IDispatch* object, VARIANT_BOOL* result) override {
    *result = object ? com::VARIANT_TRUE : com::VARIANT_FALSE;
    return com::S_OK;
  }
  HRESULT Flip(VARIANT_BOOL* flag, VARIANT* value) override {
    return com::Guard([&] {
      *flag = *flag ? com::VARIANT_FALSE : com::VARIANT_TRUE;
      // The text has to be made before VariantClear, which destroys the value it is made from; 12
      // becomes "12".
      com::Variant text = com::Variant::Text(com::Variant(*value).ToText());
      com::VariantClear(value);
      *value = text.Detach();
      return com::S_OK;
    });
  }
};

}  // namespace probe
