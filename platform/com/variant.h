// VARIANT and one-dimensional SAFEARRAYs of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/types.h"
#include "platform/com/unknown.h"

namespace com {

struct IDispatch;

enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R8 = 5,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_UI1 = 17,
  VT_I8 = 20,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

struct SAFEARRAYBOUND {
  std::uint32_t cElements;
  std::int32_t lLbound;
};
struct SAFEARRAY {
  std::uint16_t cDims;
  std::uint16_t fFeatures;
  std::uint32_t cbElements;
  std::uint32_t cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};

// fFeatures: the array's data is someone else's; SafeArrayDestroy frees the descriptor only.
constexpr std::uint16_t FADF_STATIC = 0x0002;

// Only one-dimensional arrays of bytes (VT_UI1) are supported.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, std::int32_t lbound, std::uint32_t count);
// A byte vector whose contents the caller writes at once (a picture read into it): not zeroed
// first, which for a large one would be a second pass over memory about to be overwritten.
SAFEARRAY* SafeArrayCreateByteVectorToFill(std::uint32_t count);
// A byte vector (FADF_STATIC) over the data of `of`, which must stay alive and unchanged for
// as long as the new array is; a copy of it (SafeArrayCopy, VariantCopy) owns its data.
SAFEARRAY* SafeArrayBorrow(const SAFEARRAY* of);
HRESULT SafeArrayDestroy(SAFEARRAY* sa);
HRESULT SafeArrayAccessData(SAFEARRAY* sa, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* sa);
HRESULT SafeArrayGetLBound(SAFEARRAY* sa, std::uint32_t dim, std::int32_t* out);
HRESULT SafeArrayGetUBound(SAFEARRAY* sa, std::uint32_t dim, std::int32_t* out);
HRESULT SafeArrayCopy(SAFEARRAY* sa, SAFEARRAY** out);
// Whether sa is a one-dimensional array of bytes, the form pictures and binary values take.
bool IsByteVector(const SAFEARRAY* sa);

struct VARIANT {
  VARTYPE vt;
  std::uint16_t wReserved1, wReserved2, wReserved3;
  union {
    std::int16_t iVal;
    std::int32_t lVal;
    std::int64_t llVal;
    std::uint8_t bVal;
    double dblVal;
    DATE date;
    VARIANT_BOOL boolVal;
    HRESULT scode;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    std::int16_t* piVal;
    std::int32_t* plVal;
    std::int64_t* pllVal;
    double* pdblVal;
    VARIANT_BOOL* pboolVal;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    SAFEARRAY** pparray;
    VARIANT* pvarVal;
    void* byref;
  };
};

void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);
HRESULT VariantCopy(VARIANT* dst, const VARIANT* src);
// Copies, following one level of VT_BYREF.
HRESULT VariantCopyInd(VARIANT* dst, const VARIANT* src);
// Classic conversion rules for the targets VT_BSTR, VT_I4, VT_I2, VT_BOOL, VT_R8 (and the
// identity): numbers become their plain decimal text, Booleans "True"/"False", text parses
// as a number or "True"/"False" (any case); Null to anything but Null is DISP_E_TYPEMISMATCH;
// Empty becomes 0, False or the empty text; out-of-range is DISP_E_OVERFLOW.
// A byte array to VT_BSTR gives its bytes taken as UTF-16 code units (as the classic
// runtime reads a byte array as text). dst may equal src.
HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, std::uint16_t flags, VARTYPE vt);

namespace detail {
// VariantInit's body, inline: a VARIANT is emptied on nearly every value's way, and the
// exported function would be called through the procedure table even from the library.
inline void EmptyVariant(VARIANT& v) noexcept {
  std::memset(&v, 0, sizeof v);
  v.vt = VT_EMPTY;
}
}  // namespace detail

// Owns one VARIANT.
class Variant {
 public:
  Variant() { detail::EmptyVariant(v_); }
  Variant(const VARIANT& v);  // NOLINT copies
  Variant(const Variant& o) : Variant(o.v_) {}
  Variant(Variant&& o) noexcept : v_(o.v_) { detail::EmptyVariant(o.v_); }
  Variant& operator=(Variant o) noexcept {
    std::swap(v_, o.v_);
    return *this;
  }
  // Most values own nothing: those need no call into the library to go.
  ~Variant() {
    if (Owns(v_)) VariantClear(&v_);
  }

  static Variant Null();
  static Variant I4(std::int32_t v);
  static Variant I8(std::int64_t v);
  static Variant R8(double v);
  static Variant Bool(bool v);
  static Variant Text(std::u16string_view s);
  // A text whose bytes are all ASCII, widened straight into its string.
  static Variant AsciiText(std::string_view ascii);
  // Well-formed UTF-8 as a text in one allocation: a short one decoded on the stack, a longer
  // one into `scratch` (the caller's, reused from text to text); nullopt when it is not
  // well-formed.
  static std::optional<Variant> TextIfUtf8(std::string_view utf8, std::u16string& scratch);
  static Variant Bytes(std::span<const std::uint8_t> bytes);
  static Variant Object(IUnknown* p);     // VT_UNKNOWN, AddRefs
  static Variant Dispatch(IDispatch* p);  // VT_DISPATCH, AddRefs
  static Variant Attach(VARIANT v) {
    Variant r;
    r.v_ = v;
    return r;
  }

  VARTYPE vt() const { return v_.vt; }
  bool IsEmpty() const { return v_.vt == VT_EMPTY; }
  bool IsNull() const { return v_.vt == VT_NULL; }
  bool IsByteArray() const { return v_.vt == (VT_ARRAY | VT_UI1); }
  // Conversions that throw com::Error (type mismatch 13, overflow 6) as the runtime does.
  std::u16string ToText() const;
  std::int32_t ToI4() const;
  bool ToBool() const;
  std::vector<std::uint8_t> ToBytes() const;       // a byte array's contents; throws otherwise
  std::span<const std::uint8_t> ByteView() const;  // no copy; empty unless a byte array

  VARIANT& raw() { return v_; }
  const VARIANT& raw() const { return v_; }
  // The same two accessors as Bstr's, so a call site says which it means.
  // For an out parameter: clears the current value first.
  VARIANT* out() {
    VariantClear(&v_);
    return &v_;
  }
  // For an [in,out] parameter: the value goes in as it is, and the callee may replace it.
  VARIANT* inout() { return &v_; }
  VARIANT Detach() {
    VARIANT r = v_;
    detail::EmptyVariant(v_);
    return r;
  }

 private:
  // Whether VariantClear would free anything.
  static bool Owns(const VARIANT& v) noexcept {
    return !(v.vt & VT_BYREF) &&
           ((v.vt & VT_ARRAY) || v.vt == VT_BSTR || v.vt == VT_UNKNOWN || v.vt == VT_DISPATCH);
  }

  VARIANT v_;
};

// A database integer in place in an empty VARIANT: VT_I4 when it fits 32 bits, as the ERP's
// callers read most counts and keys, VT_I8 otherwise.
inline void PutInteger(VARIANT& out, std::int64_t n) {
  if (n >= std::numeric_limits<std::int32_t>::min() &&
      n <= std::numeric_limits<std::int32_t>::max()) {
    out.lVal = static_cast<std::int32_t>(n);
    out.vt = VT_I4;
  } else {
    out.llVal = n;
    out.vt = VT_I8;
  }
}

}  // namespace com
