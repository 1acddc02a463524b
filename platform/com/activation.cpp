/*
 * Turns a ProgID or class ID into a live object, and writes or removes the registry entries this
 * depends on. A name is resolved to a class ID, the class ID to a library path, and the path to a
 * loaded library whose DllGetClassObject supplies the factory. Lookups are remembered per thread
 * and tied to one reading of the registry, while loaded libraries sit in a process-wide table
 * under a mutex. A remote activator gets the first chance at a creation, and a hook may step in
 * between the factory and the object. Failures found here mostly leave a description in the error
 * info beside their HRESULT.
 */
#include "platform/com/activation.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "platform/com/class_memo.h"
#include "platform/com/error.h"
#include "platform/com/utf.h"
#include "platform/registry/registry.h"
#include "platform/registry/trusted_path.h"

namespace com {
namespace {

constexpr char16_t kSource[] = u"Orlinde.COM";
// The automation marshaller, which serves every dual interface described by a type library.
constexpr char16_t kAutomationProxy[] = u"{00020424-0000-0000-C000-000000000046}";

// Null means none is installed. The release store in the setters pairs with the acquire load in
// CoCreateInstance, so what the installing thread wrote beforehand is visible to the thread that
// makes the call.
std::atomic<ActivationHook> g_hook{nullptr};
std::atomic<RemoteActivator> g_remote{nullptr};

// Records the description and hands the code back, so a caller can fail in a single return
// statement.
HRESULT Fail(HRESULT h, std::u16string description) {
  SetErrorInfo(kSource, std::move(description));
  return h;
}

// Two codes have an HRESULT of their own; the rest go into the low 16 bits of a Win32-facility
// failure, so code 2 becomes 0x80070002.
HRESULT FromRegistry(reg::LSTATUS rc) {
  if (rc == reg::ERROR_ACCESS_DENIED) return E_ACCESSDENIED;
  if (rc == reg::ERROR_NOT_ENOUGH_MEMORY) return E_OUTOFMEMORY;
  return hr(0x80070000u | (static_cast<std::uint32_t>(rc) & 0xFFFFu));
}

// A registry that could not be read at all is told apart from a missing entry.
// A registry file that is not there holds no class: say that, naming the file.
HRESULT NotRegistered(HRESULT h, std::u16string text) {
  // Only the text is replaced; the caller's HRESULT stays, so code that tests for an unregistered
  // class sees the same result either way.
  if (!reg::RegistryFileExists()) {
    text = u"The registry file \"" + Utf8ToUtf16(reg::RegistryPath()) +
           u"\" does not exist (ORLINDE_REGISTRY names another, `orlinde regsvr` makes it)";
  }
  return Fail(h, std::move(text));
}

// For errors other than a missing entry. The loader's own explanation is appended when there is
// one, and the HRESULT is derived from rc.
HRESULT RegistryFailure(reg::LSTATUS rc, const std::u16string& what) {
  std::string why = reg::LastLoadError();
  std::u16string text = u"The registry could not be read for " + what;
  if (!why.empty()) text += u": " + Utf8ToUtf16(why);
  return Fail(FromRegistry(rc), std::move(text));
}

// Loaded server libraries by path. They are never unloaded: objects, factories and the
// code that their vtables point into must outlive every caller.
class ServerTable {
 public:
  // Built on first use; the language makes that initialization happen once even when several
  // threads arrive together.
  static ServerTable& Instance() {
    static ServerTable table;
    return table;
  }

