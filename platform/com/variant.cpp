#include "platform/com/variant.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "platform/base/dates.h"
#include "platform/base/text.h"
#include "platform/com/dispatch.h"
#include "platform/com/error.h"
#include "platform/com/utf.h"

namespace com {

bool IsByteVector(const SAFEARRAY* sa) {
  return sa && sa->cDims == 1 && sa->cbElements == 1;
}

namespace {

// ---- SAFEARRAY helpers -------------------------------------------------------------------

// ---- Dates (platform/base/dates.h) -------------------------------------------------------

std::u16string FormatDate(DATE date) {
  const base::DateParts parts = base::SplitDate(date, 86400);
  const std::int64_t days = parts.serial, seconds = parts.timeUnits;
  char buf[64];
  int n = 0;
  if (days != 0 || seconds == 0) {
    n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(parts.date.year),
                      parts.date.month, parts.date.day);
  }
  if (seconds != 0) {
    n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), "%s%02d:%02d:%02d",
                       n ? " " : "", static_cast<int>(seconds / 3600),
                       static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  }
  return Utf8ToUtf16(std::string_view(buf, static_cast<std::size_t>(n)));
}

// ---- Text parsing ------------------------------------------------------------------------

using base::Trim;

// A number written in plain decimal: optional sign, digits with an optional point, an optional
// exponent. Integers stay exact; anything else goes through double.
struct Number {
  bool integral;
  std::int64_t i;
  double d;
};

