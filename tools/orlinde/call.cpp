#include "tools/orlinde/call.h"

#include <limits>
#include <optional>

#include "platform/com/activation.h"
#include "platform/com/dispatch.h"
#include "platform/com/error.h"
#include "platform/com/typeinfo.h"
#include "platform/com/utf.h"
#include "tools/orlinde/arguments.h"
#include "tools/orlinde/errors.h"
#include "tools/orlinde/recordsets.h"
#include "tools/orlinde/text.h"

namespace orlinde::cli {
namespace {

using com::VARIANT;

using com::Variant;

std::string Utf8(std::u16string_view s) {
  return com::Utf16ToUtf8(s);
}

std::u16string CheckedUtf16(std::string_view s, std::string_view what) {
  if (!com::IsValidUtf8(s)) throw UsageError(std::string(what) + " is not valid UTF-8");
  return com::Utf8ToUtf16(s);
}

// Error info of a failed platform call: the thread's error info, else a generic text.
ErrorDetail DetailOf(com::HRESULT hr, std::u16string fallback) {
  ErrorDetail d;
  d.number = hr;
  com::ErrorRecord rec;
  if (com::GetErrorInfo(&rec) == com::S_OK) {
    d.source = std::move(rec.source);
    d.description = std::move(rec.description);
  }
  if (d.description.empty()) d.description = std::move(fallback);
  return d;
}

CallOutcome Failed(com::HRESULT hr, ErrorDetail detail) {
  CallOutcome o;
  o.invoked = false;
  o.hresult = hr;
  o.result = Value::NoObject();
  o.error = std::move(detail);
  return o;
}

std::string MethodList(const com::InterfaceDesc& iface) {
  std::string s;
  for (const auto& m : iface.methods) {
    s += s.empty() ? "" : ", ";
    s += Utf8(m.name);
  }
  return s;
}

std::string Signature(const com::MethodDesc& m) {
  std::string s = Utf8(m.name) + "(";
  bool first = true;
  for (const auto& p : m.params) {
    if (!first) s += ", ";
    first = false;
    s +=
        Utf8(p.name) + " " + TypeName(p.vt, p.iface) + ((p.flags & com::PARAMFLAG_FOUT) ? "*" : "");
  }
  return s + ")";
}

// A value of the declared type, ready to be passed (or to be pointed at, by reference).
Variant Materialize(const ArgValue& a, const com::ParamDesc& p) {
  using Form = ArgValue::Form;
  const std::string name = Utf8(p.name);
  switch (a.form) {
    case Form::Text:
      return Variant::Text(a.text);
    case Form::Integer: {
      VARIANT v;
      com::VariantInit(&v);
      switch (p.vt) {
        case com::VT_I2:
          v.vt = com::VT_I2;
          v.iVal = static_cast<std::int16_t>(a.integer);
          return Variant::Attach(v);
        case com::VT_UI1:
          v.vt = com::VT_UI1;
          v.bVal = static_cast<std::uint8_t>(a.integer);
          return Variant::Attach(v);
        case com::VT_I8:
          return Variant::I8(a.integer);
        default:
          if (a.integer >= std::numeric_limits<std::int32_t>::min() &&
              a.integer <= std::numeric_limits<std::int32_t>::max()) {
            return Variant::I4(static_cast<std::int32_t>(a.integer));
          }
          return Variant::I8(a.integer);
      }
    }
    case Form::Real: {
      if (p.vt == com::VT_DATE) {
        VARIANT v;
        com::VariantInit(&v);
        v.vt = com::VT_DATE;
        v.date = a.real;
        return Variant::Attach(v);
      }
      return Variant::R8(a.real);
    }
    case Form::Bool: {
      VARIANT v;
      com::VariantInit(&v);
      v.vt = com::VT_BOOL;
      v.boolVal = static_cast<com::VARIANT_BOOL>(a.integer);
      return Variant::Attach(v);
    }
    case Form::Null:
      return Variant::Null();
    case Form::Empty:
      return Variant();
    case Form::FileBytes:
      return Variant::Bytes(ReadFileBytes(a.path));
    case Form::JsonTable:
    case Form::CsvTable: {
      TableData table;
      try {
        std::string text = ReadFileText(a.path);
        table = a.form == Form::JsonTable ? ParseJsonTable(text) : ParseCsvTable(text);
      } catch (const UsageError& e) {
        std::string what = e.what();
        // File errors already name the file.
        if (what.rfind(a.path, 0) == 0) throw UsageError(name + ": " + what);
        throw UsageError(name + ": " + a.path + ": " + what);
      }
      ado::Recordset rs = BuildRecordset(table);
      return p.vt == com::VT_UNKNOWN ? Variant::Object(rs.get()) : Variant::Dispatch(rs.get());
    }
    case Form::NoObject: {
      VARIANT v;
      com::VariantInit(&v);
      v.vt = p.vt == com::VT_UNKNOWN ? com::VT_UNKNOWN : com::VT_DISPATCH;
      v.punkVal = nullptr;
      return Variant::Attach(v);
    }
  }
  return Variant();
}

// VT_BYREF|vt pointing into storage, which holds a value of type vt (or any, for VARIANT).
VARIANT ByRef(com::VARTYPE vt, Variant& storage) {
  VARIANT r;
  com::VariantInit(&r);
  VARIANT& s = storage.raw();
  r.vt = static_cast<com::VARTYPE>(com::VT_BYREF | vt);
  switch (vt) {
    case com::VT_VARIANT:
      r.pvarVal = &s;
      break;
    case com::VT_BSTR:
      r.pbstrVal = &s.bstrVal;
      break;
    case com::VT_BOOL:
      r.pboolVal = &s.boolVal;
      break;
    case com::VT_I4:
      r.plVal = &s.lVal;
      break;
    case com::VT_I2:
      r.piVal = &s.iVal;
      break;
    case com::VT_I8:
      r.pllVal = &s.llVal;
      break;
    case com::VT_R8:
    case com::VT_DATE:
      r.pdblVal = &s.dblVal;
      break;
    case com::VT_DISPATCH:
      r.ppdispVal = &s.pdispVal;
      break;
    case com::VT_UNKNOWN:
      r.ppunkVal = &s.punkVal;
      break;
    default:
      r.byref = &s.bVal;
      break;
  }
  return r;
}

std::optional<std::size_t> FindParam(const com::MethodDesc& m, std::string_view name) {
  std::u16string wanted = com::Utf8ToUtf16(name);
  for (std::size_t i = 0; i < m.params.size(); ++i) {
    if (com::EqualsAsciiNoCase(m.params[i].name, wanted)) return i;
  }
  return std::nullopt;
}

struct OutFile {
  std::optional<std::size_t> param;  // nullopt: the return value
  std::u16string name;
  std::filesystem::path path;
};

void WriteOutFiles(const std::vector<OutFile>& files, const CallOutcome& o, std::ostream& notes) {
  for (const auto& f : files) {
    const Value* v = &o.result;
    if (f.param) {
      for (const auto& [n, value] : o.out) {
        if (n == f.name) v = &value;
      }
    }
    if (v->kind != Value::Kind::Bytes) {
      notes << Utf8(f.name) << " is " << FormatValue(*v, "") << ", not a byte array; "
            << f.path.string() << " not written\n";
      continue;
    }
    WriteFileBytes(f.path, v->bytes);
    notes << Utf8(f.name) << ": " << v->bytes.size() << " bytes written to " << f.path.string()
          << "\n";
  }
}

}  // namespace

CallOutcome RunCall(const CallRequest& request, std::ostream& notes) {
  const std::u16string progId = CheckedUtf16(request.progId, "the ProgID");

  // Create the object.
  com::CLSID clsid;
  com::HRESULT hr = com::CLSIDFromString(progId.c_str(), &clsid);
  if (com::FAILED(hr)) {
    return Failed(hr, DetailOf(hr, u"\"" + progId + u"\" is not a registered ProgID"));
  }
  com::ComPtr<com::IDispatch> obj;
  hr = com::CoCreateInstance(clsid, nullptr, com::CLSCTX_INPROC_SERVER, com::IDispatch::iid,
                             obj.out());
  if (com::FAILED(hr) || !obj) {
    return Failed(hr, DetailOf(hr, u"cannot create " + progId));
  }

  // Its type information.
  com::ComPtr<com::ITypeInfo> info;
  hr = obj->GetTypeInfo(0, 0, &info);
  const com::InterfaceDesc* iface = nullptr;
  if (com::SUCCEEDED(hr) && info) hr = info->GetInterfaceDesc(&iface);
  if (com::FAILED(hr) || !iface) {
    return Failed(com::FAILED(hr) ? hr : com::E_FAIL,
                  DetailOf(hr, progId + u" gives no type information"));
  }

  if (request.method.empty()) {
    std::string list = "Methods of " + request.progId + ":\n";
    for (const auto& m : iface->methods) list += "  " + Signature(m) + "\n";
    throw UsageError("name a method of " + request.progId + " (listed above)", list);
  }
  const com::MethodDesc* method =
      com::FindMethod(*iface, CheckedUtf16(request.method, "the method"));
  if (!method) {
    throw UsageError(request.progId + " has no method \"" + request.method +
                     "\"; its methods: " + MethodList(*iface));
  }

  // Read the arguments against the declared parameters.
  const std::size_t n = method->params.size();
  std::vector<std::optional<ArgValue>> given(n);
  for (const auto& text : request.assignments) {
    CheckedUtf16(text, "an argument");
    Assignment a = SplitAssignment(text);
    auto index = FindParam(*method, a.name);
    if (!index) {
      throw UsageError(Utf8(method->name) + " has no parameter \"" + a.name + "\"; it takes " +
                       Signature(*method));
    }
    if (given[*index]) throw UsageError("\"" + a.name + "\" is given twice");
    given[*index] =
        ParseArgValue(method->params[*index].vt, Utf8(method->params[*index].name), a.value);
  }
  std::vector<OutFile> outFiles;
  for (const auto& text : request.outFiles) {
    Assignment a = SplitAssignment(text);
    if (a.value.empty()) throw UsageError("--out " + text + ": no file name");
    OutFile f{std::nullopt, u"return", a.value};
    if (!com::EqualsAsciiNoCase(std::string_view(a.name), "return")) {
      f.param = FindParam(*method, a.name);
      if (!f.param || !(method->params[*f.param].flags & com::PARAMFLAG_FOUT)) {
        throw UsageError("--out " + a.name + ": not a by-reference parameter of " +
                         Utf8(method->name) + " (nor \"return\")");
      }
      f.name = std::u16string(method->params[*f.param].name);
    }
    outFiles.push_back(std::move(f));
  }

  // Storage for every argument, then the argument list in reverse, as IDispatch takes it.
  std::vector<Variant> storage;
  storage.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = method->params[i];
    storage.push_back(Materialize(given[i] ? *given[i] : DefaultArgValue(p.vt), p));
  }
  std::vector<VARIANT> args(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = method->params[i];
    args[n - 1 - i] = (p.flags & com::PARAMFLAG_FOUT) ? ByRef(p.vt, storage[i]) : storage[i].raw();
  }

