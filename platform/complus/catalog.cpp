// The catalog of configured classes, kept in the registry:
//   HKLM\Software\Orlinde\Catalog                     "TransactionTimeout" (DWORD seconds),
//                                                      "TransactionRetries" (DWORD)
//   HKLM\Software\Orlinde\Catalog\Classes\{CLSID}     "ProgID", "Application", "Transaction"
#include <algorithm>
#include <atomic>
#include <iterator>
#include <string>

#include "platform/com/activation.h"
#include "platform/com/class_memo.h"
#include "platform/com/error.h"
#include "platform/com/utf.h"
#include "platform/complus/complus.h"
#include "platform/complus/runtime.h"
#include "platform/registry/registry.h"

namespace complus {

namespace {

constexpr char16_t kSource[] = u"Orlinde.Catalog";
constexpr char16_t kCatalogKey[] = u"Software\\Orlinde\\Catalog";
constexpr char16_t kClassesKey[] = u"Software\\Orlinde\\Catalog\\Classes";
constexpr std::chrono::seconds kDefaultTimeout{60};
constexpr int kDefaultRetries = 3;
constexpr reg::DWORD kMaxRetries = 100;

// Zero means no override. Atomic, because one thread may set it while others start transactions.
std::atomic<std::int64_t> g_timeoutOverrideMs{0};

// The 39 extra characters are the backslash and the 38 of a GUID in braces.
std::u16string ClassKey(REFCLSID clsid) {
  std::u16string key;
  key.reserve(std::size(kClassesKey) + 39);
  key.append(kClassesKey).append(u"\\").append(com::FormatGuidW(clsid));
  return key;
}

// Hands `h` back so that a caller can record the error and return it in one statement.
HRESULT Fail(HRESULT h, std::u16string description) {
  com::SetErrorInfo(kSource, std::move(description));
  return h;
}

// Puts the registry status into the low 16 bits of a Win32-facility HRESULT: status 2 becomes
// 0x80070002.
HRESULT FromRegistry(reg::LSTATUS status, std::u16string_view what) {
  const HRESULT h = status == reg::ERROR_ACCESS_DENIED
                        ? com::E_ACCESSDENIED
                        : com::hr(0x80070000u | (static_cast<std::uint32_t>(status) & 0xFFFFu));
  return Fail(h, u"Cannot write the catalog entry of " + std::u16string(what) +
                     u" (registry error " + com::Utf8ToUtf16(std::to_string(status)) + u").");
}

// The first recognized GUID in the list decides. An empty result leaves the default to the caller;
// InstallClass takes NotSupported.
std::optional<TxAttribute> AttributeFromCustomData(const com::CoClassDesc& cls) {
  for (const com::CustomData& d : cls.custom) {
    if (d.guid == com::kTxRequired) return TxAttribute::Required;
    if (d.guid == com::kTxRequiresNew) return TxAttribute::RequiresNew;
    if (d.guid == com::kTxSupported) return TxAttribute::Supported;
    if (d.guid == com::kTxNotSupported) return TxAttribute::NotSupported;
  }
  return std::nullopt;
}

// The class ID of a catalog entry whose ProgID is `progId`, for classes whose server is
// already unregistered.
std::optional<com::CLSID> FindByProgId(std::u16string_view progId) {
  reg::HKEY key = nullptr;
  if (reg::RegOpenKeyExW(reg::HKEY_LOCAL_MACHINE, kClassesKey, 0, reg::KEY_READ, &key) !=
      reg::ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::optional<com::CLSID> found;
  // Ends at the first match or when the enumeration returns anything but success, which includes
  // running out of subkeys.
  for (reg::DWORD i = 0; !found; ++i) {
    char16_t name[256];
    // Reset on every pass: the call takes the buffer's size here and overwrites it with the length
    // of the name.
    reg::DWORD len = 256;
    if (reg::RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) !=
        reg::ERROR_SUCCESS) {
      break;
    }
    const std::optional<com::GUID> clsid = com::ParseGuid(std::u16string_view(name, len));
    // A subkey that is not a GUID is no class entry; the search goes on past it.
    if (!clsid) continue;
    std::u16string value;
    if (reg::GetString(reg::HKEY_LOCAL_MACHINE, ClassKey(*clsid), u"ProgID", &value) ==
            reg::ERROR_SUCCESS &&
        detail::EqualsIgnoreCase(value, progId)) {
      found = clsid;
    }
  }
  reg::RegCloseKey(key);
  return found;
}

}  // namespace

namespace detail {

CatalogLookup ReadClass(REFCLSID clsid, const std::u16string& key);

// Folds A to Z only, so accented letters match only in the same case. The early size check also
// keeps b[i] in range.
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Answers from a memo kept per thread, which needs no lock, and goes to the registry only when the
// memo has nothing for this class under the current reading. Every outcome is kept, including "not
// configured" and "invalid", so a repeated question about an unconfigured class is cheap too.
CatalogLookup LookupClass(REFCLSID clsid) {
  // An entry as the registry had it, while the file reads the same.
  const reg::OneReading oneReading;
  thread_local com::ClassMemo<CatalogLookup> known;
  if (const CatalogLookup* kept = known.Find(reg::CurrentReadingId(), clsid)) return *kept;
  const reg::Reading reading = reg::CurrentReading();
  CatalogLookup r = ReadClass(clsid, ClassKey(clsid));
  known.Keep(reading, clsid, r);
  return r;
}

// Returns the untouched default result when the key is missing, Invalid with a message when the
// entry cannot be read or its attribute is unknown, and Configured otherwise. Callers must look at
// the status before using `entry`, which is set only for Configured.
CatalogLookup ReadClass(REFCLSID clsid, const std::u16string& key) {
  CatalogLookup r;
  CatalogEntry entry;
  std::u16string transaction;
  // One reading of the entry: its three values always come from the same version of it.
  reg::StringRead values[] = {{u"Transaction", &transaction},
                              {u"ProgID", &entry.progId},
                              {u"Application", &entry.application}};
  const reg::LSTATUS k = reg::GetStrings(reg::HKEY_LOCAL_MACHINE, key, values);
  if (k == reg::ERROR_FILE_NOT_FOUND) return r;
  // `k` speaks for the key as a whole and values[0] for Transaction, so that value must stay first
  // in the array. The statuses of ProgID and Application are not examined: neither can make an
  // entry invalid.
  const reg::LSTATUS s = k == reg::ERROR_SUCCESS ? values[0].status : k;
  if (s == reg::ERROR_FILE_NOT_FOUND) {
    // The key may exist without the value: configured, not transactional.
    transaction = u"NotSupported";
  } else if (s != reg::ERROR_SUCCESS) {
    r.status = CatalogLookup::Invalid;
    r.problem = u"The catalog entry of " + com::FormatGuidW(clsid) + u" cannot be read.";
    return r;
  }
  const std::optional<TxAttribute> attribute = ParseTxAttribute(transaction);
  if (!attribute) {
    r.status = CatalogLookup::Invalid;
    r.problem = u"The catalog entry of " + com::FormatGuidW(clsid) +
                u" has an unknown transaction attribute \"" + transaction + u"\".";
    return r;
  }
  r.status = CatalogLookup::Configured;
  entry.clsid = clsid;
  entry.transaction = *attribute;
  // Shared and const, so the memo and the results copied from it can point to one entry without
  // copying its strings.
  r.entry = std::make_shared<const CatalogEntry>(std::move(entry));
  return r;
}

// A catalog-wide DWORD setting (its status and value), as the registry has it while the file
// reads the same. Each setting keeps its own answer: asked at every root call, it is found
// without a key.
enum class Setting { kTimeout, kRetries };

std::pair<reg::LSTATUS, reg::DWORD> CatalogSetting(Setting which) {
  struct Kept {
    reg::Reading reading;
    std::pair<reg::LSTATUS, reg::DWORD> answer;
  };
  // One slot for each Setting, indexed by its numeric value; a new enumerator needs a larger
  // array.
  thread_local Kept known[2];
  Kept& kept = known[static_cast<int>(which)];
  const reg::OneReading oneReading;
  // The test for a null id matters: an unused slot holds an empty reading, which would equal a
  // null id and pass off its zeroed answer as a successful read of 0.
  if (const void* id = reg::CurrentReadingId(); id && id == kept.reading.get()) {
    return kept.answer;
  }
  const reg::Reading reading = reg::CurrentReading();
  reg::DWORD value = 0;
  const reg::LSTATUS rc = reg::GetDword(
      reg::HKEY_LOCAL_MACHINE, kCatalogKey,
      which == Setting::kTimeout ? u"TransactionTimeout" : u"TransactionRetries", &value);
  kept.reading = reading;
  kept.answer = {rc, value};
  return kept.answer;
}

// A positive override wins over the registry. The registry's value is in whole seconds, so 90
// comes back as 90000 ms; a missing, unreadable or zero value gives 60 seconds.
std::chrono::milliseconds TransactionTimeout() {
  if (const std::int64_t ms = g_timeoutOverrideMs.load(); ms > 0) {
    return std::chrono::milliseconds(ms);
  }
  const auto [rc, seconds] = CatalogSetting(Setting::kTimeout);
  // Zero would mean "never": a transaction that holds locks forever is not on offer.
  if (rc != reg::ERROR_SUCCESS || seconds == 0) return kDefaultTimeout;
  return std::chrono::seconds(seconds);
}

// A stored 0 is respected and means no further runs; only a failed read gives the default of 3.
// The cap is applied before the cast, so 0xFFFFFFFF becomes 100 rather than a negative count.
int TransactionRetries() {
  const auto [rc, n] = CatalogSetting(Setting::kRetries);
  if (rc != reg::ERROR_SUCCESS) return kDefaultRetries;
  // Each run may wait up to the transaction's time-out: a few are plenty.
  return static_cast<int>(std::min<reg::DWORD>(n, kMaxRetries));
}

}  // namespace detail

// Goes from the name to the CLSID, from there to the registered in-process server, and from the
// server's type library to the class description that carries the transaction attribute. Nothing
// is written to the catalog until all of these have succeeded. Installing a class again overwrites
// the same three values under the same key.
HRESULT InstallClass(std::u16string_view progIdOrClsid, std::u16string_view application) {
  detail::EnsureInstalled();
  const std::u16string name(progIdOrClsid);
  com::CLSID clsid{};
  if (HRESULT h = com::CLSIDFromString(name.c_str(), &clsid); com::FAILED(h)) {
    return Fail(h, u"The class " + name + u" is not registered.");
  }
  const std::u16string clsidText = com::FormatGuidW(clsid);
  std::u16string server;
  if (reg::GetString(reg::HKEY_CLASSES_ROOT, u"CLSID\\" + clsidText + u"\\InprocServer32", u"",
                     &server) != reg::ERROR_SUCCESS ||
      server.empty()) {
    return Fail(com::REGDB_E_CLASSNOTREG, u"The class " + name + u" has no in-process server.");
  }
  const com::TypeLibDesc* lib = nullptr;
  // Success with a null library counts as a failure too, and is turned into E_FAIL so that the
  // caller does not receive a success code with nothing installed.
  if (HRESULT h = com::GetServerTypeLib(com::Utf16ToUtf8(server), &lib); com::FAILED(h) || !lib) {
    return Fail(com::FAILED(h) ? h : com::E_FAIL,
                u"The server of " + name + u" does not describe its classes.");
  }
  const com::CoClassDesc* cls = nullptr;
  for (const com::CoClassDesc* c : lib->classes) {
    if (c && c->clsid == clsid) cls = c;
  }
  if (!cls) {
    return Fail(com::TYPE_E_ELEMENTNOTFOUND,
                u"The type library of " + name + u" does not describe the class.");
  }
  const TxAttribute attribute = AttributeFromCustomData(*cls).value_or(TxAttribute::NotSupported);
  std::u16string progId(cls->progId);
  // The type library's ProgID comes first, then the registered one. If neither exists an empty
  // ProgID is stored, and the class can still be addressed by its CLSID.
  if (progId.empty()) {
    com::Bstr registered;
    if (com::SUCCEEDED(com::ProgIDFromCLSID(clsid, registered.out()))) progId = registered.str();
  }
  const std::u16string key = ClassKey(clsid);
  for (const auto& [value, data] :
       {std::pair<std::u16string_view, std::u16string_view>{u"ProgID", progId},
        {u"Application", application},
        {u"Transaction", ToString(attribute)}}) {
    if (reg::LSTATUS s = reg::SetString(reg::HKEY_LOCAL_MACHINE, key, value, data);
        s != reg::ERROR_SUCCESS) {
      return FromRegistry(s, name);
    }
  }
  return com::S_OK;
}

// Tries the name as a GUID, then as a registered ProgID, then as a ProgID stored in the catalog.
// The last step lets an entry be removed after its server was unregistered.
HRESULT UninstallClass(std::u16string_view progIdOrClsid) {
  const std::u16string name(progIdOrClsid);
  std::optional<com::CLSID> clsid = com::ParseGuid(name);
  if (!clsid) {
    com::CLSID c{};
    if (com::SUCCEEDED(com::CLSIDFromString(name.c_str(), &c))) {
      clsid = c;
    } else {
      // The failed lookup is not the final answer, so error information it may have left must not
      // reach the caller.
      com::ClearErrorInfo();
      clsid = FindByProgId(name);
    }
  }
  // Only NotConfigured stops here. An entry that reads as Invalid goes on to be deleted, so a
  // damaged one can be removed.
  if (!clsid || detail::LookupClass(*clsid).status == detail::CatalogLookup::NotConfigured) {
    return com::S_FALSE;  // nothing to remove
  }
  // A key that vanished between the lookup and this call counts as removed.
  if (reg::LSTATUS s = reg::DeleteTree(reg::HKEY_LOCAL_MACHINE, ClassKey(*clsid));
      s != reg::ERROR_SUCCESS && s != reg::ERROR_FILE_NOT_FOUND) {
    return FromRegistry(s, name);
  }
  return com::S_OK;
}

// Invalid and missing entries both give an empty result; code that must tell them apart uses
// LookupClass. The caller gets its own copy of the entry.
std::optional<CatalogEntry> FindConfiguredClass(REFCLSID clsid) {
  detail::CatalogLookup r = detail::LookupClass(clsid);
  if (r.status != detail::CatalogLookup::Configured || !r.entry) return std::nullopt;
  return *r.entry;
}

// Zero and negative values are both stored as 0, which returns TransactionTimeout to the
// registry's setting from its next call on.
void SetTransactionTimeoutOverride(std::chrono::milliseconds timeout) {
  g_timeoutOverrideMs.store(timeout.count() > 0 ? timeout.count() : 0);
}

}  // namespace complus
