/*
 * Clears and copies VARIANT values, and builds and reads them through the owning class Variant.
 * The tag vt decides ownership throughout: strings, arrays and interface pointers belong to the
 * value, unless VT_BYREF is set, when it owns nothing. The factories start from an empty Variant
 * and fill in payload and tag. The scalar and text readers return a value of the right type
 * directly and send others through VariantChangeType. The free functions report failure as an
 * HRESULT, while the class turns it into an exception.
 */
#include "platform/com/variant.h"

#include <cstring>
#include <new>

#include "platform/com/bstr_unwritten.h"
#include "platform/com/dispatch.h"
#include "platform/com/error.h"
#include "platform/com/utf.h"
#include "platform/com/variant_detail.h"

namespace com {

using detail::Deref;
using detail::NewByteVector;
using detail::ThrowConversion;

// ---- VARIANT -----------------------------------------------------------------------------

void VariantInit(VARIANT* v) {
  // Does not look at the old contents, so v may be raw memory; anything it owned would leak.
  detail::EmptyVariant(*v);
}

// Reads vt to decide what to free, so v must have been initialised before.
HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (!(v->vt & VT_BYREF)) {
    if (v->vt & VT_ARRAY) {
      // If the array cannot be destroyed, v is left as it was and still refers to it.
      if (HRESULT h = SafeArrayDestroy(v->parray); FAILED(h)) return h;
    } else {
      switch (v->vt) {
        case VT_BSTR:
          SysFreeString(v->bstrVal);
          break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
          // Both pointer types share the union's storage and IDispatch derives from IUnknown, so
          // one Release serves both.
          if (v->punkVal) v->punkVal->Release();
          break;
        default:
          break;
      }
    }
  }
  detail::EmptyVariant(*v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dst, const VARIANT* src) {
  if (!dst || !src) return E_INVALIDARG;
  if (dst == src) return S_OK;
  // Starts as a bitwise copy, which is complete for plain values and for references. The branches
  // below then give the copy its own array, string or reference count.
  VARIANT copy = *src;
  if (!(src->vt & VT_BYREF)) {
    if (src->vt & VT_ARRAY) {
      if (HRESULT h = SafeArrayCopy(src->parray, &copy.parray); FAILED(h)) return h;
    } else if (src->vt == VT_BSTR && src->bstrVal) {
      // Passing the counted length keeps zero characters inside the string. A null string skips
      // this branch and stays null.
      copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
      if (!copy.bstrVal) return E_OUTOFMEMORY;
    } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) {
      src->punkVal->AddRef();
    }
  }
  // dst is cleared only once the copy is complete, so a failed allocation leaves its old value
  // intact. It also means src is no longer needed if clearing dst releases whatever kept it alive.
  if (HRESULT h = VariantClear(dst); FAILED(h)) {
    VariantClear(&copy);
    return h;
  }
  *dst = copy;
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dst, const VARIANT* src) {
  if (!dst || !src) return E_INVALIDARG;
  VARIANT view;
  // The view borrows its contents from src and must not be cleared; VariantCopy makes the owned
  // copy.
  if (!Deref(*src, &view)) return E_INVALIDARG;
  if (dst == src) {
    if (!(src->vt & VT_BYREF)) return S_OK;
    VARIANT copy;
    detail::EmptyVariant(copy);
    if (HRESULT h = VariantCopy(&copy, &view); FAILED(h)) return h;
    // dst held only a reference, which owns nothing.
    *dst = copy;
    return S_OK;
  }
  return VariantCopy(dst, &view);
}

// ---- Variant -----------------------------------------------------------------------------

Variant::Variant(const VARIANT& v) {
  // VariantCopy clears its destination first, which needs a valid tag in v_.
  detail::EmptyVariant(v_);
  if (HRESULT h = VariantCopy(&v_, &v); FAILED(h)) throw std::bad_alloc();
}

Variant Variant::Null() {
  Variant r;
  r.v_.vt = VT_NULL;
  return r;
}

Variant Variant::I4(std::int32_t v) {
  Variant r;
  r.v_.vt = VT_I4;
  r.v_.lVal = v;
  return r;
}

Variant Variant::I8(std::int64_t v) {
  Variant r;
  r.v_.vt = VT_I8;
  r.v_.llVal = v;
  return r;
}

Variant Variant::R8(double v) {
  Variant r;
  r.v_.vt = VT_R8;
  r.v_.dblVal = v;
  return r;
}

Variant Variant::Bool(bool v) {
  Variant r;
  r.v_.vt = VT_BOOL;
  r.v_.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
  return r;
}

Variant Variant::Text(std::u16string_view s) {
  Variant r;
  // The tag is set after the pointer: should making the string throw, r is still empty and its
  // destructor frees nothing.
  r.v_.bstrVal = Bstr(s).Detach();
  r.v_.vt = VT_BSTR;
  return r;
}

