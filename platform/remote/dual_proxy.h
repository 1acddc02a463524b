// The early-bound proxy of a dual interface I, generated from its method list
// (platform/com/method_list.h); the server library that describes I exports its creation as
// DllGetInterfaceProxy (platform/remote/proxy.h):
//
//   REMOTE_DUAL_PROXY(QC_ArtQcProxy, _QC_ArtQc, ORLINDE_QC_ARTQC_METHODS);
//   ... return QC_ArtQcProxy::Create(remote, ppv);
//
// Each method becomes Call(dispid, result, args...) on the remote object.
// Arguments take the VARTYPE the method list declares for their C++ type (VARIANT itself
// passed as it is); a pointer to one of those types (other than BSTR and interface
// pointers, which are values) is by reference. A result is a VARIANT_BOOL* or an interface T**
// (asked for by T::iid).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <type_traits>

#include "platform/com/by_ref.h"
#include "platform/com/dispatch.h"
#include "platform/com/method_list.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/remote/proxy.h"

namespace remote {

template <class Derived, class I>
class DualProxy : public I {
 public:
  explicit DualProxy(IRemoteCall* remote) : remote_(remote) {
    remote_->QueryInterface(com::IDispatch::iid, disp_.out());
  }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return com::E_POINTER;
    if (riid == I::iid) {
      *ppv = static_cast<I*>(this);
      AddRef();
      return com::S_OK;
    }
    return remote_->QueryInterface(riid, ppv);  // one identity: the remote object's
  }
  com::ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  com::ULONG Release() override {
    com::ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete static_cast<Derived*>(this);
    return n;
  }

  HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    return disp_->GetTypeInfoCount(count);
  }
  HRESULT GetTypeInfo(std::uint32_t index, com::LCID lcid, com::ITypeInfo** out) override {
    return disp_->GetTypeInfo(index, lcid, out);
  }
  HRESULT GetIDsOfNames(REFIID riid, char16_t** names, std::uint32_t count, com::LCID lcid,
                        DISPID* ids) override {
    return disp_->GetIDsOfNames(riid, names, count, lcid, ids);
  }
  HRESULT Invoke(DISPID id, REFIID riid, com::LCID lcid, std::uint16_t flags,
                 com::DISPPARAMS* params, VARIANT* result, com::EXCEPINFO* excep,
                 std::uint32_t* argErr) override {
    return disp_->Invoke(id, riid, lcid, flags, params, result, excep, argErr);
  }

  static HRESULT Create(IRemoteCall* remote, void** ppv) {
    if (!ppv) return com::E_POINTER;
    *ppv = nullptr;
    if (!remote) return com::E_POINTER;
    Derived* p = new Derived(remote);  // reference-counted; the first reference is ours
    p->AddRef();
    *ppv = static_cast<I*>(p);
    return com::S_OK;
  }

 protected:
  virtual ~DualProxy() = default;

  template <class R, class... A>
  HRESULT Call(DISPID id, R* result, A... args) {
    if (!result) return com::E_POINTER;
    std::array<VARIANT, sizeof...(A)> list{Arg(args)...};
    VARIANT ret;
    com::VariantInit(&ret);
    HRESULT h = remote_->CallMethod(id, list.data(), static_cast<std::uint32_t>(list.size()), &ret);
    if (com::FAILED(h)) {
      com::VariantClear(&ret);
      return h;
    }
    h = Result(ret, result);
    com::VariantClear(&ret);
    return h;
  }

 private:
  // The one table of kinds: a parameter's VARTYPE is the one its description declares
  // (com::method_list::VtOf); by value the argument is stored in that type's member, by
  // reference the VARIANT points at the caller's storage.
  template <class T>
  static VARIANT Arg(T value) {
    VARIANT v;
    com::VariantInit(&v);
    if constexpr (std::is_same_v<T, VARIANT>) {
      v = value;  // borrowed for the call
    } else if constexpr (std::is_pointer_v<T> && !std::is_same_v<T, com::BSTR> &&
                         !com::method_list::InterfacePointer<T>) {
      using Target = std::remove_pointer_t<T>;
      v = com::ByRef(com::method_list::VtOf<Target>(), value);
    } else {
      v.vt = com::method_list::VtOf<T>();
      if constexpr (std::is_same_v<T, std::int32_t>) {
        v.lVal = value;
      } else if constexpr (std::is_same_v<T, com::BSTR>) {
        v.bstrVal = value;
      } else if constexpr (std::is_same_v<T, com::VARIANT_BOOL>) {
        v.boolVal = value;
      } else if constexpr (std::is_base_of_v<com::IDispatch, std::remove_pointer_t<T>>) {
        v.pdispVal = value;
      } else {
        v.punkVal = value;
      }
    }
    return v;
  }

  static HRESULT Result(const VARIANT& ret, com::VARIANT_BOOL* out) {
    *out = ret.vt == com::VT_BOOL ? ret.boolVal : com::VARIANT_FALSE;
    return com::S_OK;
  }
  template <class T>
    requires std::is_base_of_v<com::IDispatch, T>
  static HRESULT Result(const VARIANT& ret, T** out) {
    *out = nullptr;
    com::IUnknown* unk = ret.vt == com::VT_DISPATCH  ? ret.pdispVal
                         : ret.vt == com::VT_UNKNOWN ? ret.punkVal
                                                     : nullptr;
    if (!unk) return com::S_OK;
    return unk->QueryInterface(T::iid, reinterpret_cast<void**>(out));
  }

  com::ComPtr<IRemoteCall> remote_;
  com::ComPtr<com::IDispatch> disp_;
  std::atomic<com::ULONG> refs_{0};
};

}  // namespace remote

#define REMOTE_DUAL_PROXY(Name, I, LIST)                                     \
  class Name final : public ::remote::DualProxy<Name, I> {                   \
   public:                                                                   \
    using ::remote::DualProxy<Name, I>::DualProxy;                           \
    LIST(REMOTE_PROXY_METHOD_, COM_ML_NOTIMPL_SLOT, COM_ML_NOTIMPL_SLOT)    \
  }
#define REMOTE_PROXY_METHOD_(name, id, R, ...)                                       \
  ::com::HRESULT name(COM_METHOD_PARAMS(R, __VA_ARGS__)) override {                  \
    return this->Call(id, result __VA_OPT__(, )                                      \
                          COM_ML_FOR_EACH(COM_ML_PASS_PARAM, COM_ML_COMMA, __VA_ARGS__)); \
  }
