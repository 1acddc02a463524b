/*
 * Converts VARIANT values from one type to another. VariantChangeType resolves references with
 * Deref into a borrowed view, Convert builds a separate owned result from it, and only a finished
 * result replaces the destination, which is why source and destination may be the same.
 * Conversions to integers, VT_R8 and Booleans pass through Number, which keeps integers exact and
 * holds the rest as double; those to text go through TextOf. An object is first replaced by the
 * value of its default member. Deref and ThrowConversion also serve the Variant class.
 */
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "platform/base/text.h"
#include "platform/com/dispatch.h"
#include "platform/com/error.h"
#include "platform/com/utf.h"
#include "platform/com/variant.h"
#include "platform/com/variant_detail.h"

namespace com {

namespace detail {

// Fills view with the value behind src without copying what it points to, so view must never be
// cleared and lasts only as long as its source. A VT_BYREF | VT_I4 becomes a VT_I4 whose lVal is
// read through plVal. Returns false for a null reference or a type it cannot follow.
bool Deref(const VARIANT& src, VARIANT* view) {
  *view = src;
  if (!(src.vt & VT_BYREF)) return true;
  if (!src.byref) return false;
  VARTYPE base = static_cast<VARTYPE>(src.vt & ~VT_BYREF);
  if (base == VT_VARIANT) {
    // The variant referred to may itself be a reference; recursion goes on until a value is
    // reached.
    if (src.pvarVal->vt & VT_BYREF) return Deref(*src.pvarVal, view);
    *view = *src.pvarVal;
    return true;
  }
  view->vt = base;
  // Arrays are taken before the switch because their tag still carries VT_ARRAY and would match
  // none of its cases.
  if (base & VT_ARRAY) {
    view->parray = *src.pparray;
    return true;
  }
  switch (base) {
    case VT_I2:
      view->iVal = *src.piVal;
      break;
    case VT_I4:
      view->lVal = *src.plVal;
      break;
    case VT_ERROR:
      view->scode = *src.plVal;
      break;
    case VT_I8:
      view->llVal = *src.pllVal;
      break;
    case VT_UI1:
      view->bVal = *static_cast<std::uint8_t*>(src.byref);
      break;
    // A date is stored as a double, so both are read through the same pointer.
    case VT_R8:
    case VT_DATE:
      view->dblVal = *src.pdblVal;
      break;
    case VT_BOOL:
      view->boolVal = *src.pboolVal;
      break;
    case VT_BSTR:
      view->bstrVal = *src.pbstrVal;
      break;
    case VT_UNKNOWN:
      view->punkVal = *src.ppunkVal;
      break;
    case VT_DISPATCH:
      view->pdispVal = *src.ppdispVal;
      break;
    default:
      return false;
  }
  return true;
}

[[noreturn]] void ThrowConversion(HRESULT h, const VARIANT& v) {
  // Must come first: Convert reports a Null source as DISP_E_TYPEMISMATCH, and the last line would
  // turn that into an ordinary type mismatch.
  if (v.vt == VT_NULL) throw RuntimeError(kErrInvalidUseOfNull, u"");
  if (h == DISP_E_OVERFLOW) throw RuntimeError(kErrOverflow, u"");
  if (h == E_OUTOFMEMORY) throw std::bad_alloc();
  throw RuntimeError(kErrTypeMismatch, u"");
}

}  // namespace detail

namespace {

using base::Trim;
using detail::Deref;
using detail::FormatDate;
using detail::ParseDate;

// A number written in plain decimal: optional sign, digits with an optional point, an optional
// exponent. Integers stay exact; anything else goes through double.
struct Number {
  // Says which member to trust: when true, i is exact and d is its nearest double; when false,
  // only d counts.
  bool integral;
  std::int64_t i;
  double d;
};

// The whole trimmed text must be a number. "12" gives the integer 12, "1.0" is not integral
// although its value is whole, "1d3" gives 1000, and "1,5" gives nullopt.
std::optional<Number> ParseDecimal(std::u16string_view text) {
  text = Trim(text);
  std::string ascii;
  ascii.reserve(text.size());
  for (char16_t c : text) {
    // With non-ASCII characters refused here, the narrowing cast below loses nothing.
    if (c > 0x7F) return std::nullopt;
    // D is accepted as an exponent mark but std::from_chars knows only e, so it is rewritten.
    ascii.push_back(static_cast<char>(c == u'd' || c == u'D' ? u'e' : c));
  }
  std::size_t p = 0;
  if (p < ascii.size() && (ascii[p] == '+' || ascii[p] == '-')) ++p;
  std::size_t digits = 0;
  bool integral = true;
  while (p < ascii.size() && ascii[p] >= '0' && ascii[p] <= '9') ++p, ++digits;
  if (p < ascii.size() && ascii[p] == '.') {
    integral = false;
    ++p;
    while (p < ascii.size() && ascii[p] >= '0' && ascii[p] <= '9') ++p, ++digits;
  }
  // Digits on both sides of the point are counted together, so ".5" and "5." pass while "." and
  // "+" do not.
  if (digits == 0) return std::nullopt;
  if (p < ascii.size() && (ascii[p] == 'e' || ascii[p] == 'E')) {
    integral = false;
    ++p;
    if (p < ascii.size() && (ascii[p] == '+' || ascii[p] == '-')) ++p;
    std::size_t expDigits = 0;
    while (p < ascii.size() && ascii[p] >= '0' && ascii[p] <= '9') ++p, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (p != ascii.size()) return std::nullopt;
  // std::from_chars accepts a leading minus but no plus, so the plus is skipped. Reading ascii[0]
  // is valid because at least one digit was found.
  const char* first = ascii.data() + (ascii[0] == '+' ? 1 : 0);
  const char* last = ascii.data() + ascii.size();
  Number n{integral, 0, 0};
  if (integral) {
    auto [end, ec] = std::from_chars(first, last, n.i);
    if (ec == std::errc() && end == last) {
      n.d = static_cast<double>(n.i);
      return n;
    }
    n.integral = false;  // too long for 64 bits: the double decides (overflow later)
  }
  auto [end, ec] = std::from_chars(first, last, n.d);
  if (ec == std::errc::result_out_of_range) {
    n.d = (ascii[0] == '-' ? -1 : 1) * std::numeric_limits<double>::infinity();
    return n;
  }
  if (ec != std::errc() || end != last) return std::nullopt;
  return n;
}

// ---- Formatting --------------------------------------------------------------------------

std::u16string FormatDouble(double d) {
  // Also catches negative zero, which would otherwise print as "-0".
  if (d == 0) return u"0";
  char buf[64];
  // Fifteen significant digits hide binary rounding noise: 0.1 + 0.2 prints as 0.3. G drops
  // trailing zeros and changes to an exponent for large values, so 1e15 prints as 1E+15.
  std::snprintf(buf, sizeof buf, "%.15G", d);
  return Utf8ToUtf16(buf);
}

std::u16string FormatInt(std::int64_t v) {
  char buf[32];
  // The longest value, the 64-bit minimum, takes 20 characters, so the buffer cannot run out and
  // ec needs no check. No terminator is written, hence the explicit length below.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return Utf8ToUtf16(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

// ---- The conversions ---------------------------------------------------------------------

// The value of a numeric, Boolean or Empty view; nullopt for anything else.
std::optional<Number> NumberOf(const VARIANT& v) {
  switch (v.vt) {
    case VT_EMPTY:
      return Number{true, 0, 0};
    case VT_I2:
      return Number{true, v.iVal, static_cast<double>(v.iVal)};
    case VT_I4:
      return Number{true, v.lVal, static_cast<double>(v.lVal)};
    case VT_I8:
      return Number{true, v.llVal, static_cast<double>(v.llVal)};
    case VT_UI1:
      return Number{true, v.bVal, static_cast<double>(v.bVal)};
    case VT_BOOL:
      // True counts as -1, the numeric value of VARIANT_TRUE.
      return Number{true, v.boolVal ? -1 : 0, v.boolVal ? -1.0 : 0.0};
    case VT_R8:
    case VT_DATE:
      // Marked as not integral even for a whole value such as 3.0, so ToInteger takes its rounding
      // path.
      return Number{false, 0, v.dblVal};
    default:
      return std::nullopt;
  }
}

// Both bounds are inclusive, and *out is written only on success.
HRESULT ToInteger(const Number& n, std::int64_t lo, std::int64_t hi, std::int64_t* out) {
  if (n.integral) {
    if (n.i < lo || n.i > hi) return DISP_E_OVERFLOW;
    *out = n.i;
    return S_OK;
  }
  // A NaN has no integer value, and casting one to an integer would be undefined.
  if (std::isnan(n.d)) return DISP_E_OVERFLOW;
  // Halves round to even, as the classic conversions do.
  double r = std::nearbyint(n.d);
  // The range is checked after rounding. For VT_I2, 32767.4 rounds to 32767 and fits, while
  // 32767.5 rounds to 32768 and overflows.
  if (!(r >= static_cast<double>(lo) && r <= static_cast<double>(hi))) return DISP_E_OVERFLOW;
  // As a double, the upper bound of VT_I8 becomes 2^63, so the test above lets exactly that value
  // through, and the cast below would be undefined for it.
  if (r >= 9223372036854775807.0) return DISP_E_OVERFLOW;  // hi of I8 is not a double
  *out = static_cast<std::int64_t>(r);
  return S_OK;
}

HRESULT TextOf(const VARIANT& v, std::u16string* out) {
  switch (v.vt) {
    case VT_EMPTY:
      out->clear();
      return S_OK;
    case VT_BSTR:
      *out = std::u16string(BstrView(v.bstrVal));
      return S_OK;
    case VT_BOOL:
      *out = v.boolVal ? u"True" : u"False";
      return S_OK;
    case VT_I2:
      *out = FormatInt(v.iVal);
      return S_OK;
    case VT_I4:
      *out = FormatInt(v.lVal);
      return S_OK;
    case VT_I8:
      *out = FormatInt(v.llVal);
      return S_OK;
    case VT_UI1:
      *out = FormatInt(v.bVal);
      return S_OK;
    case VT_R8:
      *out = FormatDouble(v.dblVal);
      return S_OK;
    case VT_DATE:
      // The same years as a conversion to a date accepts; no text for the others.
      if (!(v.date >= -657434.0 && v.date < 2958466.0)) return DISP_E_OVERFLOW;
      *out = FormatDate(v.date);
      return S_OK;
    case VT_ARRAY | VT_UI1: {
      // The bytes taken as UTF-16 code units, little-endian; an odd last byte stands alone.
      out->clear();
      // A null array reads as the empty text.
      if (!v.parray) return S_OK;
      if (!IsByteVector(v.parray)) return DISP_E_TYPEMISMATCH;
      const auto* b = static_cast<const std::uint8_t*>(v.parray->pvData);
      std::uint32_t n = v.parray->rgsabound[0].cElements;
      // Rounded up to make room for an odd last byte: 5 bytes need 3 units.
      out->reserve((n + 1) / 2);
      // Stops before an unpaired byte. The bytes 41 00 42 (hex) give the unit 0x0041 here, and the
      // line after the loop adds 0x0042.
      for (std::uint32_t i = 0; i + 1 < n; i += 2) {
        out->push_back(static_cast<char16_t>(b[i] | (b[i + 1] << 8)));
      }
      if (n % 2) out->push_back(static_cast<char16_t>(b[n - 1]));
      return S_OK;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// Tries the value's own numeric type, then decimal text, then the words True and False, which get
// the same -1 and 0 as a VT_BOOL.
HRESULT NumberFromView(const VARIANT& v, Number* out) {
  if (auto n = NumberOf(v)) {
    *out = *n;
    return S_OK;
  }
  if (v.vt == VT_BSTR) {
    std::u16string_view text = BstrView(v.bstrVal);
    if (auto n = ParseDecimal(text)) {
      *out = *n;
      return S_OK;
    }
    std::u16string_view t = Trim(text);
    if (EqualsAsciiNoCase(t, u"True")) {
      *out = Number{true, -1, -1.0};
      return S_OK;
    }
    if (EqualsAsciiNoCase(t, u"False")) {
      *out = Number{true, 0, 0.0};
      return S_OK;
    }
  }
  return DISP_E_TYPEMISMATCH;
}

// Converts the (non-by-reference) view v into a fresh value of type vt in *out.
HRESULT Convert(const VARIANT& v, VARTYPE vt, VARIANT* out, int depth) {
  // Emptied before the first return, so the caller can clear *out whatever the outcome.
  VariantInit(out);
  // Null is settled before the other rules: it stays Null, becomes Empty on request, and is a
  // mismatch for the rest.
  if (v.vt == VT_NULL) {
    if (vt == VT_NULL) {
      out->vt = VT_NULL;
      return S_OK;
    }
    return vt == VT_EMPTY ? S_OK : DISP_E_TYPEMISMATCH;
  }
  if (vt == VT_EMPTY) return S_OK;
  // v is only a borrowed view, so even an unchanged type needs a real copy with its own string,
  // array or reference.
  if (vt == v.vt) return VariantCopy(out, &v);

  // An object converts to a plain value through its default member.
  if ((v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) && vt != VT_DISPATCH && vt != VT_UNKNOWN) {
    // Only one default member is followed. If its value is again an object, the recursive call
    // arrives with depth 1 and stops here, so objects that return each other cannot recurse
    // without end.
    if (depth > 0 || !v.punkVal) return DISP_E_TYPEMISMATCH;
    ComPtr<IDispatch> disp;
    if (FAILED(v.punkVal->QueryInterface(IDispatch::iid, disp.out())) || !disp) {
      return DISP_E_TYPEMISMATCH;
    }
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // Owns what the object returns and must outlive the nested Convert, which reads it through a
    // borrowed view.
    Variant value;
    // Member 0 is the default member in IDispatch's numbering, read as a property without
    // arguments.
    HRESULT h =
        disp->Invoke(0, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, value.out(), nullptr, nullptr);
    // The object's own error code is not passed on; the caller sees a type mismatch.
    if (FAILED(h)) return DISP_E_TYPEMISMATCH;
    VARIANT view;
    if (!Deref(value.raw(), &view)) return DISP_E_TYPEMISMATCH;
    return Convert(view, vt, out, depth + 1);
  }

  switch (vt) {
    case VT_NULL:
      out->vt = VT_NULL;
      // Only Empty turns into Null. On the failing path the tag set above does no harm, as a
      // VT_NULL owns nothing.
      return v.vt == VT_EMPTY ? S_OK : DISP_E_TYPEMISMATCH;
    case VT_BSTR: {
      std::u16string text;
      if (HRESULT h = TextOf(v, &text); FAILED(h)) return h;
      // The length is passed explicitly so that zero characters within the text survive.
      BSTR b = SysAllocStringLen(text.data(), static_cast<std::uint32_t>(text.size()));
      if (!b) return E_OUTOFMEMORY;
      out->vt = VT_BSTR;
      out->bstrVal = b;
      return S_OK;
    }
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_UI1: {
      Number n;
      if (HRESULT h = NumberFromView(v, &n); FAILED(h)) return h;
      std::int64_t i = 0;
      // The target type chooses the bounds, so the casts below cannot lose bits: 300 is an
      // overflow for VT_UI1 but fits VT_I2.
      HRESULT h = vt == VT_I2    ? ToInteger(n, INT16_MIN, INT16_MAX, &i)
                  : vt == VT_I4  ? ToInteger(n, INT32_MIN, INT32_MAX, &i)
                  : vt == VT_UI1 ? ToInteger(n, 0, 255, &i)
                                 : ToInteger(n, INT64_MIN, INT64_MAX, &i);
      if (FAILED(h)) return h;
      out->vt = vt;
      if (vt == VT_I2) out->iVal = static_cast<std::int16_t>(i);
      if (vt == VT_I4) out->lVal = static_cast<std::int32_t>(i);
      if (vt == VT_I8) out->llVal = i;
      if (vt == VT_UI1) out->bVal = static_cast<std::uint8_t>(i);
      return S_OK;
    }
    case VT_R8: {
      Number n;
      if (HRESULT h = NumberFromView(v, &n); FAILED(h)) return h;
      // Text too large for a double, such as "1E400", arrives as infinity and is reported instead
      // of stored.
      if (std::isinf(n.d)) return DISP_E_OVERFLOW;
      out->vt = VT_R8;
      out->dblVal = n.d;
      return S_OK;
    }
    case VT_DATE: {
      double d;
      if (v.vt == VT_BSTR) {
        auto parsed = ParseDate(BstrView(v.bstrVal));
        if (!parsed) {
          // Text that ParseDate does not take may still be a plain number, which is then used as
          // the date's day count.
          auto n = ParseDecimal(BstrView(v.bstrVal));
          if (!n) return DISP_E_TYPEMISMATCH;
          parsed = n->d;
        }
        d = *parsed;
      } else {
        // Numbers and Booleans are day counts as they stand, and Empty is day 0.
        auto n = NumberOf(v);
        if (!n) return DISP_E_TYPEMISMATCH;
        d = n->d;
      }
      // The representable years are 100 to 9999.
      if (!(d >= -657434.0 && d < 2958466.0)) return DISP_E_OVERFLOW;
      // d is no NaN here: the test above is negated, and comparisons with a NaN are false, so it
      // was rejected too.
      out->vt = VT_DATE;
      out->date = d;
      return S_OK;
    }
    case VT_BOOL: {
      Number n;
      if (HRESULT h = NumberFromView(v, &n); FAILED(h)) return h;
      // The value is not rounded first, so 0.4 is True although it converts to the integer 0.
      bool truth = n.integral ? n.i != 0 : n.d != 0;
      out->vt = VT_BOOL;
      out->boolVal = truth ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
    case VT_UNKNOWN:
      if (v.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
      out->vt = VT_UNKNOWN;
      out->punkVal = v.pdispVal;
      // The source keeps its own reference, so the result needs another.
      if (out->punkVal) out->punkVal->AddRef();
      return S_OK;
    case VT_DISPATCH: {
      if (v.vt != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
      IDispatch* d = nullptr;
      // QueryInterface already adds the reference that the result takes over, so no AddRef
      // follows. A null object skips the call and becomes a null VT_DISPATCH.
      if (v.punkVal &&
          FAILED(v.punkVal->QueryInterface(IDispatch::iid, reinterpret_cast<void**>(&d)))) {
        return DISP_E_TYPEMISMATCH;
      }
      out->vt = VT_DISPATCH;
      out->pdispVal = d;
      return S_OK;
    }
    case VT_ARRAY | VT_UI1: {
      if (v.vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
      // The string's storage is taken byte for byte, the reverse of what TextOf does with a byte
      // array: "AB" gives the four bytes 41 00 42 00 in hex.
      std::uint32_t bytes = SysStringByteLen(v.bstrVal);
      SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, bytes);
      if (!sa) return E_OUTOFMEMORY;
      // A null string has length 0 and must not reach memcpy.
      if (bytes) std::memcpy(sa->pvData, v.bstrVal, bytes);
      out->vt = VT_ARRAY | VT_UI1;
      out->parray = sa;
      return S_OK;
    }
    // A known type that nothing but another VT_ERROR converts to, so it is a mismatch, whereas
    // unknown targets are reported as bad types.
    case VT_ERROR:
      return DISP_E_TYPEMISMATCH;
    default:
      return DISP_E_BADVARTYPE;
  }
}

}  // namespace

// The flags parameter is unnamed and has no effect. On failure dst keeps its old value.
HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, std::uint16_t, VARTYPE vt) {
  if (!dst || !src) return E_INVALIDARG;
  // A result by reference would need storage to point at, which this function does not have.
  if (vt & VT_BYREF) return DISP_E_BADVARTYPE;
  VARIANT view;
  if (!Deref(*src, &view)) return E_INVALIDARG;
  VARIANT result;
  if (HRESULT h = Convert(view, vt, &result, 0); FAILED(h)) {
    VariantClear(&result);
    return h;
  }
  if (dst == src && (src->vt & VT_BYREF)) {
    *dst = result;  // the reference owned nothing
    return S_OK;
  }
  // Clearing waits until the conversion is done: when dst equals src, the view borrowed its string
  // or array from dst, and clearing earlier would free what Convert reads.
  if (HRESULT h = VariantClear(dst); FAILED(h)) {
    VariantClear(&result);
    return h;
  }
  *dst = result;
  return S_OK;
}

}  // namespace com
