// IDispatch, served generically from a static InterfaceDesc.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/error.h"
#include "platform/com/typeinfo.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

namespace com {

inline constexpr std::uint16_t DISPATCH_METHOD = 1;
inline constexpr std::uint16_t DISPATCH_PROPERTYGET = 2;
inline constexpr DISPID DISPID_UNKNOWN = -1;

struct DISPPARAMS {
  VARIANT* rgvarg;  // in reverse order, as the platform passes them
  DISPID* rgdispidNamedArgs;
  std::uint32_t cArgs;
  std::uint32_t cNamedArgs;
};

struct EXCEPINFO {
  std::uint16_t wCode;
  std::uint16_t wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  void* pfnDeferredFillIn;
  HRESULT scode;
};

struct IDispatch : IUnknown {
  static constexpr IID iid = MakeGuid("00020400-0000-0000-C000-000000000046");
  using BaseInterface = IUnknown;
  virtual HRESULT GetTypeInfoCount(std::uint32_t* count) = 0;
  virtual HRESULT GetTypeInfo(std::uint32_t index, LCID lcid, ITypeInfo** out) = 0;
  virtual HRESULT GetIDsOfNames(REFIID riid, char16_t** names, std::uint32_t count, LCID lcid,
                                DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, std::uint16_t flags, DISPPARAMS* params,
                         VARIANT* result, EXCEPINFO* excep, std::uint32_t* argErr) = 0;

 protected:
  ~IDispatch() = default;
};

// The generic implementation. GetIDsOfNames: the first name is the method (case-insensitive),
// the following ones its parameters; unknown names give DISP_E_UNKNOWNNAME with DISPID_UNKNOWN.
// Invoke: positional and named arguments, coercion to the declared types
// (DISP_E_TYPEMISMATCH with argErr), by-reference write-back for [in,out] arguments,
// DISP_E_BADPARAMCOUNT, DISP_E_MEMBERNOTFOUND, and a failed method HRESULT turned into
// DISP_E_EXCEPTION with EXCEPINFO filled from the thread's error info.
HRESULT DispGetIDsOfNames(const InterfaceDesc& iface, char16_t** names, std::uint32_t count,
                          DISPID* ids);
HRESULT DispInvoke(IUnknown* self, const InterfaceDesc& iface, DISPID id, std::uint16_t flags,
                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep, std::uint32_t* argErr);

// Implements IDispatch for a dual interface I with `static const InterfaceDesc& Desc()` and
// optionally `static const TypeLibDesc* Lib()`. Use as a base in place of I.
template <class I>
struct DispatchImpl : I {
  using BaseInterface = I;
  HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
  }
  HRESULT GetTypeInfo(std::uint32_t index, LCID, ITypeInfo** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (index != 0) return E_INVALIDARG;
    *out = MakeTypeInfo(I::Desc(), LibOf()).Detach();
    return S_OK;
  }
  HRESULT GetIDsOfNames(REFIID, char16_t** names, std::uint32_t count, LCID, DISPID* ids) override {
    return DispGetIDsOfNames(I::Desc(), names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, std::uint16_t flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excep, std::uint32_t* argErr) override {
    return DispInvoke(static_cast<I*>(this), I::Desc(), id, flags, params, result, excep, argErr);
  }

 private:
  static const TypeLibDesc* LibOf() {
    if constexpr (requires { I::Lib(); }) {
      return I::Lib();
    } else {
      return nullptr;
    }
  }
};

// Late-bound call by name with positional arguments in declaration order (not reversed);
// [in,out] arguments are passed as VT_BYREF variants by the caller. Throws com::Error.
Variant CallByName(IDispatch* obj, std::u16string_view method, std::span<VARIANT> args);

}  // namespace com
