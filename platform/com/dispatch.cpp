#include "platform/com/dispatch.h"

#include <string>
#include <vector>

#include "platform/com/by_ref.h"
#include "platform/com/utf.h"

namespace com {
namespace {

bool IsInterfaceType(VARTYPE vt) {
  return vt == VT_DISPATCH || vt == VT_UNKNOWN;
}

// Where an interface parameter is declared, an object, nothing or an empty value will do.
HRESULT CoerceObject(const VARIANT& src, VARIANT* dst) {
  VARIANT view;
  VariantInit(&view);
  if (HRESULT h = VariantCopyInd(&view, &src); FAILED(h)) return DISP_E_TYPEMISMATCH;
  if (view.vt == VT_DISPATCH || view.vt == VT_UNKNOWN || view.vt == VT_EMPTY) {
    *dst = view;
    return S_OK;
  }
  if (view.vt == VT_NULL) {  // a Null object reference: nothing
    *dst = view;
    dst->vt = VT_EMPTY;
    return S_OK;
  }
  VariantClear(&view);
  return DISP_E_TYPEMISMATCH;
}

// Coerces a by-value argument into a value of the declared type, owned by *dst.
HRESULT CoerceValue(const ParamDesc& p, const VARIANT& src, VARIANT* dst) {
  VariantInit(dst);
  if (p.vt == VT_VARIANT) return VariantCopyInd(dst, &src);
  if (IsInterfaceType(p.vt)) {
    if (HRESULT h = CoerceObject(src, dst); FAILED(h) || !p.iid) return h;
    IUnknown* object = dst->vt == VT_EMPTY ? nullptr : dst->punkVal;
    void* wanted = nullptr;
    if (!object) return S_OK;
    if (FAILED(object->QueryInterface(*p.iid, &wanted)) || !wanted) {
      VariantClear(dst);
      return DISP_E_TYPEMISMATCH;
    }
    static_cast<IUnknown*>(wanted)->Release();
    return S_OK;
  }
  return VariantChangeType(dst, &src, 0, p.vt);
}

// One argument as the invoker sees it, and what must happen to it afterwards.
struct Slot {
  Slot() {
    VariantInit(&arg);
    VariantInit(&temp);
  }
  VARIANT arg;                   // what the invoker gets
  VARIANT temp;                  // owned storage behind a by-reference arg
  VARIANT* writeBack = nullptr;  // the caller's VT_BYREF|VT_VARIANT target, when coerced
  bool ownsArg = false;          // arg itself holds an owned value (by-value parameters)
};

HRESULT PrepareByRef(const ParamDesc& p, VARIANT* src, Slot* s) {
  const VARTYPE wanted = static_cast<VARTYPE>(VT_BYREF | p.vt);
  if (src->vt == wanted) {
    if (!src->byref) return E_POINTER;
    s->arg = *src;  // the caller's own storage
    return S_OK;
  }
  if (src->vt == (VT_BYREF | VT_VARIANT)) {
    if (!src->pvarVal) return E_POINTER;
    // Coerce through a temporary of the declared type and write it back afterwards.
    if (HRESULT h = CoerceValue(p, *src->pvarVal, &s->temp); FAILED(h)) return h;
    if (IsInterfaceType(p.vt) && s->temp.vt != p.vt) {
      // Storage of the declared interface type; an empty value becomes a null pointer.
      IUnknown* unk = s->temp.punkVal;
      if (s->temp.vt == VT_EMPTY) unk = nullptr;
      s->temp.vt = p.vt;
      if (unk && p.vt == VT_DISPATCH) {
        IDispatch* d = nullptr;
        HRESULT h = unk->QueryInterface(IDispatch::iid, reinterpret_cast<void**>(&d));
        unk->Release();
        if (FAILED(h)) {
          VariantInit(&s->temp);
          return DISP_E_TYPEMISMATCH;
        }
        s->temp.pdispVal = d;
      } else {
        s->temp.punkVal = unk;
      }
    }
    s->writeBack = src->pvarVal;
    s->arg = ByRefInto(p.vt, s->temp);
    return S_OK;
  }
  if (src->vt & VT_BYREF) return DISP_E_TYPEMISMATCH;
  // A plain value for a by-reference parameter: the method gets a temporary, as when a
  // script passes an expression; what it writes there is not seen by the caller.
  if (HRESULT h = CoerceValue(p, *src, &s->temp); FAILED(h)) return h;
  if (p.vt != VT_VARIANT && s->temp.vt != p.vt) {  // an interface parameter given Empty
    VariantClear(&s->temp);
    s->temp.vt = p.vt;
  }
  s->arg = ByRefInto(p.vt, s->temp);
  return S_OK;
}

void Finish(Slot& s) {
  if (s.ownsArg) VariantClear(&s.arg);
  if (s.writeBack) {
    VariantClear(s.writeBack);
    *s.writeBack = s.temp;  // ownership moves to the caller
    VariantInit(&s.temp);
  }
  VariantClear(&s.temp);
}

}  // namespace

HRESULT DispGetIDsOfNames(const InterfaceDesc& iface, char16_t** names, std::uint32_t count,
                          DISPID* ids) {
  if (!ids || (count && !names)) return E_POINTER;
  if (count == 0) return S_OK;
  for (std::uint32_t i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  const MethodDesc* m = names[0] ? FindMethod(iface, std::u16string_view(names[0])) : nullptr;
  if (!m) return DISP_E_UNKNOWNNAME;
  ids[0] = m->dispid;
  HRESULT result = S_OK;
  for (std::uint32_t i = 1; i < count; ++i) {
    for (std::size_t k = 0; names[i] && k < m->params.size(); ++k) {
      if (NamesEqual(m->params[k].name, names[i])) {
        ids[i] = static_cast<DISPID>(k);
        break;
      }
    }
    if (ids[i] == DISPID_UNKNOWN) result = DISP_E_UNKNOWNNAME;
  }
  return result;
}

HRESULT DispInvoke(IUnknown* self, const InterfaceDesc& iface, DISPID id, std::uint16_t flags,
                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep, std::uint32_t* argErr) {
  const MethodDesc* m = FindMethod(iface, id);
  if (!m) return DISP_E_MEMBERNOTFOUND;
  // Every member is a method; a script may ask for one as a property value.
  if (!(flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) return DISP_E_MEMBERNOTFOUND;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  if (!params) params = &none;
  const std::size_t n = m->params.size();
  if (params->cNamedArgs > params->cArgs) return E_INVALIDARG;
  if ((params->cArgs && !params->rgvarg) || (params->cNamedArgs && !params->rgdispidNamedArgs)) {
    return E_POINTER;
  }
  if (params->cArgs != n) return DISP_E_BADPARAMCOUNT;

  // Which rgvarg entry feeds each parameter: positional ones come last, reversed.
  std::vector<std::int64_t> source(n, -1);
  const std::uint32_t positional = params->cArgs - params->cNamedArgs;
  for (std::uint32_t j = 0; j < positional; ++j) source[j] = params->cArgs - 1 - j;
  for (std::uint32_t k = 0; k < params->cNamedArgs; ++k) {
    DISPID pid = params->rgdispidNamedArgs[k];
    if (pid < 0 || static_cast<std::size_t>(pid) >= n || source[pid] != -1) {
      if (argErr) *argErr = k;
      return DISP_E_PARAMNOTFOUND;
    }
    source[pid] = k;
  }

  std::vector<Slot> slots(n);
  std::vector<VARIANT> args(n);
  auto finishAll = [&] {
    for (Slot& s : slots) Finish(s);
  };
  for (std::size_t i = 0; i < n; ++i) {
    Slot& s = slots[i];
    const ParamDesc& p = m->params[i];
    VARIANT* src = &params->rgvarg[source[i]];
    HRESULT h;
    if (p.flags & PARAMFLAG_FOUT) {
      h = PrepareByRef(p, src, &s);
    } else {
      h = CoerceValue(p, *src, &s.arg);
      s.ownsArg = SUCCEEDED(h);
    }
    if (FAILED(h)) {
      finishAll();
      if (argErr) *argErr = static_cast<std::uint32_t>(source[i]);
      return h == DISP_E_OVERFLOW || h == E_OUTOFMEMORY ? h : DISP_E_TYPEMISMATCH;
    }
    args[i] = s.arg;
  }

  VARIANT retval;
  VariantInit(&retval);
  ClearErrorInfo();  // so that a failure is described by this call's error info only
  HRESULT h = m->invoke(self, args.data(), &retval);
  finishAll();
  if (FAILED(h)) {
    VariantClear(&retval);
    ErrorRecord rec;
    if (GetErrorInfo(&rec) != S_OK) return h;
    if (!excep) {
      SetErrorInfo(std::move(rec.source), std::move(rec.description));
      return h;
    }
    *excep = EXCEPINFO{};
    excep->bstrSource = Bstr(rec.source).Detach();
    excep->bstrDescription = Bstr(rec.description).Detach();
    excep->scode = h;
    return DISP_E_EXCEPTION;
  }
  if (result) {
    VariantInit(result);
    *result = retval;
  } else {
    VariantClear(&retval);
  }
  return h;
}

Variant CallByName(IDispatch* obj, std::u16string_view method, std::span<VARIANT> args) {
  if (!obj) throw RuntimeError(kErrObjectNotSet, u"");
  std::u16string name(method);
  char16_t* names[] = {name.data()};
  DISPID id = DISPID_UNKNOWN;
  HRESULT h = obj->GetIDsOfNames(GUID_NULL, names, 1, 0, &id);
  if (FAILED(h)) {
    ClearErrorInfo();
    throw Error(h, u"", u"Object doesn't support this property or method: " + name);
  }
  // IDispatch takes the arguments last to first; they stay owned by the caller.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS params{reversed.data(), nullptr, static_cast<std::uint32_t>(reversed.size()), 0};
  Variant result;
  EXCEPINFO excep{};
  std::uint32_t argErr = 0;
  ClearErrorInfo();
  h = obj->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params, result.out(),
                  &excep, &argErr);
  if (h == DISP_E_EXCEPTION) {
    Bstr source = Bstr::Attach(excep.bstrSource);
    Bstr description = Bstr::Attach(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    HRESULT code = excep.scode ? excep.scode : HResultFromRuntimeError(excep.wCode);
    if (!excep.scode && !excep.wCode) code = E_FAIL;
    // A run-time error that crossed the call comes back as its own small number.
    std::int32_t number =
        (static_cast<std::uint32_t>(code) & 0xFFFF0000u) == 0x800A0000u ? (code & 0xFFFF) : code;
    ClearErrorInfo();
    throw Error(number, source.str(), description.str());
  }
  if (FAILED(h)) {
    if ((h == DISP_E_TYPEMISMATCH || h == DISP_E_PARAMNOTFOUND || h == DISP_E_OVERFLOW) &&
        argErr < args.size()) {
      ErrorRecord ignored;
      GetErrorInfo(&ignored);
      std::u16string position = Utf8ToUtf16(std::to_string(args.size() - argErr));
      std::u16string what = h == DISP_E_OVERFLOW ? u"Overflow" : u"Type mismatch";
      if (h == DISP_E_PARAMNOTFOUND) what = u"Parameter not found";
      throw Error(h, u"", what + u" in argument " + position + u" of " + name);
    }
    Check(h);
  }
  return result;
}

}  // namespace com
