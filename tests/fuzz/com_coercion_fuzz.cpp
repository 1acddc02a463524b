// IDispatch argument coercion: VariantChangeType between every pair of the supported types,
// and DispInvoke over a small description with arbitrary argument lists (counts, types,
// by-reference storage, named arguments). Nothing crashes or leaks, a success always has the
// asked-for type, and the method is called only with arguments of its declared types.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/by_ref.h"
#include "platform/com/dispatch.h"
#include "platform/com/typeinfo.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using namespace com;

// Deals out the input byte by byte and gives zeros once it is used up, so an input of any length,
// even an empty one, drives a complete run, and the same input repeats it. It keeps only a
// pointer: the data must outlive it.
class Reader {
 public:
  Reader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  std::uint8_t Byte() { return i_ < n_ ? d_[i_++] : 0; }
  template <class T>
  T Pod() {
    // Copies raw bytes into the value, so every bit pattern can turn up, for a double also NaN and
    // the infinities. T must be trivially copyable.
    T v{};
    std::uint8_t b[sizeof(T)] = {};
    for (auto& x : b) x = Byte();
    std::memcpy(&v, b, sizeof(T));
    return v;
  }
  std::u16string Text() {
    std::size_t len = Byte() % 24;
    std::u16string s;
    for (std::size_t k = 0; k < len; ++k) {
      std::uint8_t b = Byte();
      // Mostly digits, signs, blanks and letters, so that numeric texts turn up; 0xF? bytes
      // give wide and surrogate units.
      static constexpr char16_t kPick[] = u"0123456789+-. eEtTrRuUfFaAlLsS,&xX";
      if (b >= 0xF0) {
        // 0xF0 gives 0xD7F0 to 0xD7FF, just below the surrogates; 0xF1 to 0xFF give 0xD800 to
        // 0xD8EF. These are all high surrogates and no low one is ever made, so they stay
        // unpaired.
        s.push_back(static_cast<char16_t>(0xD7F0 + (b - 0xF0) * 16 + Byte() % 16));
      } else {
        // The extra minus one leaves out the literal's closing NUL, so no text contains one.
        s.push_back(kPick[b % (sizeof(kPick) / sizeof(kPick[0]) - 1)]);
      }
    }
    return s;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t i_ = 0;
};

constexpr VARTYPE kValueTypes[] = {
    VT_EMPTY, VT_NULL, VT_I2,  VT_I4, VT_R8,    VT_DATE,
    VT_BSTR,  VT_BOOL, VT_UI1, VT_I8, VT_ERROR, static_cast<VARTYPE>(VT_ARRAY | VT_UI1)};

// A value of one of the plain types, built from the input.
Variant MakeValue(Reader& r) {
  const VARTYPE vt = kValueTypes[r.Byte() % std::size(kValueTypes)];
  VARIANT v;
  VariantInit(&v);
  switch (vt) {
    case VT_EMPTY:
      break;
    case VT_NULL:
      return Variant::Null();
    case VT_I2:
      v.vt = VT_I2;
      v.iVal = r.Pod<std::int16_t>();
      break;
    case VT_I4:
      return Variant::I4(r.Pod<std::int32_t>());
    case VT_R8:
      return Variant::R8(r.Pod<double>());
    case VT_DATE:
      v.vt = VT_DATE;
      // Any double, so the date may be far out of range or NaN. FuzzChangeType allows for that.
      v.date = r.Pod<double>();
      break;
    case VT_BSTR:
      return Variant::Text(r.Text());
    case VT_BOOL:
      return Variant::Bool(r.Byte() & 1);
    case VT_UI1:
      v.vt = VT_UI1;
      v.bVal = r.Byte();
      break;
    case VT_I8:
      return Variant::I8(r.Pod<std::int64_t>());
    case VT_ERROR:
      v.vt = VT_ERROR;
      v.scode = r.Pod<std::int32_t>();
      break;
    // The byte array is the one type left for this branch. Its length is 0 to 8, so empty arrays
    // occur too.
    default: {
      std::vector<std::uint8_t> bytes(r.Byte() % 9);
      for (auto& b : bytes) b = r.Byte();
      return Variant::Bytes(bytes);
    }
  }
  // Reached only by the types filled in by hand above; the others have returned already.
  return Variant::Attach(v);
}

// Also asks for types MakeValue does not produce, such as VT_DISPATCH. Those conversions may fail,
// but must not report success with another type.
constexpr VARTYPE kTargets[] = {
    VT_BSTR,    VT_I4,       VT_I2,      VT_BOOL,  VT_R8,
    VT_EMPTY,   VT_NULL,     VT_DATE,    VT_I8,    VT_UI1,
    VT_VARIANT, VT_DISPATCH, VT_UNKNOWN, VT_ERROR, static_cast<VARTYPE>(VT_ARRAY | VT_UI1)};

void FuzzChangeType(Reader& r) {
  Variant src = MakeValue(r);
  const VARTYPE target = kTargets[r.Byte() % std::size(kTargets)];
  Variant dst;
  const HRESULT h = VariantChangeType(dst.out(), &src.raw(), 0, target);
  // Only the years 100 to 9999 have a text; a date outside them is an overflow, as when
  // text is converted to a date.
  const bool representable =
      src.vt() != VT_DATE || (src.raw().date >= -657434.0 && src.raw().date < 2958466.0);
  // Dates count days from 30 December 1899: -657434 is 1 January 100, and 2958466 is 1 January
  // 10000, the first day too late. NaN fails both comparisons, so it counts as not representable.
  if (target == VT_BSTR && !representable) FUZZ_CHECK(h == DISP_E_OVERFLOW);
  if (SUCCEEDED(h)) {
    FUZZ_CHECK(dst.vt() == target);
    // Only a 32-bit integer is taken through text, as its decimal form is exact.
    if (target == VT_I4) {
      // Through text and back gives the same number.
      Variant text, back;
      FUZZ_CHECK(SUCCEEDED(VariantChangeType(text.out(), &dst.raw(), 0, VT_BSTR)));
      FUZZ_CHECK(SUCCEEDED(VariantChangeType(back.out(), &text.raw(), 0, VT_I4)));
      FUZZ_CHECK(back.raw().lVal == dst.raw().lVal);
    }
  } else {
    // A failed conversion must leave the destination empty, with nothing half built in it.
    FUZZ_CHECK(dst.vt() == VT_EMPTY);
  }
  // In place, as callers coerce their own arguments.
  Variant self = src;
  // Source and destination are the same VARIANT, so the conversion must finish reading the old
  // value before it releases or overwrites it. The outcome must match that of the separate
  // destination.
  const HRESULT h2 = VariantChangeType(&self.raw(), &self.raw(), 0, target);
  FUZZ_CHECK(h2 == h);
  if (SUCCEEDED(h2)) FUZZ_CHECK(self.vt() == target);
}

// ---- DispInvoke over a small interface ------------------------------------------------

constexpr std::uint8_t kIn = PARAMFLAG_FIN;
constexpr std::uint8_t kInOut = PARAMFLAG_FIN | PARAMFLAG_FOUT;
constexpr std::uint8_t kRet = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;

constexpr ParamDesc kWriteParams[] = {{u"id", VT_I4, kIn},
                                      {u"text", VT_BSTR, kIn},
                                      {u"flag", VT_BOOL, kIn},
                                      {u"value", VT_VARIANT, kIn},
                                      {u"err", VT_BSTR, kInOut}};
constexpr ParamDesc kMixParams[] = {{u"small", VT_I2, kIn},
                                    {u"real", VT_R8, kIn},
                                    {u"object", VT_DISPATCH, kIn, u"IDispatch"},
                                    {u"count", VT_I4, kInOut},
                                    {u"state", VT_BOOL, kInOut},
                                    {u"any", VT_VARIANT, kInOut}};

// Every argument has its declared shape; the in/out ones are then written.
template <std::size_t N>
HRESULT Check(const ParamDesc (&params)[N], VARIANT* a, VARIANT* ret) {
  // This pass only checks; writing starts once every argument has passed.
  for (std::size_t i = 0; i < N; ++i) {
    const ParamDesc& p = params[i];
    if (p.flags & PARAMFLAG_FOUT) {
      FUZZ_CHECK(a[i].vt == (VT_BYREF | p.vt));
      FUZZ_CHECK(a[i].byref != nullptr);
    } else if (p.vt == VT_DISPATCH) {
      // An object parameter may also arrive as a plain IUnknown or be absent, as empty or null.
      FUZZ_CHECK(a[i].vt == VT_DISPATCH || a[i].vt == VT_UNKNOWN || a[i].vt == VT_EMPTY ||
                 a[i].vt == VT_NULL);
    } else if (p.vt != VT_VARIANT) {
      // A by-value VT_VARIANT is left unchecked, since it may hold any type.
      FUZZ_CHECK(a[i].vt == p.vt);
    }
    if (p.vt == VT_BSTR && !(p.flags & PARAMFLAG_FOUT)) {
      (void)BstrView(a[i].bstrVal).size();
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    const ParamDesc& p = params[i];
    if (!(p.flags & PARAMFLAG_FOUT)) continue;
    switch (p.vt) {
      case VT_BSTR:
        // An in/out string passes to the callee, which frees the old one before storing its own;
        // otherwise the caller's text would leak. SysFreeString accepts null.
        SysFreeString(*a[i].pbstrVal);
        *a[i].pbstrVal = SysAllocString(u"written");
        break;
      case VT_I4:
        // Wraps rather than overflows: the value is whatever the caller passed.
        *a[i].plVal = static_cast<std::int32_t>(static_cast<std::uint32_t>(*a[i].plVal) + 1u);
        break;
      // VARIANT_TRUE is -1, all bits set, so inverting the bits swaps it with VARIANT_FALSE, 0.
      case VT_BOOL:
        *a[i].pboolVal = ~*a[i].pboolVal;
        break;
      case VT_VARIANT: {
        // Releases what the caller's VARIANT held. The new text is then detached, as t's
        // destructor would otherwise free the string just handed over.
        VariantClear(a[i].pvarVal);
        Variant t = Variant::Text(u"new");
        *a[i].pvarVal = t.Detach();
        break;
      }
      default:
        break;
    }
  }
  ret->vt = VT_BOOL;
  ret->boolVal = VARIANT_TRUE;
  return S_OK;
}

// The method table takes plain function pointers, so each method has a small function that binds
// its own parameter list to Check.
HRESULT InvokeWrite(IUnknown*, VARIANT* a, VARIANT* ret) {
  return Check(kWriteParams, a, ret);
}
HRESULT InvokeMix(IUnknown*, VARIANT* a, VARIANT* ret) {
  return Check(kMixParams, a, ret);
}

// Each entry must pair a parameter list with the function that checks that same list, because
// Check indexes the arguments by it.
constexpr MethodDesc kMethods[] = {
    {u"Write", 0x60030000, kWriteParams, {u"", VT_BOOL, kRet}, &InvokeWrite},
    {u"Mix", 0x60030001, kMixParams, {u"", VT_BOOL, kRet}, &InvokeMix},
};

struct ITarget : IDispatch {
  static constexpr IID iid = MakeGuid("0F1A2B3C-4D5E-4F60-8172-8394A5B6C7D8");
  using BaseInterface = IDispatch;
  static const InterfaceDesc& Desc() {
    static const InterfaceDesc d{u"ITarget", iid, 1, 0, TYPEFLAG_FDUAL, kMethods};
    return d;
  }

 protected:
  // Protected, so that nobody can delete the object through an interface pointer; its life is
  // governed by the reference count.
  ~ITarget() = default;
};

class TargetObject final : public ComObject<TargetObject, DispatchImpl<ITarget>> {};

// The storage a caller passes by reference.
struct ByRefStore {
  std::int32_t i4 = 0;
  std::int16_t i2 = 0;
  double r8 = 0;
  VARIANT_BOOL b = VARIANT_FALSE;
  BSTR text = nullptr;
  VARIANT var;
  ByRefStore() { VariantInit(&var); }
  // Frees whatever is there after the call, be it the value put in at first or the one Check wrote
  // in its place.
  ~ByRefStore() {
    SysFreeString(text);
    VariantClear(&var);
  }
};

void FuzzInvoke(Reader& r) {
  ComPtr<TargetObject> obj = MakeObject<TargetObject>();
  ComPtr<IDispatch> disp;
  FUZZ_CHECK(obj->QueryInterface(IDispatch::iid, disp.out()) == S_OK);

  const std::uint32_t count = r.Byte() % 8;
  // The arguments point into this array, so it must neither move nor go before Invoke returns.
  // Eight places suffice, as count is at most 7.
  std::array<ByRefStore, 8> stores;
  std::vector<Variant> owned(count);  // values the by-value arguments hold
  // Plain copies that own nothing: stores and owned release the values, so clearing these as well
  // would free them twice.
  std::vector<VARIANT> args(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t kind = r.Byte();
    VariantInit(&args[i]);
    ByRefStore& s = stores[i];
    switch (kind % 8) {
      case 0:
        s.text = Bstr(r.Text()).Detach();
        args[i] = ByRef(s.text);
        break;
      case 1:
        s.i4 = r.Pod<std::int32_t>();
        args[i] = ByRef(s.i4);
        break;
      case 2:
        s.b = r.Byte() & 1 ? VARIANT_TRUE : VARIANT_FALSE;
        args[i] = ByRef(s.b);
        break;
      case 3:
        s.var = MakeValue(r).Detach();
        args[i] = ByRef(s.var);
        break;
      case 4:
        s.i2 = r.Pod<std::int16_t>();
        args[i] = ByRef(VT_I2, &s.i2);
        break;
      case 5:
        owned[i] = Variant::Dispatch(disp.get());
        args[i] = owned[i].raw();
        break;
      default:
        owned[i] = MakeValue(r);
        args[i] = owned[i].raw();
        break;
    }
  }
  // From none to all of the arguments are named; without arguments no byte is read for it.
  const std::uint32_t named = count ? r.Byte() % (count + 1) : 0;
  std::vector<DISPID> names(named);
  // The byte is taken as signed, so names run from -8 to 8: 0xFD gives -3, DISPID_PROPERTYPUT.
  // Repeated names and positions past the last parameter come up too.
  for (auto& n : names) n = static_cast<std::int8_t>(r.Byte()) % 9;
  DISPPARAMS params{args.data(), names.empty() ? nullptr : names.data(), count, named};
  // Two ids from the method table, one just past them, and the reserved 0 and -1, which the table
  // does not hold.
  const DISPID ids[] = {0x60030000, 0x60030001, 0x60030002, 0, -1};
  const DISPID id = ids[r.Byte() % std::size(ids)];
  const std::uint16_t flags = (r.Byte() & 1) ? DISPATCH_METHOD : DISPATCH_PROPERTYGET;
  Variant result;
  EXCEPINFO excep{};
  // Starts out of range, so a type error that leaves the index unset fails the check at the end.
  std::uint32_t argErr = 0xFFFFFFFF;
  const HRESULT h = disp->Invoke(id, GUID_NULL, 0, flags, &params, result.out(), &excep, &argErr);
  // The strings in EXCEPINFO belong to the caller, whatever the result. Those not set are still
  // null from the initialisation.
  SysFreeString(excep.bstrSource);
  SysFreeString(excep.bstrDescription);
  SysFreeString(excep.bstrHelpFile);
  if (SUCCEEDED(h)) {
    FUZZ_CHECK(result.vt() == VT_BOOL);
  } else {
    FUZZ_CHECK(result.vt() == VT_EMPTY);
    // A type or range error must point to one of the arguments passed, so it cannot occur with an
    // empty list.
    if (h == DISP_E_TYPEMISMATCH || h == DISP_E_OVERFLOW) FUZZ_CHECK(argErr < count);
  }
}

}  // namespace

// The lowest bit of the first byte picks the half to run, and the rest of the input feeds it. An
// empty input reads as zero and so goes to FuzzChangeType.
ORLINDE_FUZZ_TARGET(com_coercion) {
  Reader r(data, size);
  if (r.Byte() & 1) {
    FuzzInvoke(r);
  } else {
    FuzzChangeType(r);
  }
}
