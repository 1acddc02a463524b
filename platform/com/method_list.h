// One description per dual interface. Beside each interface stands a method list, an X-macro
// that names every slot of its function table in order:
//
//   #define MY_METHODS(METHOD, RESERVED, GAP)
//     METHOD(Name, dispid, ResultType, (Type, param, In), (Type, param, InOut), ...)
//     RESERVED(Name, dispid)   a described method without parameters that answers E_NOTIMPL
//     GAP(Name)                an undescribed slot kept free; answers E_NOTIMPL
//
// A METHOD returns HRESULT; its parameters are declared `Type param` when In and `Type* param`
// when InOut, followed by `ResultType* result`, the [out, retval]. Types: std::int32_t,
// VARIANT_BOOL, BSTR, VARIANT, or a pointer to an interface. The same list generates the pure
// virtuals (COM_DECLARE_INTERFACE), an implementation's overrides (COM_DECLARE_OVERRIDES), the
// static type description with its late-bound invokers (COM_DESCRIBE_METHODS), and the
// forwarding interceptor (COMPLUS_INTERCEPTOR, platform/complus/server.h). Other generators,
// such as a client-side proxy, expand the list with macros of their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/invoke.h"
#include "platform/com/typeinfo.h"
#include "platform/com/types.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

// ---- Applying a macro to each parameter tuple ----
#define COM_ML_COMMA() ,
#define COM_ML_FE_0(F, S)
#define COM_ML_FE_1(F, S, x) F x
#define COM_ML_FE_2(F, S, x, ...) F x S() COM_ML_FE_1(F, S, __VA_ARGS__)
#define COM_ML_FE_3(F, S, x, ...) F x S() COM_ML_FE_2(F, S, __VA_ARGS__)
#define COM_ML_FE_4(F, S, x, ...) F x S() COM_ML_FE_3(F, S, __VA_ARGS__)
#define COM_ML_FE_5(F, S, x, ...) F x S() COM_ML_FE_4(F, S, __VA_ARGS__)
#define COM_ML_FE_6(F, S, x, ...) F x S() COM_ML_FE_5(F, S, __VA_ARGS__)
#define COM_ML_FE_7(F, S, x, ...) F x S() COM_ML_FE_6(F, S, __VA_ARGS__)
#define COM_ML_FE_8(F, S, x, ...) F x S() COM_ML_FE_7(F, S, __VA_ARGS__)
#define COM_ML_FE_9(F, S, x, ...) F x S() COM_ML_FE_8(F, S, __VA_ARGS__)
#define COM_ML_FE_10(F, S, x, ...) F x S() COM_ML_FE_9(F, S, __VA_ARGS__)
#define COM_ML_FE_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, N, ...) N
// F applied to each (Type, name, Direction) tuple, the results separated by S().
#define COM_ML_FOR_EACH(F, S, ...)                                                               \
  COM_ML_FE_PICK(__VA_ARGS__ __VA_OPT__(, ) COM_ML_FE_10, COM_ML_FE_9, COM_ML_FE_8, COM_ML_FE_7, \
                 COM_ML_FE_6, COM_ML_FE_5, COM_ML_FE_4, COM_ML_FE_3, COM_ML_FE_2, COM_ML_FE_1,   \
                 COM_ML_FE_0)                                                                    \
  (F, S __VA_OPT__(, ) __VA_ARGS__)

// ---- Signatures ----
#define COM_ML_TYPE_In(T) T
#define COM_ML_TYPE_InOut(T) T*
#define COM_ML_DECLARE_PARAM(T, name, dir) COM_ML_TYPE_##dir(T) name
#define COM_ML_PASS_PARAM(T, name, dir) name
// The parameter list of a METHOD, the result last.
#define COM_METHOD_PARAMS(R, ...) \
  COM_ML_FOR_EACH(COM_ML_DECLARE_PARAM, COM_ML_COMMA, __VA_ARGS__) __VA_OPT__(, ) R* result
// The argument list that passes them on.
#define COM_METHOD_ARGS(...) \
  COM_ML_FOR_EACH(COM_ML_PASS_PARAM, COM_ML_COMMA, __VA_ARGS__) __VA_OPT__(, ) result

// ---- The interface's pure virtuals ----
#define COM_ML_PURE_METHOD(name, id, R, ...) \
  virtual ::com::HRESULT name(COM_METHOD_PARAMS(R, __VA_ARGS__)) = 0;
#define COM_ML_PURE_SLOT(name, ...) virtual ::com::HRESULT name() = 0;
#define COM_DECLARE_INTERFACE(LIST) LIST(COM_ML_PURE_METHOD, COM_ML_PURE_SLOT, COM_ML_PURE_SLOT)

