// What a server of configurable classes needs: a class factory that makes plain objects and,
// for the object-context runtime, interceptors.
#pragma once

#include <memory>
#include <utility>

#include "platform/com/unknown.h"
#include "platform/complus/complus.h"

namespace complus {

// Raw: the implementation class (a ComObject). Interceptor: a ComObject constructed from
// std::shared_ptr<ObjectBinding> that implements the same interfaces by forwarding each call
// through binding->Call<I>(...).
template <class Raw, class Interceptor>
class ClassFactory final : public com::ComObject<ClassFactory<Raw, Interceptor>, com::IClassFactory,
                                                 IInterceptorFactory> {
 public:
  HRESULT CreateInstance(com::IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return com::E_POINTER;
    *ppv = nullptr;
    if (outer) return com::CLASS_E_NOAGGREGATION;
    return com::MakeObject<Raw>()->QueryInterface(riid, ppv);
  }
  HRESULT LockServer(int) override { return com::S_OK; }
  HRESULT CreateInterceptor(std::shared_ptr<ObjectBinding> binding, REFIID riid,
                            void** ppv) override {
    if (!ppv) return com::E_POINTER;
    *ppv = nullptr;
    return com::MakeObject<Interceptor>(std::move(binding))->QueryInterface(riid, ppv);
  }
};

}  // namespace complus
