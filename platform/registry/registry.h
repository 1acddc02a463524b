// The registry, kept in one text file in the .reg export format. Thread-safe: every call may
// be made from any thread. Calls and return codes are those of the platform's registry API.
//
// File: $ORLINDE_REGISTRY, else the installed one (/etc/orlinde/registry.reg, or as configured
// with ORLINDE_REGISTRY_DEFAULT). A change of the file takes effect at
// the next call (re-parsed only when its identity or modification time changed). Writes are
// atomic (lock, temporary file, fsync, rename); a new file has mode 0600, a replaced one keeps
// its owner, group and mode. The lock is the file's name plus ".lock" beside it, or for the
// installed file in the lock directory (/run/lock/orlinde). Refused (ERROR_ACCESS_DENIED),
// because the file decides which libraries get loaded: a file that group or others can
// write, a file or directory of another account than root, this process's and the service
// account (ORLINDE_SERVICE_USER, default orlinde), a directory others can write on the way
// to the file or to a link's target, and a file everybody can read that holds a password
// (a value "PWD"). A writer that may not write the file's directory is told so. A key path
// is at most 512 levels deep.
//
// Reading accepts "Windows Registry Editor Version 5.00" and "REGEDIT4" files in UTF-8 (with or
// without a byte-order mark) or UTF-16LE with its byte-order mark. Writing always produces
// version 5.00 in UTF-8 without a byte-order mark, LF line ends; strings that the quoted form
// cannot carry (line breaks, embedded NULs, no terminator) are written as hex(1). A malformed
// file is never half read: every call returns ERROR_BADDB and LastLoadError() names the line;
// writes leave such a file alone.
//
// HKEY_CLASSES_ROOT is a view of HKEY_LOCAL_MACHINE\Software\Classes. A handle names its key
// by path: after the key is deleted, calls through it return ERROR_FILE_NOT_FOUND. Writes
// through a handle need KEY_SET_VALUE (values, RegDeleteTree) or KEY_CREATE_SUB_KEY (new
// subkeys); the predefined keys allow everything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace reg {

using LSTATUS = std::int32_t;
using DWORD = std::uint32_t;
using REGSAM = std::uint32_t;

inline constexpr LSTATUS ERROR_SUCCESS = 0;
inline constexpr LSTATUS ERROR_FILE_NOT_FOUND = 2;
inline constexpr LSTATUS ERROR_ACCESS_DENIED = 5;
inline constexpr LSTATUS ERROR_INVALID_HANDLE = 6;
inline constexpr LSTATUS ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr LSTATUS ERROR_INVALID_DATA = 13;
inline constexpr LSTATUS ERROR_INVALID_PARAMETER = 87;
inline constexpr LSTATUS ERROR_MORE_DATA = 234;
inline constexpr LSTATUS ERROR_NO_MORE_ITEMS = 259;
inline constexpr LSTATUS ERROR_BADDB = 1009;

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// RegCreateKeyEx's *disposition.
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

struct KeyHandle;
using HKEY = KeyHandle*;
HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(std::uintptr_t{0x80000000});
HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(std::uintptr_t{0x80000001});
HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t{0x80000002});

// Wide forms: names are UTF-16; string data is UTF-16 with its NUL, lengths in bytes.
LSTATUS RegOpenKeyExW(HKEY key, const char16_t* subKey, DWORD options, REGSAM sam, HKEY* out);
LSTATUS RegCreateKeyExW(HKEY key, const char16_t* subKey, DWORD reserved, const char16_t* cls,
                        DWORD options, REGSAM sam, void* security, HKEY* out, DWORD* disposition);
LSTATUS RegQueryValueExW(HKEY key, const char16_t* name, DWORD* reserved, DWORD* type,
                         std::uint8_t* data, DWORD* cbData);
LSTATUS RegSetValueExW(HKEY key, const char16_t* name, DWORD reserved, DWORD type,
                       const std::uint8_t* data, DWORD cbData);
LSTATUS RegDeleteValueW(HKEY key, const char16_t* name);
LSTATUS RegDeleteTreeW(HKEY key, const char16_t* subKey);
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, char16_t* name, DWORD* cchName, DWORD* reserved,
                      char16_t* cls, DWORD* cchClass, void* lastWrite);
// "ANSI" forms: this platform's ANSI code page is UTF-8. A string value comes back as its
// UTF-8 bytes plus a NUL, and the returned length counts that NUL; a value stored with no data
// returns length 0. Too small a buffer: ERROR_MORE_DATA with the required size in *cbData.
LSTATUS RegOpenKeyExA(HKEY key, const char* subKey, DWORD options, REGSAM sam, HKEY* out);
LSTATUS RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type,
                         std::uint8_t* data, DWORD* cbData);
LSTATUS RegCloseKey(HKEY key);

// Convenience for the platform's own code, throwing nothing. The setters make the key path as
// needed; the getters answer ERROR_INVALID_DATA for a value of another type. DeleteTree refuses
// an empty path (ERROR_INVALID_PARAMETER) rather than empty a whole root.
LSTATUS GetString(HKEY root, std::u16string_view path, std::u16string_view name,
                  std::u16string* out);
LSTATUS SetString(HKEY root, std::u16string_view path, std::u16string_view name,
                  std::u16string_view value);
LSTATUS SetDword(HKEY root, std::u16string_view path, std::u16string_view name, DWORD value);
LSTATUS GetDword(HKEY root, std::u16string_view path, std::u16string_view name, DWORD* out);
LSTATUS DeleteTree(HKEY root, std::u16string_view path);