// ---- An implementation's overrides: the methods declared, the reserved slots answered ----
#define COM_ML_OVERRIDE_METHOD(name, id, R, ...) \
  ::com::HRESULT name(COM_METHOD_PARAMS(R, __VA_ARGS__)) override;
#define COM_ML_NOTIMPL_SLOT(name, ...) \
  ::com::HRESULT name() override {     \
    return ::com::E_NOTIMPL;           \
  }
#define COM_ML_NOTHING(...)
#define COM_DECLARE_OVERRIDES(LIST) \
  LIST(COM_ML_OVERRIDE_METHOD, COM_ML_NOTIMPL_SLOT, COM_ML_NOTIMPL_SLOT)
// Only the reserved slots, for a class that writes its methods out itself (a test double).
#define COM_RESERVED_SLOTS(LIST) LIST(COM_ML_NOTHING, COM_ML_NOTIMPL_SLOT, COM_ML_NOTIMPL_SLOT)

// ---- The type description ----
#define COM_ML_DESCRIBE_PARAM(T, name, dir) \
  ::com::method_list::Param<T>(u"" #name, ::com::method_list::k##dir)
#define COM_ML_PARAMS_OF_METHOD(name, id, R, ...)                   \
  static constexpr auto name##_params = ::com::method_list::Params( \
      COM_ML_FOR_EACH(COM_ML_DESCRIBE_PARAM, COM_ML_COMMA, __VA_ARGS__));
#define COM_ML_ROW_OF_METHOD(name, id, R, ...)                                     \
  ::com::MethodDesc{u"" #name, id, name##_params, ::com::method_list::Retval<R>(), \
                    &::com::method_list::Invoke<&Interface::name>},
#define COM_ML_ROW_OF_RESERVED(name, id)                                           \
  ::com::MethodDesc{u"" #name,                                                     \
                    id,                                                            \
                    {},                                                            \
                    ::com::ParamDesc{u"", ::com::VT_EMPTY, ::com::PARAMFLAG_NONE}, \
                    &::com::method_list::InvokeSlot<&Interface::name>},
// Defines struct Name with `static constexpr com::MethodDesc methods[]`, the described methods
// of interface I in function-table order, each with its invoker.
#define COM_DESCRIBE_METHODS(Name, I, LIST)                                  \
  struct Name {                                                              \
    using Interface = I;                                                     \
    LIST(COM_ML_PARAMS_OF_METHOD, COM_ML_NOTHING, COM_ML_NOTHING)            \
    static constexpr ::com::MethodDesc methods[] = {                         \
        LIST(COM_ML_ROW_OF_METHOD, COM_ML_ROW_OF_RESERVED, COM_ML_NOTHING)}; \
  }