std::optional<Number> ParseDecimal(std::u16string_view text) {
  text = Trim(text);
  std::string ascii;
  ascii.reserve(text.size());
  for (char16_t c : text) {
    if (c > 0x7F) return std::nullopt;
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

// "yyyy-mm-dd", "yyyy/mm/dd", optionally followed by " hh:nn[:ss]"; or a time alone.
std::optional<DATE> ParseDate(std::u16string_view text) {
  text = Trim(text);
  std::string s = Utf16ToUtf8(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
  bool haveDate = false, haveTime = false;
  const char* p = s.c_str();
  if (std::sscanf(p, "%4d-%2d-%2d%n", &y, &mo, &d, &used) == 3 ||
      std::sscanf(p, "%4d/%2d/%2d%n", &y, &mo, &d, &used) == 3) {
    haveDate = true;
    p += used;
    while (*p == ' ') ++p;
  }
  if (*p) {
    used = 0;
    if (std::sscanf(p, "%2d:%2d:%2d%n", &h, &mi, &sec, &used) == 3 ||
        (used = 0, std::sscanf(p, "%2d:%2d%n", &h, &mi, &used) == 2)) {
      haveTime = true;
      p += used;
    }
  }
  if ((!haveDate && !haveTime) || *p) return std::nullopt;
  if (haveDate) {
    if (y < 100 || y > 9999 || mo < 1 || d < 1 ||
        !base::IsCivilDate(y, static_cast<unsigned>(mo), static_cast<unsigned>(d))) {
      return std::nullopt;  // e.g. February 30
    }
  }
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 59) return std::nullopt;
  const double frac = (h * 3600 + mi * 60 + sec) / 86400.0;
  if (!haveDate) return frac;
  return base::MakeDate({y, static_cast<unsigned>(mo), static_cast<unsigned>(d)}, frac);
}

// ---- Formatting --------------------------------------------------------------------------

std::u16string FormatDouble(double d) {
  if (d == 0) return u"0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15G", d);
  return Utf8ToUtf16(buf);
}

std::u16string FormatInt(std::int64_t v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return Utf8ToUtf16(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

// ---- The conversions ---------------------------------------------------------------------

// A shallow view of the value a VARIANT holds, following VT_BYREF (and a by-reference
// VARIANT) once. Owns nothing.
bool Deref(const VARIANT& src, VARIANT* view) {
  *view = src;
  if (!(src.vt & VT_BYREF)) return true;
  if (!src.byref) return false;
  VARTYPE base = static_cast<VARTYPE>(src.vt & ~VT_BYREF);
  if (base == VT_VARIANT) {
    if (src.pvarVal->vt & VT_BYREF) return Deref(*src.pvarVal, view);
    *view = *src.pvarVal;
    return true;
  }
  view->vt = base;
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
      return Number{true, v.boolVal ? -1 : 0, v.boolVal ? -1.0 : 0.0};
    case VT_R8:
    case VT_DATE:
      return Number{false, 0, v.dblVal};
    default:
      return std::nullopt;
  }
}

HRESULT ToInteger(const Number& n, std::int64_t lo, std::int64_t hi, std::int64_t* out) {
  if (n.integral) {
    if (n.i < lo || n.i > hi) return DISP_E_OVERFLOW;
    *out = n.i;
    return S_OK;
  }
  if (std::isnan(n.d)) return DISP_E_OVERFLOW;
  // Halves round to even, as the classic conversions do.
  double r = std::nearbyint(n.d);
  if (!(r >= static_cast<double>(lo) && r <= static_cast<double>(hi))) return DISP_E_OVERFLOW;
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
      if (!v.parray) return S_OK;
      if (!IsByteVector(v.parray)) return DISP_E_TYPEMISMATCH;
      const auto* b = static_cast<const std::uint8_t*>(v.parray->pvData);
      std::uint32_t n = v.parray->rgsabound[0].cElements;
      out->reserve((n + 1) / 2);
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
  VariantInit(out);
  if (v.vt == VT_NULL) {
    if (vt == VT_NULL) {
      out->vt = VT_NULL;
      return S_OK;
    }
    return vt == VT_EMPTY ? S_OK : DISP_E_TYPEMISMATCH;
  }
  if (vt == VT_EMPTY) return S_OK;
  if (vt == v.vt) return VariantCopy(out, &v);

  // An object converts to a plain value through its default member.
  if ((v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) && vt != VT_DISPATCH && vt != VT_UNKNOWN) {
    if (depth > 0 || !v.punkVal) return DISP_E_TYPEMISMATCH;
    ComPtr<IDispatch> disp;
    if (FAILED(v.punkVal->QueryInterface(IDispatch::iid, disp.out())) || !disp) {
      return DISP_E_TYPEMISMATCH;
    }
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    Variant value;
    HRESULT h =
        disp->Invoke(0, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, value.out(), nullptr, nullptr);
    if (FAILED(h)) return DISP_E_TYPEMISMATCH;
    VARIANT view;
    if (!Deref(value.raw(), &view)) return DISP_E_TYPEMISMATCH;
    return Convert(view, vt, out, depth + 1);
  }

  switch (vt) {
    case VT_NULL:
      out->vt = VT_NULL;
      return v.vt == VT_EMPTY ? S_OK : DISP_E_TYPEMISMATCH;
    case VT_BSTR: {
      std::u16string text;
      if (HRESULT h = TextOf(v, &text); FAILED(h)) return h;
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
          auto n = ParseDecimal(BstrView(v.bstrVal));
          if (!n) return DISP_E_TYPEMISMATCH;
          parsed = n->d;
        }
        d = *parsed;
      } else {
        auto n = NumberOf(v);
        if (!n) return DISP_E_TYPEMISMATCH;
        d = n->d;
      }
      // The representable years are 100 to 9999.
      if (!(d >= -657434.0 && d < 2958466.0)) return DISP_E_OVERFLOW;
      out->vt = VT_DATE;
      out->date = d;
      return S_OK;
    }
    case VT_BOOL: {
      Number n;
      if (HRESULT h = NumberFromView(v, &n); FAILED(h)) return h;
      bool truth = n.integral ? n.i != 0 : n.d != 0;
      out->vt = VT_BOOL;
      out->boolVal = truth ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
    case VT_UNKNOWN:
      if (v.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
      out->vt = VT_UNKNOWN;
      out->punkVal = v.pdispVal;
      if (out->punkVal) out->punkVal->AddRef();
      return S_OK;
    case VT_DISPATCH: {
      if (v.vt != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
      IDispatch* d = nullptr;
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
      std::uint32_t bytes = SysStringByteLen(v.bstrVal);
      SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, bytes);
      if (!sa) return E_OUTOFMEMORY;
      if (bytes) std::memcpy(sa->pvData, v.bstrVal, bytes);
      out->vt = VT_ARRAY | VT_UI1;
      out->parray = sa;
      return S_OK;
    }
    case VT_ERROR:
      return DISP_E_TYPEMISMATCH;
    default:
      return DISP_E_BADVARTYPE;
  }
}

[[noreturn]] void ThrowConversion(HRESULT h, const VARIANT& v) {
  if (v.vt == VT_NULL) throw RuntimeError(kErrInvalidUseOfNull, u"");
  if (h == DISP_E_OVERFLOW) throw RuntimeError(kErrOverflow, u"");
  if (h == E_OUTOFMEMORY) throw std::bad_alloc();
  throw RuntimeError(kErrTypeMismatch, u"");
}

}  // namespace

// ---- SAFEARRAY ---------------------------------------------------------------------------

namespace {

// A byte vector whose contents the caller writes at once: not zeroed first, since for a
// large picture that is a second pass over memory that is about to be overwritten.
SAFEARRAY* NewByteVector(std::int32_t lbound, std::uint32_t count) {
  auto* sa = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
  if (!sa) return nullptr;
  sa->pvData = std::malloc(count ? count : 1);
  if (!sa->pvData) {
    std::free(sa);
    return nullptr;
  }
  sa->cDims = 1;
  sa->cbElements = 1;
  sa->rgsabound[0].cElements = count;
  sa->rgsabound[0].lLbound = lbound;
  return sa;
}

}  // namespace

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, std::int32_t lbound, std::uint32_t count) {
  if (vt != VT_UI1) return nullptr;
  SAFEARRAY* sa = NewByteVector(lbound, count);
  if (sa && count) std::memset(sa->pvData, 0, count);
  return sa;
}

