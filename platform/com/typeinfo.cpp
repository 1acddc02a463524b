/*
 * Serves the static type descriptions in three ways: wrapped in an ITypeInfo object, searched for
 * a method by name or dispatch id, and printed as IDL text. FormatIdl drives the printing, handing
 * one output string to the interface, class and alias formatters, which append to it in turn.
 * Those build their lines from small helpers that each return a piece of text, such as a type name
 * or a uuid attribute. The descriptions are only read, so calls share no changing state.
 */
#include "platform/com/typeinfo.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/com/utf.h"

namespace com {
namespace {

// Keeps a reference to the interface description and a plain pointer to the library, and copies
// neither, so both must outlive the object.
class TypeInfo final : public ComObject<TypeInfo, ITypeInfo> {
 public:
  TypeInfo(const InterfaceDesc& iface, const TypeLibDesc* lib) : iface_(iface), lib_(lib) {}
  HRESULT GetInterfaceDesc(const InterfaceDesc** out) override {
    if (!out) return E_POINTER;
    *out = &iface_;
    return S_OK;
  }
  // An interface without a library gives S_FALSE and a null pointer. SUCCEEDED accepts S_FALSE, so
  // a caller must test the pointer or compare with S_OK.
  HRESULT GetTypeLibDesc(const TypeLibDesc** out) override {
    if (!out) return E_POINTER;
    *out = lib_;
    return lib_ ? S_OK : S_FALSE;
  }

 private:
  const InterfaceDesc& iface_;
  const TypeLibDesc* lib_;
};

// Folds A to Z only; other letters, accented ones included, must match exactly.
char16_t Fold(char16_t c) {
  return c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c;
}

// ---- IDL text ----------------------------------------------------------------------------

std::u16string Ascii(const char* s) {
  return Utf8ToUtf16(s);
}

// The format must consume exactly one unsigned value, and the result must fit in 31 characters, as
// snprintf cuts off the rest.
std::u16string Hex(std::uint32_t v, const char* format) {
  char buf[32];
  std::snprintf(buf, sizeof buf, format, static_cast<unsigned>(v));
  return Ascii(buf);
}

std::u16string Version(std::uint16_t major, std::uint16_t minor) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "version(%u.%u)", unsigned{major}, unsigned{minor});
  return Ascii(buf);
}

// The GUID without braces, as uuid() wants it.
std::u16string Uuid(const GUID& g) {
  std::u16string s = FormatGuidW(g);
  return u"uuid(" + s.substr(1, s.size() - 2) + u")";
}

// Puts a backslash before each quote and backslash, so that neither ends the literal early nor
// starts an escape: a"b becomes "a\"b".
std::u16string Quoted(std::u16string_view s) {
  std::u16string r = u"\"";
  for (char16_t c : s) {
    if (c == u'"' || c == u'\\') r.push_back(u'\\');
    r.push_back(c);
  }
  r.push_back(u'"');
  return r;
}

// A named interface wins over the VARTYPE: "_Recordset" with VT_DISPATCH gives "_Recordset*", not
// "IDispatch*". A type without a case here prints its number, so a listing still completes.
std::u16string TypeName(const ParamDesc& p) {
  if (!p.iface.empty()) return std::u16string(p.iface) + u"*";
  switch (p.vt) {
    case VT_I2:
      return u"short";
    case VT_I4:
      return u"long";
    case VT_I8:
      return u"int64";
    case VT_UI1:
      return u"unsigned char";
    case VT_R8:
      return u"double";
    case VT_DATE:
      return u"DATE";
    case VT_BSTR:
      return u"BSTR";
    case VT_BOOL:
      return u"VARIANT_BOOL";
    case VT_VARIANT:
      return u"VARIANT";
    case VT_ERROR:
      return u"SCODE";
    case VT_DISPATCH:
      return u"IDispatch*";
    case VT_UNKNOWN:
      return u"IUnknown*";
    case VT_ARRAY | VT_UI1:
      return u"SAFEARRAY(unsigned char)";
    default:
      return Hex(p.vt, "VARTYPE(0x%X)");
  }
}

