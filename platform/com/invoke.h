// Result helpers for late-bound invokers (the Invoker of a MethodDesc). Each takes the method's
// out value by reference: it is read only after the method call that fills it, whatever order
// the call's arguments are evaluated in. A failed call leaves the result VT_EMPTY and keeps
// nothing it may have handed back.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/types.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

namespace com {

inline HRESULT BoolResult(HRESULT h, const VARIANT_BOOL& b, VARIANT* ret) {
  if (FAILED(h)) return h;
  ret->vt = VT_BOOL;
  ret->boolVal = b;
  return h;
}

inline HRESULT BstrResult(HRESULT h, BSTR& s, VARIANT* ret) {
  if (FAILED(h)) {
    SysFreeString(s);
    s = nullptr;
    return h;
  }
  ret->vt = VT_BSTR;
  ret->bstrVal = s;
  return h;
}

// I is IDispatch or an interface derived from it.
template <class I>
HRESULT DispatchResult(HRESULT h, I*& p, VARIANT* ret) {
  if (FAILED(h)) {
    if (p) p->Release();
    p = nullptr;
    return h;
  }
  ret->vt = VT_DISPATCH;
  ret->pdispVal = p;
  return h;
}

}  // namespace com