  // An absolute path to an existing regular file, or a clear failure; never a search. The
  // file is examined on every call, loaded or not, so a server that is gone fails alike.
  // `entry`, when given, receives the library's DllGetClassObject if it was looked up before.
  HRESULT Load(const std::string& path, void** handle, void** entry = nullptr) {
    *handle = nullptr;
    if (entry) *entry = nullptr;
    // dlopen searches the library directories for a name without a slash, and a relative path
    // would depend on the working directory. Requiring a leading slash rules out both.
    if (path.empty() || path.front() != '/') {
      return Fail(CO_E_DLLNOTFOUND, u"The server library path \"" + Utf8ToUtf16(path) +
                                        u"\" is not an absolute path");
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Fail(CO_E_DLLNOTFOUND,
                  u"The server library \"" + Utf8ToUtf16(path) + u"\" does not exist");
    }
    // Held until the function returns, dlopen included, so two threads asking for the same path
    // load it once. A library's constructors thus run with mu_ held and must not come back into
    // this table on the same thread.
    std::lock_guard<std::mutex> lock(mu_);
    // The key is the path as the caller spelled it, not the resolved one. Two spellings of one
    // file make two entries.
    auto it = loaded_.find(path);
    if (it != loaded_.end()) {
      *handle = it->second.handle;
      if (entry) *entry = it->second.getClassObject;
      return S_OK;
    }
    // Its constructors run as this process: the registry file's rule, before any code loads.
    std::string resolved, why;
    bool missing = false;
    // Reached only on the first load under this path; later calls return from the table above. The
    // resolved name it fills in is what dlopen receives, while messages and the table keep the
    // given path.
    if (!reg::CheckTrustedFile(path, "the server library", &resolved, &missing, &why)) {
      return Fail(
          missing ? CO_E_DLLNOTFOUND : E_ACCESSDENIED,
          u"The server library \"" + Utf8ToUtf16(path) + u"\" is not loaded: " + Utf8ToUtf16(why));
    }
    // RTLD_NOW binds undefined functions here, so a missing one fails the load instead of a later
    // call. RTLD_LOCAL keeps the exports out of global symbol lookup, which matters because
    // servers export the same entry names.
    void* h = ::dlopen(resolved.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* why = ::dlerror();
      return Fail(CO_E_ERRORINDLL, u"The server library \"" + Utf8ToUtf16(path) +
                                       u"\" could not be loaded: " +
                                       Utf8ToUtf16(why ? why : "unknown reason"));
    }
    // The entry point stays null here; ClassObjectEntry fills it in when a class object is first
    // requested.
    loaded_.emplace(path, Server{h, nullptr});
    *handle = h;
    return S_OK;
  }

  // Loads the library if needed and looks the name up afresh on each call, without caching. On
  // S_OK the function pointer is not null.
  HRESULT Symbol(const std::string& path, const char* name, void** fn) {
    void* handle = nullptr;
    if (HRESULT h = Load(path, &handle); FAILED(h)) return h;
    *fn = ::dlsym(handle, name);
    if (!*fn) return NoSymbol(path, name);
    return S_OK;
  }

  // DllGetClassObject, looked up once per library: a library is never unloaded, so its
  // address stays what it was.
  HRESULT ClassObjectEntry(const std::string& path, void** fn) {
    // Load has released the mutex by the time it returns, so the lookup below runs unlocked and
    // the lock is taken again only to store the result.
    void* handle = nullptr;
    void* known = nullptr;
    if (HRESULT h = Load(path, &handle, &known); FAILED(h)) return h;
    if (known) {
      *fn = known;
      return S_OK;
    }
    *fn = ::dlsym(handle, "DllGetClassObject");
    if (!*fn) return NoSymbol(path, "DllGetClassObject");
    // Two threads may both get this far for one library; they found the same address, so the
    // second store changes nothing.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = loaded_.find(path);
    if (it != loaded_.end()) it->second.getClassObject = *fn;
    return S_OK;
  }

 private:
  // One loaded library. The handle is never passed to dlclose, which is what lets the addresses
  // taken from it be handed out without a reference count.
  struct Server {
    void* handle;
    void* getClassObject;  // null until first asked for
  };

  static HRESULT NoSymbol(const std::string& path, const char* name) {
    return Fail(CO_E_ERRORINDLL, u"The server library \"" + Utf8ToUtf16(path) +
                                     u"\" does not export " + Utf8ToUtf16(name));
  }

  // Guards loaded_ and the getClassObject field of its entries.
  std::mutex mu_;
  std::map<std::string, Server, std::less<>> loaded_;
};

// Key names under TypeLib write the version in hexadecimal: 1.10 becomes "1.a". Registration and
// removal both build the name here and so agree on it.
std::u16string VersionKey(std::uint16_t major, std::uint16_t minor) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%x.%x", unsigned{major}, unsigned{minor});
  return Utf8ToUtf16(buf);
}

// The decimal form, stored as the Version value of an interface: 1.10 stays "1.10". It must not be
// swapped with VersionKey, since the two differ once a part reaches 10.
std::u16string VersionValue(std::uint16_t major, std::uint16_t minor) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u", unsigned{major}, unsigned{minor});
  return Utf8ToUtf16(buf);
}

// Writes a list of (key, value name, text) under HKEY_CLASSES_ROOT, stopping at the first
// failure.
struct Entry {
  std::u16string key;
  std::u16string name;
  std::u16string value;
};

