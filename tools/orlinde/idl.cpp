/*
 * Turns one target word into IDL text by trying its sources in order. A word spelled like a path,
 * or naming a regular file, is read as a server library; anything else must resolve to a CLSID.
 * For a CLSID, the library registered under InprocServer32 is asked first, and an object is
 * created only when that gives no description. Each route that succeeds ends in FormatIdl, and a
 * target that none can describe ends in a Failure.
 */
#include "tools/orlinde/idl.h"

#include <filesystem>

#include "platform/com/activation.h"
#include "platform/com/dispatch.h"
#include "platform/com/typeinfo.h"
#include "platform/com/utf.h"
#include "platform/registry/registry.h"
#include "tools/orlinde/com_text.h"
#include "tools/orlinde/errors.h"

namespace orlinde::cli {
namespace {

namespace fs = std::filesystem;

// Judges by spelling alone, so a mistyped library path is reported as a missing file, not as an
// unknown class. "libX.so.1" matches through ".so.", while "Orlinde.QC_ArtQc" matches nothing and
// goes on to the class lookup.
bool LooksLikePath(const std::string& s) {
  return s.find('/') != std::string::npos || s.ends_with(".so") ||
         s.find(".so.") != std::string::npos;
}

std::string FromLibrary(const fs::path& path) {
  const com::TypeLibDesc* lib = nullptr;
  com::HRESULT hr = com::GetServerTypeLib(path.string(), &lib);
  if (com::FAILED(hr) || !lib) {
    throw Failure("no type information in " + path.string() + ": " + DescribeFailure(hr));
  }
  return com::Utf16ToUtf8(com::FormatIdl(*lib));
}

// Through a live object, for a class whose library does not describe itself.
std::string FromObject(const com::CLSID& clsid, const std::string& name) {
  com::ComPtr<com::IDispatch> obj;
  com::HRESULT hr = com::CoCreateInstance(clsid, nullptr, com::CLSCTX_INPROC_SERVER,
                                          com::IDispatch::iid, obj.out());
  if (com::FAILED(hr)) throw Failure("cannot create " + name + ": " + DescribeFailure(hr));
  com::ComPtr<com::ITypeInfo> info;
  hr = obj->GetTypeInfo(0, 0, &info);
  if (com::FAILED(hr) || !info) throw Failure(name + " gives no type information");
  const com::TypeLibDesc* lib = nullptr;
  if (com::SUCCEEDED(info->GetTypeLibDesc(&lib)) && lib) {
    return com::Utf16ToUtf8(com::FormatIdl(*lib));
  }
  const com::InterfaceDesc* iface = nullptr;
  hr = info->GetInterfaceDesc(&iface);
  if (com::FAILED(hr) || !iface) throw Failure(name + " gives no type information");
  // Without a library description, the object's one interface is wrapped in a temporary one so
  // that FormatIdl can print it. Both locals must outlive that call, because alone refers to the
  // array.
  const com::InterfaceDesc* const interfaces[] = {iface};
  com::TypeLibDesc alone{};
  alone.interfaces = interfaces;
  return com::Utf16ToUtf8(com::FormatIdl(alone));
}

}  // namespace

std::string IdlOf(const std::string& target) {
  std::error_code ec;
  if (LooksLikePath(target) || fs::is_regular_file(target, ec)) {
    fs::path path = fs::absolute(target, ec).lexically_normal();
    if (!fs::is_regular_file(path, ec)) throw Failure(path.string() + ": no such file");
    return FromLibrary(path);
  }
  std::u16string name = com::Utf8ToUtf16(target);
  com::CLSID clsid;
  com::HRESULT hr = com::CLSIDFromString(name.c_str(), &clsid);
  if (com::FAILED(hr)) {
    throw Failure("\"" + target +
                  "\" is neither a library file nor a registered class: " + DescribeFailure(hr));
  }
  std::u16string library;
  std::u16string key = u"CLSID\\" + com::FormatGuidW(clsid) + u"\\InprocServer32";
  if (reg::GetString(reg::HKEY_CLASSES_ROOT, key, u"", &library) == reg::ERROR_SUCCESS &&
      !library.empty()) {
    // A failure here is not reported: control falls through to FromObject, whose error the user
    // sees instead.
    const com::TypeLibDesc* lib = nullptr;
    if (com::SUCCEEDED(com::GetServerTypeLib(com::Utf16ToUtf8(library), &lib)) && lib) {
      return com::Utf16ToUtf8(com::FormatIdl(*lib));
    }
  }
  return FromObject(clsid, target);
}

}  // namespace orlinde::cli