namespace com::method_list {

inline constexpr std::uint8_t kIn = PARAMFLAG_FIN;
inline constexpr std::uint8_t kInOut = PARAMFLAG_FIN | PARAMFLAG_FOUT;

template <class T>
concept InterfacePointer =
    std::is_pointer_v<T> && std::is_base_of_v<IUnknown, std::remove_pointer_t<T>>;

// The declared type of a value of type T.
template <class T>
consteval VARTYPE VtOf() {
  if constexpr (std::is_same_v<T, std::int32_t>) {
    return VT_I4;
  } else if constexpr (std::is_same_v<T, VARIANT_BOOL>) {
    return VT_BOOL;
  } else if constexpr (std::is_same_v<T, BSTR>) {
    return VT_BSTR;
  } else if constexpr (std::is_same_v<T, VARIANT>) {
    return VT_VARIANT;
  } else if constexpr (InterfacePointer<T>) {
    return std::is_base_of_v<IDispatch, std::remove_pointer_t<T>> ? VT_DISPATCH : VT_UNKNOWN;
  } else {
    static_assert(!sizeof(T), "no automation type for this parameter");
  }
}

// The interface an interface-typed value names in the description: its `typeName`, when it
// declares one (IDispatch and IUnknown themselves are spelled by their VARTYPE).
template <class T>
consteval std::u16string_view TypeNameOf() {
  if constexpr (InterfacePointer<T>) {
    if constexpr (requires { std::remove_pointer_t<T>::typeName; }) {
      return std::remove_pointer_t<T>::typeName;
    }
  }
  return {};
}

// An argument of a named interface type must have that interface (IDispatch checks it).
template <class T>
consteval const IID* RequiredIidOf() {
  if constexpr (InterfacePointer<T>) {
    if constexpr (requires { std::remove_pointer_t<T>::typeName; }) {
      return &std::remove_pointer_t<T>::iid;
    }
  }
  return nullptr;
}

template <class T>
consteval ParamDesc Param(std::u16string_view name, std::uint8_t flags) {
  return ParamDesc{name, VtOf<T>(), flags, TypeNameOf<T>(), RequiredIidOf<T>()};
}

template <class... P>
consteval std::array<ParamDesc, sizeof...(P)> Params(P... p) {
  return {p...};
}

template <class R>
consteval ParamDesc Retval() {
  return ParamDesc{u"", VtOf<R>(), PARAMFLAG_FOUT | PARAMFLAG_FRETVAL, TypeNameOf<R>()};
}

// One coerced argument, as the method takes it (see Invoker in typeinfo.h).
template <class T>
struct Arg {
  T value{};
  HRESULT Load(VARIANT& a) {
    if constexpr (std::is_same_v<T, std::int32_t>) {
      value = a.lVal;
    } else if constexpr (std::is_same_v<T, VARIANT_BOOL>) {
      value = a.boolVal;
    } else if constexpr (std::is_same_v<T, BSTR>) {
      value = a.bstrVal;
    } else if constexpr (std::is_same_v<T, VARIANT>) {
      value = a;
    } else if constexpr (std::is_same_v<T, std::int32_t*>) {
      value = a.plVal;
    } else if constexpr (std::is_same_v<T, VARIANT_BOOL*>) {
      value = a.pboolVal;
    } else if constexpr (std::is_same_v<T, BSTR*>) {
      value = a.pbstrVal;
    } else if constexpr (std::is_same_v<T, VARIANT*>) {
      value = a.pvarVal;
    } else {
      static_assert(!sizeof(T), "no automation type for this parameter");
    }
    return S_OK;
  }
  T get() const { return value; }
};

// An interface argument arrives as IDispatch or IUnknown; the method wants its own interface.
template <InterfacePointer T>
struct Arg<T> {
  using I = std::remove_pointer_t<T>;
  ComPtr<I> value;
  HRESULT Load(VARIANT& a) {
    IUnknown* unk = a.vt == VT_DISPATCH ? a.pdispVal : a.vt == VT_UNKNOWN ? a.punkVal : nullptr;
    if (!unk) return S_OK;
    return unk->QueryInterface(I::iid, value.out()) == S_OK ? S_OK : DISP_E_TYPEMISMATCH;
  }
  T get() const { return value.get(); }
};

template <class R>
HRESULT Result(HRESULT h, R& r, VARIANT* ret) {
  if constexpr (std::is_same_v<R, VARIANT_BOOL>) {
    return BoolResult(h, r, ret);
  } else if constexpr (std::is_same_v<R, BSTR>) {
    return BstrResult(h, r, ret);
  } else if constexpr (InterfacePointer<R>) {
    return DispatchResult(h, r, ret);
  } else {
    static_assert(!sizeof(R), "no automation type for this result");
  }
}

template <class M>
struct Signature;
template <class I, class... A>
struct Signature<HRESULT (I::*)(A...)> {
  using Interface = I;
  using Args = std::tuple<A...>;
  static constexpr std::size_t count = sizeof...(A);
};

template <auto M, std::size_t... K>
HRESULT CallWithResult(IUnknown* self, VARIANT* a, VARIANT* ret, std::index_sequence<K...>) {
  using S = Signature<decltype(M)>;
  using R = std::remove_pointer_t<std::tuple_element_t<S::count - 1, typename S::Args>>;
  std::tuple<Arg<std::tuple_element_t<K, typename S::Args>>...> args;
  HRESULT h = S_OK;
  (void)((SUCCEEDED(h = std::get<K>(args).Load(a[K]))) && ...);
  if (FAILED(h)) return h;
  R r{};
  h = (static_cast<typename S::Interface*>(self)->*M)(std::get<K>(args).get()..., &r);
  return Result(h, r, ret);
}

// The late-bound invoker of a METHOD.
template <auto M>
HRESULT Invoke(IUnknown* self, VARIANT* args, VARIANT* ret) {
  using S = Signature<decltype(M)>;
  static_assert(S::count >= 1, "a described method ends with its result");
  return CallWithResult<M>(self, args, ret, std::make_index_sequence<S::count - 1>());
}

// The late-bound invoker of a RESERVED slot.
template <auto M>
HRESULT InvokeSlot(IUnknown* self, VARIANT*, VARIANT*) {
  using S = Signature<decltype(M)>;
  return (static_cast<typename S::Interface*>(self)->*M)();
}

}  // namespace com::method_list