// There is no rollback: entries written before the failure remain in the registry.
HRESULT WriteAll(const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    reg::LSTATUS rc = reg::SetString(reg::HKEY_CLASSES_ROOT, e.key, e.name, e.value);
    if (rc != reg::ERROR_SUCCESS) {
      return RegistryFailure(rc, u"writing HKEY_CLASSES_ROOT\\" + e.key);
    }
  }
  return S_OK;
}

// A key that is already gone counts as success, so an unregistration that stopped halfway can be
// run again.
HRESULT DeleteKey(const std::u16string& key) {
  reg::LSTATUS rc = reg::DeleteTree(reg::HKEY_CLASSES_ROOT, key);
  if (rc == reg::ERROR_SUCCESS || rc == reg::ERROR_FILE_NOT_FOUND) return S_OK;
  return RegistryFailure(rc, u"removing HKEY_CLASSES_ROOT\\" + key);
}

// Asks for the subkey at index 0 only. A key that cannot be opened counts as having none.
bool HasSubKeys(const std::u16string& key) {
  reg::HKEY h = nullptr;
  if (reg::RegOpenKeyExW(reg::HKEY_CLASSES_ROOT, key.c_str(), 0, reg::KEY_READ, &h) !=
      reg::ERROR_SUCCESS) {
    return false;
  }
  char16_t name[256];
  reg::DWORD len = 256;
  // Every result but "no more items" counts as a subkey, including an error such as a name too
  // long for the buffer. In doubt the answer is yes, and the caller keeps the key.
  bool any = reg::RegEnumKeyExW(h, 0, name, &len, nullptr, nullptr, nullptr, nullptr) !=
             reg::ERROR_NO_MORE_ITEMS;
  reg::RegCloseKey(h);
  return any;
}

// Appends the entries of one interface: its name, the automation marshaller as its proxy, and the
// type library with the version that describes it. Nothing is written until WriteAll.
void InterfaceEntries(std::vector<Entry>& out, const GUID& iid, std::u16string_view name,
                      const std::u16string& libid, const std::u16string& version) {
  const std::u16string key = u"Interface\\" + FormatGuidW(iid);
  out.push_back({key, u"", std::u16string(name)});
  out.push_back({key + u"\\ProxyStubClsid", u"", kAutomationProxy});
  out.push_back({key + u"\\ProxyStubClsid32", u"", kAutomationProxy});
  out.push_back({key + u"\\TypeLib", u"", libid});
  out.push_back({key + u"\\TypeLib", u"Version", version});
}

}  // namespace

namespace {

// Reads the CLSID subkey of the ProgID's key. The output is cleared first, so a failure leaves
// GUID_NULL and not an old value.
HRESULT ClassIdFromProgId(std::u16string_view name, CLSID* out) {
  *out = GUID_NULL;
  if (name.empty()) return Fail(CO_E_CLASSSTRING, u"Invalid class string: an empty ProgID");
  // A ProgID names one key; a backslash would let the caller pick some other key's CLSID.
  if (name.find(u'\\') != std::u16string_view::npos) {
    return Fail(CO_E_CLASSSTRING, u"Invalid class string: \"" + std::u16string(name) + u"\"");
  }
  // A name the registry resolved before, while the file reads the same, resolves alike.
  const reg::OneReading oneReading;
  // One memo per thread, so it needs no lock. An entry is looked up under the current reading's ID
  // as well as the name.
  thread_local KeyedMemo<std::u16string, CLSID> resolved;
  if (const CLSID* known = resolved.Find(reg::CurrentReadingId(), name)) {
    *out = *known;
    return S_OK;
  }
  // Taken before the lookup, so the answer is filed under the reading that was current when the
  // lookup began.
  const reg::Reading reading = reg::CurrentReading();
  std::u16string key;
  key.reserve(name.size() + 6);
  key.append(name).append(u"\\CLSID");
  std::u16string text;
  reg::LSTATUS rc = reg::GetString(reg::HKEY_CLASSES_ROOT, key, u"", &text);
  if (rc == reg::ERROR_FILE_NOT_FOUND) {
    return NotRegistered(CO_E_CLASSSTRING, u"Invalid class string: \"" + std::u16string(name) +
                                               u"\" is not registered");
  }
  if (rc != reg::ERROR_SUCCESS) return RegistryFailure(rc, u"\"" + std::u16string(name) + u"\"");
  auto clsid = ParseGuid(std::u16string_view(text));
  if (!clsid) {
    return Fail(CO_E_CLASSSTRING, u"Invalid class string: \"" + std::u16string(name) +
                                      u"\" names the malformed class ID \"" + text + u"\"");
  }
  *out = *clsid;
  // Only a well-formed class ID is remembered. Missing and malformed entries are looked up again
  // at the next call.
  resolved.Keep(reading, name, *clsid);
  return S_OK;
}

}  // namespace

