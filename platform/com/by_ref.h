// By-reference arguments of late-bound calls: a VT_BYREF VARIANT pointing at the caller's own
// storage, through which the callee writes an [in,out] parameter back. It owns nothing: the
// storage must outlive the call, and the VARIANT is never cleared.
#pragma once

#include <cstdint>

#include "platform/com/bstr.h"
#include "platform/com/types.h"
#include "platform/com/variant.h"

namespace com {

// VT_BYREF|vt at target, which holds a value of type vt.
inline VARIANT ByRef(VARTYPE vt, void* target) {
  VARIANT v;
  VariantInit(&v);
  v.vt = static_cast<VARTYPE>(VT_BYREF | vt);
  v.byref = target;
  return v;
}

// The value held goes in; whatever the callee stores replaces it.
inline VARIANT ByRef(Bstr& target) {
  return ByRef(VT_BSTR, target.inout());
}
inline VARIANT ByRef(BSTR& target) {
  return ByRef(VT_BSTR, &target);
}
inline VARIANT ByRef(Variant& target) {
  return ByRef(VT_VARIANT, target.inout());
}
inline VARIANT ByRef(VARIANT& target) {
  return ByRef(VT_VARIANT, &target);
}
inline VARIANT ByRef(std::int32_t& target) {
  return ByRef(VT_I4, &target);
}
// VARIANT_BOOL is a 16-bit integer, so a VT_I2 target is spelled ByRef(VT_I2, &n).
inline VARIANT ByRef(VARIANT_BOOL& target) {
  return ByRef(VT_BOOL, &target);
}

// VT_BYREF|vt at storage, which holds (or is to receive) a value of type vt: storage itself
// for VT_VARIANT, else its value. Every member of the union starts at the same address.
inline VARIANT ByRefInto(VARTYPE vt, VARIANT& storage) {
  return ByRef(vt, vt == VT_VARIANT ? static_cast<void*>(&storage) : &storage.lVal);
}

}  // namespace com