std::u16string ParamText(const ParamDesc& p) {
  std::u16string dir;
  // The retval is tested first because it carries PARAMFLAG_FOUT too and would otherwise print as
  // a plain [out].
  if ((p.flags & PARAMFLAG_FRETVAL)) {
    dir = u"[out, retval]";
  } else if ((p.flags & PARAMFLAG_FIN) && (p.flags & PARAMFLAG_FOUT)) {
    dir = u"[in, out]";
  } else if (p.flags & PARAMFLAG_FOUT) {
    dir = u"[out]";
  } else {
    dir = u"[in]";
  }
  std::u16string text = dir + u" " + TypeName(p);
  // An [out] parameter is passed by reference, hence one more level: BSTR becomes BSTR*, and
  // _Recordset* becomes _Recordset**.
  if (p.flags & PARAMFLAG_FOUT) text += u"*";
  if (!p.name.empty()) text += u" " + std::u16string(p.name);
  return text;
}

// An attribute block: "[", one attribute per line, "]".
void Attributes(std::u16string& out, const std::u16string& indent,
                const std::vector<std::u16string>& attrs) {
  out += indent + u"[\n";
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    out += indent + u"  " + attrs[i] + (i + 1 < attrs.size() ? u",\n" : u"\n");
  }
  out += indent + u"]\n";
}

// Appends in a fixed order, whatever the flags. TYPEFLAG_FCANCREATE is left to FormatClass, since
// IDL spells out its absence, not its presence.
void FlagAttributes(std::vector<std::u16string>& attrs, std::uint32_t flags) {
  if (flags & TYPEFLAG_FHIDDEN) attrs.emplace_back(u"hidden");
  if (flags & TYPEFLAG_FDUAL) attrs.emplace_back(u"dual");
  if (flags & TYPEFLAG_FNONEXTENSIBLE) attrs.emplace_back(u"nonextensible");
  if (flags & TYPEFLAG_FOLEAUTOMATION) attrs.emplace_back(u"oleautomation");
}

void FormatInterface(std::u16string& out, const InterfaceDesc& iface, const std::u16string& in) {
  std::vector<std::u16string> attrs{u"odl", Uuid(iface.iid), Version(iface.major, iface.minor)};
  FlagAttributes(attrs, iface.flags);
  Attributes(out, in, attrs);
  out += in + u"interface " + std::u16string(iface.name) + u" : " + std::u16string(iface.base) +
         u" {\n";
  for (const MethodDesc& m : iface.methods) {
    // The cast prints a negative id as its 32-bit pattern, so -4 becomes id(0xfffffffc).
    out += in + u"    [" + Hex(static_cast<std::uint32_t>(m.dispid), "id(0x%08x)") + u"]\n";
    std::vector<std::u16string> params;
    for (const ParamDesc& p : m.params) params.push_back(ParamText(p));
    // The description keeps the result apart from the parameters, while IDL lists it as the last
    // one. VT_EMPTY means there is no result to add.
    if (m.retval.vt != VT_EMPTY) {
      ParamDesc r = m.retval;
      // Sets both flags on the copy, so that ParamText writes the retval marker and the extra star
      // whatever flags the description holds.
      r.flags = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
      params.push_back(ParamText(r));
    }
    out += in + u"    HRESULT " + std::u16string(m.name) + u"(";
    // Each parameter starts its own line, with a comma after all but the last. Without parameters
    // the loop adds nothing and the method closes on the same line, as Name();
    for (std::size_t i = 0; i < params.size(); ++i) {
      out +=
          u"\n" + in + u"                    " + params[i] + (i + 1 < params.size() ? u"," : u"");
    }
    out += u");\n";
  }
  out += in + u"};\n";
}

// The ProgID and threading model of the class are not part of the listing, so a change to them
// does not show in the IDL.
void FormatClass(std::u16string& out, const CoClassDesc& cls, const std::u16string& in) {
  std::vector<std::u16string> attrs{Uuid(cls.clsid), Version(cls.major, cls.minor)};
  FlagAttributes(attrs, cls.flags);
  if (!(cls.flags & TYPEFLAG_FCANCREATE)) attrs.emplace_back(u"noncreatable");
  for (const CustomData& c : cls.custom) {
    attrs.push_back(u"custom(" + FormatGuidW(c.guid) + u", " +
                    Utf8ToUtf16(std::to_string(c.value)) + u")");
  }
  Attributes(out, in, attrs);
  out += in + u"coclass " + std::u16string(cls.name) + u" {\n";
  if (cls.defaultInterface) {
    out += in + u"    [default] interface " + std::u16string(cls.defaultInterface->name) + u";\n";
  }
  out += in + u"};\n";
}