HRESULT CLSIDFromProgID(const char16_t* progId, CLSID* out) {
  if (!progId || !out) return E_INVALIDARG;
  return ClassIdFromProgId(std::u16string_view(progId), out);
}

// The reverse lookup, without a memo. On success the caller owns the string and frees it with
// SysFreeString; on failure the output is null.
HRESULT ProgIDFromCLSID(REFCLSID clsid, BSTR* out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  const std::u16string id = FormatGuidW(clsid);
  std::u16string progId;
  reg::LSTATUS rc =
      reg::GetString(reg::HKEY_CLASSES_ROOT, u"CLSID\\" + id + u"\\ProgID", u"", &progId);
  // A ProgID entry that exists but is empty is reported like a missing one.
  if (rc == reg::ERROR_FILE_NOT_FOUND || (rc == reg::ERROR_SUCCESS && progId.empty())) {
    return NotRegistered(REGDB_E_CLASSNOTREG, u"Class not registered: " + id + u" has no ProgID");
  }
  if (rc != reg::ERROR_SUCCESS) return RegistryFailure(rc, id);
  *out = SysAllocStringLen(progId.data(), static_cast<std::uint32_t>(progId.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT ClassIdFromText(std::u16string_view s, CLSID* out) {
  if (!out) return E_INVALIDARG;
  // What a C string of the same characters would hold.
  if (const std::size_t nul = s.find(u'\0'); nul != std::u16string_view::npos) {
    s = s.substr(0, nul);
  }
  // The opening brace alone decides how the text is read. "{123" fails as a malformed class ID and
  // is never tried as a ProgID; empty text goes on to ClassIdFromProgId, which refuses it.
  if (!s.empty() && s.front() == u'{') {
    auto g = ParseGuid(s);
    if (!g) {
      *out = GUID_NULL;
      return Fail(CO_E_CLASSSTRING, u"Invalid class string: \"" + std::u16string(s) + u"\"");
    }
    *out = *g;
    return S_OK;
  }
  return ClassIdFromProgId(s, out);
}

HRESULT CLSIDFromString(const char16_t* text, CLSID* out) {
  if (!text || !out) return E_INVALIDARG;
  return ClassIdFromText(std::u16string_view(text), out);
}

// Finds the class's library path, has ServerTable load it, and lets the library's
// DllGetClassObject fill in ppv. The third parameter is ignored, and of clsctx only the in-process
// bit is tested.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsctx, void*, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!(clsctx & CLSCTX_INPROC_SERVER)) {
    return Fail(REGDB_E_CLASSNOTREG,
                u"Class " + FormatGuidW(clsid) + u" is served only in process");
  }
  // The server a class was registered with, while the file reads the same; the library itself
  // is still examined at every call.
  const reg::OneReading oneReading;
  thread_local ClassMemo<std::string> servers;
  const std::string* server = servers.Find(reg::CurrentReadingId(), clsid);
  std::string found;
  if (!server) {
    const reg::Reading reading = reg::CurrentReading();
    const std::u16string id = FormatGuidW(clsid);
    std::u16string key;
    // The 6 and 15 are the lengths of "CLSID\" and "\InprocServer32", so the key is built with one
    // allocation.
    key.reserve(6 + id.size() + 15);
    key.append(u"CLSID\\").append(id).append(u"\\InprocServer32");
    std::u16string path;
    reg::LSTATUS rc = reg::GetString(reg::HKEY_CLASSES_ROOT, key, u"", &path);
    if (rc == reg::ERROR_FILE_NOT_FOUND) {
      return NotRegistered(REGDB_E_CLASSNOTREG, u"Class not registered: " + id);
    }
    if (rc != reg::ERROR_SUCCESS) return RegistryFailure(rc, u"class " + id);
    found = Utf16ToUtf8(path);
    // The path is remembered before the library is tried, so a failed load does not cost another
    // registry lookup. This call goes on with its local copy, which lives until the function
    // returns.
    servers.Keep(reading, clsid, found);
    server = &found;
  }
  void* fn = nullptr;
  if (HRESULT h = ServerTable::Instance().ClassObjectEntry(*server, &fn); FAILED(h)) {
    return h;
  }
  // Cleared just before the server runs, so a description found afterwards does not stem from an
  // earlier failure.
  ClearErrorInfo();
  return reinterpret_cast<DllGetClassObjectFn>(fn)(clsid, riid, ppv);
}

// Tries the remote activator, then obtains the in-process factory, offers it to the hook, and
// finally asks the factory itself. From either callback S_FALSE means "not handled, go on".
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  // The server's registration and the hook's catalog entry from one reading of the registry.
  const reg::OneReading oneReading;
  // A class pointed at a remote server is created there, whatever is registered in process.
  if (RemoteActivator remote = g_remote.load(std::memory_order_acquire)) {
    // Any other result is final, failures too: a remote class that cannot be created does not fall
    // back to a local server.
    if (HRESULT h = remote(clsid, riid, ppv); h != S_FALSE) return h;
  }
  ComPtr<IClassFactory> factory;
  if (HRESULT h = CoGetClassObject(clsid, clsctx, nullptr, IClassFactory::iid, factory.out());
      FAILED(h)) {
    return h;
  }
  // Covers a server that reports success without supplying a factory.
  if (!factory) return E_UNEXPECTED;
  // The hook runs only once a factory exists, so it can create through that factory, and a class
  // with no loadable server never reaches it.
  if (ActivationHook hook = g_hook.load(std::memory_order_acquire)) {
    HRESULT h = hook(clsid, factory.get(), riid, ppv);
    if (h != S_FALSE) return h;
    *ppv = nullptr;
  }
  // The hook may have written to ppv before declining, hence the reset above; the factory starts
  // from null.
  return factory->CreateInstance(nullptr, riid, ppv);
}