SAFEARRAY* SafeArrayBorrow(const SAFEARRAY* of) {
  if (!of || !IsByteVector(of)) return nullptr;
  auto* sa = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
  if (!sa) return nullptr;
  *sa = *of;
  sa->fFeatures = FADF_STATIC;
  sa->cLocks = 0;
  return sa;
}

HRESULT SafeArrayDestroy(SAFEARRAY* sa) {
  if (!sa) return S_OK;
  if (sa->cLocks) return DISP_E_ARRAYISLOCKED;
  if (!(sa->fFeatures & FADF_STATIC)) std::free(sa->pvData);
  std::free(sa);
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* sa, void** data) {
  if (!sa || !data) return E_INVALIDARG;
  ++sa->cLocks;
  *data = sa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* sa) {
  if (!sa) return E_INVALIDARG;
  if (sa->cLocks == 0) return E_UNEXPECTED;
  --sa->cLocks;
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* sa, std::uint32_t dim, std::int32_t* out) {
  if (!sa || !out) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *out = sa->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* sa, std::uint32_t dim, std::int32_t* out) {
  if (!sa || !out) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *out = static_cast<std::int32_t>(static_cast<std::int64_t>(sa->rgsabound[0].lLbound) +
                                   sa->rgsabound[0].cElements - 1);
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* sa, SAFEARRAY** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!sa) return S_OK;
  if (!IsByteVector(sa)) return E_INVALIDARG;
  SAFEARRAY* copy = NewByteVector(sa->rgsabound[0].lLbound, sa->rgsabound[0].cElements);
  if (!copy) return E_OUTOFMEMORY;
  if (sa->rgsabound[0].cElements) {
    std::memcpy(copy->pvData, sa->pvData, sa->rgsabound[0].cElements);
  }
  *out = copy;
  return S_OK;
}

// ---- VARIANT -----------------------------------------------------------------------------