  // Late-bound, as a script client calls it: the dispatch ID by name, then Invoke.
  std::u16string methodName(method->name);
  char16_t* names[] = {methodName.data()};
  com::DISPID dispid = com::DISPID_UNKNOWN;
  hr = obj->GetIDsOfNames(com::GUID_NULL, names, 1, 0, &dispid);
  if (com::FAILED(hr)) return Failed(hr, DetailOf(hr, u"GetIDsOfNames failed for " + methodName));

  com::DISPPARAMS params{args.data(), nullptr, static_cast<std::uint32_t>(n), 0};
  Variant result;
  com::EXCEPINFO excep{};
  std::uint32_t argErr = 0;
  com::ClearErrorInfo();
  hr = obj->Invoke(dispid, com::GUID_NULL, 0, com::DISPATCH_METHOD, &params, result.out(), &excep,
                   &argErr);

  CallOutcome outcome;
  outcome.hresult = hr;
  if (com::FAILED(hr)) {
    ErrorDetail d;
    if (hr == com::DISP_E_EXCEPTION) {
      d.number = excep.scode != 0 ? excep.scode : hr;
      d.source = std::u16string(com::BstrView(excep.bstrSource));
      d.description = std::u16string(com::BstrView(excep.bstrDescription));
    } else {
      std::u16string fallback;
      if ((hr == com::DISP_E_TYPEMISMATCH || hr == com::DISP_E_PARAMNOTFOUND ||
           hr == com::DISP_E_OVERFLOW) &&
          argErr < n) {
        fallback = u"the argument " + std::u16string(method->params[n - 1 - argErr].name) +
                   u" does not fit its type";
      }
      d = DetailOf(hr, fallback);
    }
    outcome.error = std::move(d);
  }
  com::SysFreeString(excep.bstrSource);
  com::SysFreeString(excep.bstrDescription);
  com::SysFreeString(excep.bstrHelpFile);

  outcome.result = method->retval.vt == com::VT_EMPTY ? Value::Empty() : ReadValue(result.raw());
  for (std::size_t i = 0; i < n; ++i) {
    if (method->params[i].flags & com::PARAMFLAG_FOUT) {
      outcome.out.emplace_back(std::u16string(method->params[i].name), ReadValue(storage[i].raw()));
    }
  }
  WriteOutFiles(outFiles, outcome, notes);
  return outcome;
}

}  // namespace orlinde::cli