// Takes either form that ClassIdFromText accepts. The in-process context does not bypass the
// remote activator, which CoCreateInstance consults without looking at the context.
void CheckCreate(std::u16string_view progIdOrClsid, REFIID riid, void** ppv) {
  const reg::OneReading oneReading;  // the name and the class it names, as one version has them
  CLSID clsid;
  check(ClassIdFromText(progIdOrClsid, &clsid));
  check(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, riid, ppv));
}

// Passing null removes the hook. A creation that has already loaded the old pointer still calls
// it, so the old function must stay callable after this returns.
void SetActivationHook(ActivationHook hook) {
  g_hook.store(hook, std::memory_order_release);
}

void SetRemoteActivator(RemoteActivator activator) {
  g_remote.store(activator, std::memory_order_release);
}

// Finds the loaded module that contains the address and resolves its file name to an absolute path
// without symbolic links. The result is empty when no module contains the address.
std::string ModulePath(const void* address) {
  Dl_info info{};
  if (!::dladdr(address, &info) || !info.dli_fname) return {};
  char resolved[PATH_MAX];
  if (::realpath(info.dli_fname, resolved)) return resolved;
  // The loader's name may be relative when realpath fails; RegisterTypeLibServer refuses such a
  // path.
  return info.dli_fname;
}

// Collects the entries for the library, its classes, interfaces and aliases, and only then writes
// them in that order. The path must be absolute because ServerTable::Load accepts nothing else.
HRESULT RegisterTypeLibServer(const TypeLibDesc& lib, const std::string& modulePath) {
  if (modulePath.empty() || modulePath.front() != '/') {
    return Fail(E_INVALIDARG, u"A server registers with the absolute path of its library, not \"" +
                                  Utf8ToUtf16(modulePath) + u"\"");
  }
  const std::u16string path = Utf8ToUtf16(modulePath);
  const std::u16string libid = FormatGuidW(lib.libid);
  const std::u16string libVersion = VersionValue(lib.major, lib.minor);
  std::vector<Entry> entries;

  const std::u16string libKey = u"TypeLib\\" + libid + u"\\" + VersionKey(lib.major, lib.minor);
  entries.push_back(
      {libKey, u"",
       lib.helpString.empty() ? std::u16string(lib.name) : std::u16string(lib.helpString)});
  entries.push_back({libKey + u"\\0\\linux", u"", path});
  entries.push_back({libKey + u"\\FLAGS", u"", u"0"});

  for (const CoClassDesc* cls : lib.classes) {
    const std::u16string key = u"CLSID\\" + FormatGuidW(cls->clsid);
    entries.push_back({key, u"", std::u16string(cls->name)});
    entries.push_back({key + u"\\InprocServer32", u"", path});
    entries.push_back(
        {key + u"\\InprocServer32", u"ThreadingModel", std::u16string(cls->threadingModel)});
    entries.push_back({key + u"\\TypeLib", u"", libid});
    // The link is written both ways: ProgIDFromCLSID reads the one under CLSID, ClassIdFromProgId
    // the one under the ProgID. A class without a ProgID can be reached by its class ID only.
    if (!cls->progId.empty()) {
      const std::u16string progId(cls->progId);
      entries.push_back({key + u"\\ProgID", u"", progId});
      entries.push_back({progId, u"", std::u16string(cls->name)});
      entries.push_back({progId + u"\\CLSID", u"", FormatGuidW(cls->clsid)});
    }
  }
  for (const InterfaceDesc* iface : lib.interfaces) {
    InterfaceEntries(entries, iface->iid, iface->name, libid, libVersion);
  }
  for (const AliasDesc* alias : lib.aliases) {
    // An alias is registered under its own GUID but with its target's name, or its own name when
    // it has no target.
    InterfaceEntries(entries, alias->guid, alias->target ? alias->target->name : alias->name, libid,
                     libVersion);
  }
  return WriteAll(entries);
}