Variant Variant::AsciiText(std::string_view ascii) {
  BSTR b = detail::AllocUnwrittenString(static_cast<std::uint32_t>(ascii.size()));
  if (!b) throw std::bad_alloc();
  // The plain cast relies on bytes below 0x80. Where char is signed, 0xE9 would widen to 0xFFE9.
  for (std::size_t i = 0; i < ascii.size(); ++i) b[i] = static_cast<char16_t>(ascii[i]);
  Variant r;
  r.v_.bstrVal = b;
  r.v_.vt = VT_BSTR;
  return r;
}

std::optional<Variant> Variant::TextIfUtf8(std::string_view utf8, std::u16string& scratch) {
  // UTF-8 gives no more units than bytes; a buffer of the heap would be zero-filled first.
  constexpr std::size_t kOnStack = 512;
  char16_t local[kOnStack];
  char16_t* to = local;
  if (utf8.size() > kOnStack) {
    // The buffer only grows, so later texts of the same size or less cost no zero-filling. A text
    // of 512 bytes still uses the stack; 513 bytes come here.
    if (scratch.size() < utf8.size()) scratch.resize(utf8.size());
    to = scratch.data();
  }
  const std::optional<std::size_t> n = Utf8ToUtf16IfValid(utf8, to);
  if (!n) return std::nullopt;
  return Text(std::u16string_view(to, *n));
}

Variant Variant::Bytes(std::span<const std::uint8_t> bytes) {
  SAFEARRAY* sa = NewByteVector(0, static_cast<std::uint32_t>(bytes.size()));
  if (!sa) throw std::bad_alloc();
  // An empty span may have a null data pointer, which memcpy must not be given.
  if (!bytes.empty()) std::memcpy(sa->pvData, bytes.data(), bytes.size());
  Variant r;
  r.v_.vt = VT_ARRAY | VT_UI1;
  r.v_.parray = sa;
  return r;
}

Variant Variant::Object(IUnknown* p) {
  Variant r;
  r.v_.vt = VT_UNKNOWN;
  r.v_.punkVal = p;
  // The Variant takes a reference of its own and the caller keeps theirs. A null p gives a
  // VT_UNKNOWN holding null, which VariantClear accepts.
  if (p) p->AddRef();
  return r;
}

Variant Variant::Dispatch(IDispatch* p) {
  Variant r;
  r.v_.vt = VT_DISPATCH;
  r.v_.pdispVal = p;
  if (p) p->AddRef();
  return r;
}

std::u16string Variant::ToText() const {
  if (v_.vt == VT_BSTR) return std::u16string(BstrView(v_.bstrVal));  // already text
  VARIANT out;
  detail::EmptyVariant(out);
  // ThrowConversion gets the original value, since only its tag tells a Null from other
  // mismatches.
  if (HRESULT h = VariantChangeType(&out, &v_, 0, VT_BSTR); FAILED(h)) ThrowConversion(h, v_);
  // Attach takes over the converted string, so it is freed even if copying it throws.
  Bstr b = Bstr::Attach(out.bstrVal);
  return b.str();
}

std::int32_t Variant::ToI4() const {
  if (v_.vt == VT_I4) return v_.lVal;  // the usual case, as the conversion would give it
  VARIANT out;
  detail::EmptyVariant(out);
  if (HRESULT h = VariantChangeType(&out, &v_, 0, VT_I4); FAILED(h)) ThrowConversion(h, v_);
  return out.lVal;
}

bool Variant::ToBool() const {
  if (v_.vt == VT_BOOL) return v_.boolVal != VARIANT_FALSE;
  VARIANT out;
  detail::EmptyVariant(out);
  if (HRESULT h = VariantChangeType(&out, &v_, 0, VT_BOOL); FAILED(h)) ThrowConversion(h, v_);
  return out.boolVal != VARIANT_FALSE;
}

std::span<const std::uint8_t> Variant::ByteView() const {
  VARIANT view;
  // Deref lets a reference to a byte array be read too. The span points into the array itself and
  // is valid only while that lives unchanged.
  if (!Deref(v_, &view) || view.vt != (VT_ARRAY | VT_UI1) || !IsByteVector(view.parray)) {
    return {};
  }
  return {static_cast<const std::uint8_t*>(view.parray->pvData),
          view.parray->rgsabound[0].cElements};
}

std::vector<std::uint8_t> Variant::ToBytes() const {
  VARIANT view;
  if (!Deref(v_, &view)) throw RuntimeError(kErrTypeMismatch, u"");
  // Null is tested before the general type check so that it gets its own error.
  if (view.vt == VT_NULL) throw RuntimeError(kErrInvalidUseOfNull, u"");
  if (view.vt != (VT_ARRAY | VT_UI1)) throw RuntimeError(kErrTypeMismatch, u"");
  auto bytes = ByteView();
  return {bytes.begin(), bytes.end()};
}

}  // namespace com