void FormatAlias(std::u16string& out, const AliasDesc& alias, const std::u16string& in) {
  std::u16string attrs = Uuid(alias.guid) + u", " + Version(alias.major, alias.minor);
  std::vector<std::u16string> flags;
  FlagAttributes(flags, alias.flags);
  for (const auto& f : flags) attrs += u", " + f;
  attrs += u", public";
  out += in + u"typedef [" + attrs + u"]\n";
  // An alias without a target interface stands for plain IDispatch.
  out += in + std::u16string(alias.target ? alias.target->name : u"IDispatch") + u" " +
         std::u16string(alias.name) + u";\n";
}

// "stdole2" -> importlib("stdole2.tlb"); "ADODB 2.5" -> importlib("ADODB.tlb") with the version
// noted beside it.
std::u16string Import(std::u16string_view entry) {
  std::size_t space = entry.find(u' ');
  // Without a space, find gives npos and substr takes the whole entry. For "ADODB 2.5" the space
  // is at 5, so the name is the first five characters and the version starts at 6.
  std::u16string name(entry.substr(0, space));
  std::u16string line = u"importlib(\"" + name + u".tlb\");";
  if (space != std::u16string_view::npos) {
    line += u"  // version " + std::u16string(entry.substr(space + 1));
  }
  return line;
}

}  // namespace

bool NamesEqual(std::u16string_view a, std::u16string_view b) {
  // Unequal lengths end the comparison here, which also keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

ComPtr<ITypeInfo> MakeTypeInfo(const InterfaceDesc& iface, const TypeLibDesc* lib) {
  return MakeObject<TypeInfo>(iface, lib);
}

// Scans in table order and returns the first match, or null when there is none. The pointer leads
// into the table behind iface.methods and is valid only as long as that table.
const MethodDesc* FindMethod(const InterfaceDesc& iface, std::u16string_view name) {
  for (const MethodDesc& m : iface.methods) {
    if (NamesEqual(m.name, name)) return &m;
  }
  return nullptr;
}

const MethodDesc* FindMethod(const InterfaceDesc& iface, DISPID id) {
  for (const MethodDesc& m : iface.methods) {
    if (m.dispid == id) return &m;
  }
  return nullptr;
}

std::u16string FormatIdl(const TypeLibDesc& lib) {
  std::u16string out;
  // A library without a name is just a carrier for interfaces: its other fields, such as the
  // libid, classes and aliases, are not printed.
  if (lib.name.empty()) {
    // Interfaces that stand alone, outside any library.
    for (std::size_t i = 0; i < lib.interfaces.size(); ++i) {
      if (i) out += u"\n";
      FormatInterface(out, *lib.interfaces[i], u"");
    }
    return out;
  }
  const std::u16string in = u"    ";
  std::vector<std::u16string> attrs{Uuid(lib.libid), Version(lib.major, lib.minor)};
  // An lcid of 0 and an empty help string count as not given, and their attributes are left out.
  if (lib.lcid) attrs.push_back(Hex(lib.lcid, "lcid(0x%x)"));
  if (!lib.helpString.empty()) attrs.push_back(u"helpstring(" + Quoted(lib.helpString) + u")");
  Attributes(out, u"", attrs);
  out += u"library " + std::u16string(lib.name) + u"\n{\n";
  for (std::u16string_view imp : lib.imports) out += in + Import(imp) + u"\n";
  if (!lib.interfaces.empty()) {
    // Naming every interface up front lets a method refer to one that is defined further down, so
    // the order of lib.interfaces is free.
    out += u"\n" + in + u"// Forward declare all types defined in this typelib\n";
    for (const InterfaceDesc* i : lib.interfaces) {
      out += in + u"interface " + std::u16string(i->name) + u";\n";
    }
  }
  for (const InterfaceDesc* i : lib.interfaces) {
    out += u"\n";
    FormatInterface(out, *i, in);
  }
  for (const CoClassDesc* c : lib.classes) {
    out += u"\n";
    FormatClass(out, *c, in);
  }
  for (const AliasDesc* a : lib.aliases) {
    out += u"\n";
    FormatAlias(out, *a, in);
  }
  out += u"};\n";
  return out;
}

}  // namespace com