// Several string values of one key, all from the same reading of the file. Returns the key's
// status (ERROR_FILE_NOT_FOUND when there is no such key); each value gets the status that
// GetString would give it, and its text only on success.
struct StringRead {
  std::u16string_view name;
  std::u16string* out = nullptr;
  LSTATUS status = ERROR_FILE_NOT_FOUND;
};
LSTATUS GetStrings(HKEY root, std::u16string_view path, std::span<StringRead> values);

// Several RegQueryValueExA calls on one key (no type asked), answered from one reading of the
// file: each query gets the status, length and bytes its own call would have given. Returns
// what the handle itself came to (ERROR_INVALID_HANDLE, a load failure, or success).
struct AnsiQuery {
  const char* name = nullptr;
  std::uint8_t* data = nullptr;
  DWORD* cbData = nullptr;
  LSTATUS status = ERROR_FILE_NOT_FOUND;
};
LSTATUS QueryValuesA(HKEY key, std::span<AnsiQuery> queries);
// RegOpenKeyExA of `subKey` under `root` and QueryValuesA through it, as one look-up. Returns
// what the open would have returned; when it fails, every query carries that status.
LSTATUS ReadValuesA(HKEY root, const char* subKey, std::span<AnsiQuery> queries);
// The same with the key path given as its characters (as RegOpenKeyExW takes it).
LSTATUS ReadValuesA(HKEY root, std::u16string_view subKey, std::span<AnsiQuery> queries);

// Look-ups made on this thread while a OneReading lives share one reading of the file: the
// first examines the file as every look-up does, the later ones take what it found, so a
// short operation (one object creation, say) sees one version of the registry, of the file
// ORLINDE_REGISTRY named at the first look-up. A write on this thread ends the sharing: a
// thread always reads its own writes. Nests.
class OneReading {
 public:
  OneReading();
  ~OneReading();
  OneReading(const OneReading&) = delete;
  OneReading& operator=(const OneReading&) = delete;
};

// One version of the registry's contents, as the next look-up on this thread would read it
// (under a OneReading, the shared one): the file is examined as by every look-up. Two equal
// readings hold the same contents, so what was derived from one stays true while the reading
// stays the same. Null when the file cannot be read: then nothing may be taken from a memo.
using Reading = std::shared_ptr<const void>;
Reading CurrentReading();
// CurrentReading().get(), without taking a reference: for a memo to compare with the Reading it
// holds, which, being held, is never mistaken for another (its address cannot be reused while
// it lives). Null as CurrentReading.
const void* CurrentReadingId();

// Answers a caller derived from the registry, kept while the registry reads the same: a
// different reading empties the memo first. One per thread (not thread-safe); bounded. The
// caller takes the reading and makes its look-ups under one OneReading, so that what it keeps
// comes from the reading it keeps it under.
// A thread keeps a handful of answers, so they sit in a short list searched in order, which
// beats hashing a long key. A key held by a shared pointer (one the caller makes once and
// passes again) is looked for as the same object first, and by what it points to only then.
template <class V, class Key = std::u16string, std::size_t MaxEntries = 32>
class ReadingMemo {
 public:
  // What was kept for key under `reading`, or null. A probe is anything the key compares
  // equal to (a view of a text key), so that a look-up need not make a key.
  template <class Probe = Key>
  const V* Find(const Reading& reading, const Probe& key) {
    if (!reading) return nullptr;
    if (reading != reading_) {
      kept_.clear();
      reading_ = reading;
    }
    return Search(key);
  }
  // The same by the reading's identity (CurrentReadingId), which takes no reference: under a
  // different reading nothing is found.
  template <class Probe = Key>
  const V* Find(const void* readingId, const Probe& key) const {
    if (!readingId || readingId != reading_.get()) return nullptr;
    return Search(key);
  }
  // Kept under `reading`; a reading other than the memo's starts the memo afresh with it.
  template <class Probe = Key>
  void Keep(const Reading& reading, const Probe& key, V value) {
    if (!reading) return;
    if (reading != reading_) {
      kept_.clear();
      reading_ = reading;
    }
    for (auto& [k, v] : kept_) {
      if (Same(k, key) || Equal(k, key)) {
        v = std::move(value);
        return;
      }
    }
    if (kept_.size() >= MaxEntries) kept_.clear();
    kept_.emplace_back(Key(key), std::move(value));
  }

 private:
  template <class T>
  struct IsShared : std::false_type {};
  template <class T>
  struct IsShared<std::shared_ptr<T>> : std::true_type {};

  template <class Probe>
  static bool Same(const Key& a, const Probe& b) {
    if constexpr (IsShared<Key>::value) {
      return a == b;
    } else {
      return false;
    }
  }
  template <class Probe>
  static bool Equal(const Key& a, const Probe& b) {
    if constexpr (IsShared<Key>::value) {
      return a && b && *a == *b;
    } else {
      return a == b;
    }
  }
  template <class Probe>
  const V* Search(const Probe& key) const {
    if constexpr (IsShared<Key>::value) {
      for (const auto& [k, v] : kept_) {
        if (Same(k, key)) return &v;
      }
    }
    for (const auto& [k, v] : kept_) {
      if (Equal(k, key)) return &v;
    }
    return nullptr;
  }

  Reading reading_;
  std::vector<std::pair<Key, V>> kept_;
};

// The file in use, and the reason the last load (or write) failed (empty when it did not),
// e.g. "/etc/orlinde/registry.reg:12: expected \"name\"=value". For tools and error messages.
std::string RegistryPath();
std::string LastLoadError();
// False when the registry file does not exist (which reads as an empty registry), so that a
// look-up that found nothing can say why.
bool RegistryFileExists();

}  // namespace reg