// Removes what RegisterTypeLibServer wrote, stopping at the first key that cannot be deleted. Keys
// already gone are no error, so it can be repeated.
HRESULT UnregisterTypeLibServer(const TypeLibDesc& lib) {
  for (const CoClassDesc* cls : lib.classes) {
    const std::u16string clsid = FormatGuidW(cls->clsid);
    if (!cls->progId.empty()) {
      // The ProgID goes only while it still names this class.
      const std::u16string progId(cls->progId);
      std::u16string current;
      // An entry that is missing, unreadable or malformed does not match either, and the ProgID is
      // then left alone.
      if (reg::GetString(reg::HKEY_CLASSES_ROOT, progId + u"\\CLSID", u"", &current) ==
              reg::ERROR_SUCCESS &&
          ParseGuid(std::u16string_view(current)) == cls->clsid) {
        if (HRESULT h = DeleteKey(progId); FAILED(h)) return h;
      }
    }
    if (HRESULT h = DeleteKey(u"CLSID\\" + clsid); FAILED(h)) return h;
  }
  for (const InterfaceDesc* iface : lib.interfaces) {
    if (HRESULT h = DeleteKey(u"Interface\\" + FormatGuidW(iface->iid)); FAILED(h)) return h;
  }
  for (const AliasDesc* alias : lib.aliases) {
    if (HRESULT h = DeleteKey(u"Interface\\" + FormatGuidW(alias->guid)); FAILED(h)) return h;
  }
  const std::u16string libRoot = u"TypeLib\\" + FormatGuidW(lib.libid);
  // Only this version's key goes: for version 1.10 that is the subkey "1.a".
  if (HRESULT h = DeleteKey(libRoot + u"\\" + VersionKey(lib.major, lib.minor)); FAILED(h)) {
    return h;
  }
  // Other versions of the library may still be registered.
  if (!HasSubKeys(libRoot)) return DeleteKey(libRoot);
  return S_OK;
}

// Loads the library into this process and runs its own registration entry point, whose HRESULT is
// returned unchanged.
HRESULT RegisterServerLibrary(const std::string& path, bool unregister) {
  void* fn = nullptr;
  const char* name = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  if (HRESULT h = ServerTable::Instance().Symbol(path, name, &fn); FAILED(h)) return h;
  ClearErrorInfo();
  return reinterpret_cast<DllRegisterServerFn>(fn)();
}

// The address stays valid for the life of the process, since the table never unloads a library.
HRESULT GetServerEntry(const std::string& path, const char* name, void** fn) {
  if (!fn) return E_POINTER;
  *fn = nullptr;
  return ServerTable::Instance().Symbol(path, name, fn);
}

HRESULT GetServerTypeLib(const std::string& path, const TypeLibDesc** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  void* fn = nullptr;
  if (HRESULT h = ServerTable::Instance().Symbol(path, "DllGetTypeLibDesc", &fn); FAILED(h)) {
    return h;
  }
  *out = reinterpret_cast<DllGetTypeLibDescFn>(fn)();
  // A null answer from the library becomes a failure, so S_OK guarantees a descriptor.
  if (!*out) {
    return Fail(TYPE_E_ELEMENTNOTFOUND,
                u"The server library \"" + Utf8ToUtf16(path) + u"\" describes no type library");
  }
  return S_OK;
}

}  // namespace com