void VariantInit(VARIANT* v) {
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (!(v->vt & VT_BYREF)) {
    if (v->vt & VT_ARRAY) {
      if (HRESULT h = SafeArrayDestroy(v->parray); FAILED(h)) return h;
    } else {
      switch (v->vt) {
        case VT_BSTR:
          SysFreeString(v->bstrVal);
          break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
          if (v->punkVal) v->punkVal->Release();
          break;
        default:
          break;
      }
    }
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dst, const VARIANT* src) {
  if (!dst || !src) return E_INVALIDARG;
  if (dst == src) return S_OK;
  VARIANT copy = *src;
  if (!(src->vt & VT_BYREF)) {
    if (src->vt & VT_ARRAY) {
      if (HRESULT h = SafeArrayCopy(src->parray, &copy.parray); FAILED(h)) return h;
    } else if (src->vt == VT_BSTR && src->bstrVal) {
      copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
      if (!copy.bstrVal) return E_OUTOFMEMORY;
    } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) {
      src->punkVal->AddRef();
    }
  }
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
  if (!Deref(*src, &view)) return E_INVALIDARG;
  if (dst == src) {
    if (!(src->vt & VT_BYREF)) return S_OK;
    VARIANT copy;
    VariantInit(&copy);
    if (HRESULT h = VariantCopy(&copy, &view); FAILED(h)) return h;
    // dst held only a reference, which owns nothing.
    *dst = copy;
    return S_OK;
  }
  return VariantCopy(dst, &view);
}

HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, std::uint16_t, VARTYPE vt) {
  if (!dst || !src) return E_INVALIDARG;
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
  if (HRESULT h = VariantClear(dst); FAILED(h)) {
    VariantClear(&result);
    return h;
  }
  *dst = result;
  return S_OK;
}

// ---- Variant -----------------------------------------------------------------------------

Variant::Variant(const VARIANT& v) {
  VariantInit(&v_);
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
  r.v_.bstrVal = Bstr(s).Detach();
  r.v_.vt = VT_BSTR;
  return r;
}

Variant Variant::Bytes(std::span<const std::uint8_t> bytes) {
  SAFEARRAY* sa = NewByteVector(0, static_cast<std::uint32_t>(bytes.size()));
  if (!sa) throw std::bad_alloc();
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
  VariantInit(&out);
  if (HRESULT h = VariantChangeType(&out, &v_, 0, VT_BSTR); FAILED(h)) ThrowConversion(h, v_);
  Bstr b = Bstr::Attach(out.bstrVal);
  return b.str();
}

std::int32_t Variant::ToI4() const {
  VARIANT out;
  VariantInit(&out);
  if (HRESULT h = VariantChangeType(&out, &v_, 0, VT_I4); FAILED(h)) ThrowConversion(h, v_);
  return out.lVal;
}

bool Variant::ToBool() const {
  VARIANT out;
  VariantInit(&out);
  if (HRESULT h = VariantChangeType(&out, &v_, 0, VT_BOOL); FAILED(h)) ThrowConversion(h, v_);
  return out.boolVal != VARIANT_FALSE;
}

std::span<const std::uint8_t> Variant::ByteView() const {
  VARIANT view;
  if (!Deref(v_, &view) || view.vt != (VT_ARRAY | VT_UI1) || !IsByteVector(view.parray)) {
    return {};
  }
  return {static_cast<const std::uint8_t*>(view.parray->pvData),
          view.parray->rgsabound[0].cElements};
}

std::vector<std::uint8_t> Variant::ToBytes() const {
  VARIANT view;
  if (!Deref(v_, &view)) throw RuntimeError(kErrTypeMismatch, u"");
  if (view.vt == VT_NULL) throw RuntimeError(kErrInvalidUseOfNull, u"");
  if (view.vt != (VT_ARRAY | VT_UI1)) throw RuntimeError(kErrTypeMismatch, u"");
  auto bytes = ByteView();
  return {bytes.begin(), bytes.end()};
}

}  // namespace com
