// What a server of configurable classes needs: a class factory that makes plain objects and,
// for the object-context runtime, interceptors.
#pragma once

#include <memory>
#include <utility>

#include "platform/com/dispatch.h"
#include "platform/com/method_list.h"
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

namespace complus {
// For an interceptor whose methods all have their history learnt.
constexpr MethodAccess LearnedAccess(std::u16string_view) { return MethodAccess::kLearned; }
}  // namespace complus

// Defines class Name, the interceptor of interface I generated from its method list
// (platform/com/method_list.h): each METHOD runs through binding->Call<I>, so in the object's
// context on a just-in-time activated instance, named, with its in/out arguments and its
// result handed over so that the runtime can run it again after a conflict; reserved slots
// answer E_NOTIMPL themselves. ACCESS, a constexpr function of the method's name, says how each
// method uses the database (complus::MethodAccess); COMPLUS_INTERCEPTOR leaves it to be learnt.
#define COMPLUS_INTERCEPTOR(Name, I, LIST) \
  COMPLUS_INTERCEPTOR_WITH_ACCESS(Name, I, LIST, ::complus::LearnedAccess)
#define COMPLUS_INTERCEPTOR_WITH_ACCESS(Name, I, LIST, ACCESS)              \
  class Name final : public ::com::ComObject<Name, ::com::DispatchImpl<I>> { \
   public:                                                                   \
    explicit Name(std::shared_ptr<::complus::ObjectBinding> binding)         \
        : binding_(std::move(binding)) {}                                    \
    LIST(COMPLUS_FORWARD_METHOD_, COM_ML_NOTIMPL_SLOT, COM_ML_NOTIMPL_SLOT)  \
                                                                             \
   private:                                                                  \
    using Interface = I;                                                     \
    static constexpr auto accessOf_ = ACCESS;                                \
    std::shared_ptr<::complus::ObjectBinding> binding_;                      \
  }
#define COMPLUS_FORWARD_METHOD_(name, id, R, ...)                                    \
  ::com::HRESULT name(COM_METHOD_PARAMS(R, __VA_ARGS__)) override {                  \
    static constexpr ::complus::Method method{u"" #name, accessOf_(u"" #name)};      \
    return binding_->Call<Interface>(                                                \
        method, [&](Interface* o) { return o->name(COM_METHOD_ARGS(__VA_ARGS__)); }, \
        COM_ML_FOR_EACH(COMPLUS_OUT_ARG_, COMPLUS_NO_SEPARATOR_, __VA_ARGS__) result); \
  }
// The in/out arguments, each followed by a comma.
#define COMPLUS_OUT_ARG_(T, name, dir) COMPLUS_OUT_##dir(name)
#define COMPLUS_OUT_In(name)
#define COMPLUS_OUT_InOut(name) name,
#define COMPLUS_NO_SEPARATOR_()
