#include "platform/registry/registry.h"

#include <sys/stat.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "platform/base/utf.h"
#include "platform/registry/reg_file.h"
#include "platform/registry/store.h"

namespace reg {

// A handle names a key by its path, so it stays valid when the key is deleted: calls through
// it then find no key (ERROR_FILE_NOT_FOUND), and find it again if it is created anew.
struct KeyHandle {
  detail::Root root;
  std::u16string path;  // its levels joined by backslashes, checked when opened
  REGSAM sam;
};

namespace {

using detail::Key;
using detail::Root;
using detail::Snapshot;
using detail::Tree;
using detail::Value;

struct KeyRef {
  Root root = Root::kMachine;
  std::vector<std::u16string> path;
  REGSAM sam = KEY_ALL_ACCESS;
  bool predefined = false;  // the predefined keys always exist
};

// What a key argument names, for reading: its path is borrowed, not copied. The handle is
// shared so that a concurrent RegCloseKey cannot pull the path away mid-call.
struct KeyView {
  Root root = Root::kMachine;
  std::u16string_view prefix;  // a predefined key's own levels
  std::shared_ptr<const KeyHandle> handle;
  REGSAM sam = KEY_ALL_ACCESS;
  bool predefined = false;
  std::u16string_view path() const { return handle ? std::u16string_view(handle->path) : prefix; }
};

constexpr char16_t kClassesRootPath[] = u"Software\\Classes";

std::mutex g_handlesMu;
std::unordered_map<const KeyHandle*, std::shared_ptr<const KeyHandle>> g_handles;

template <class F>
LSTATUS Guarded(F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_BADDB;
  }
}

LSTATUS ResolveView(HKEY key, KeyView* out) {
  if (key == HKEY_LOCAL_MACHINE) {
    out->root = Root::kMachine;
    out->predefined = true;
  } else if (key == HKEY_CLASSES_ROOT) {
    out->root = Root::kMachine;
    out->prefix = kClassesRootPath;
    out->predefined = true;
  } else if (key == HKEY_CURRENT_USER) {
    out->root = Root::kUser;
    out->predefined = true;
  } else {
    std::lock_guard lock(g_handlesMu);
    auto it = g_handles.find(key);
    if (it == g_handles.end()) return ERROR_INVALID_HANDLE;
    out->handle = it->second;
    out->root = it->second->root;
    out->sam = it->second->sam;
    out->predefined = false;
  }
  return ERROR_SUCCESS;
}

// Checks a subkey path and drops its one allowed trailing backslash; every level must be a
// name the file can carry.
// In one pass, as IsStorableName would judge each level: no empty level, no NUL, CR or LF,
// no unpaired surrogate, and no more levels than a key path may have.
LSTATUS CheckSubKey(std::u16string_view* subKey) {
  if (subKey->empty()) return ERROR_SUCCESS;
  if (subKey->back() == u'\\') subKey->remove_suffix(1);
  const std::u16string_view s = *subKey;
  // The usual path (read at every call) has no control character, no surrogate, and no level
  // empty: one pass without branches tells so, and the levels are its backslashes and one.
  if (!s.empty() && s.front() != u'\\' && s.back() != u'\\') {
    std::uint32_t unusual = 0, doubled = 0, levels = 1;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char16_t c = s[i];
      unusual |=
          static_cast<std::uint32_t>(c < 0x20) | static_cast<std::uint32_t>((c & 0xF800) == 0xD800);
      levels += c == u'\\';
    }
    for (std::size_t i = 1; i < s.size(); ++i) {
      doubled |=
          static_cast<std::uint32_t>(s[i] == u'\\') & static_cast<std::uint32_t>(s[i - 1] == u'\\');
    }
    if (unusual == 0 && doubled == 0) {
      return levels > detail::kMaxKeyDepth ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    }
  }
  bool levelEmpty = true;
  std::size_t levels = 1;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c == u'\\') {
      if (levelEmpty || ++levels > detail::kMaxKeyDepth) return ERROR_INVALID_PARAMETER;
      levelEmpty = true;
      continue;
    }
    levelEmpty = false;
    if (c == u'\0' || c == u'\r' || c == u'\n') return ERROR_INVALID_PARAMETER;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) {
        return ERROR_INVALID_PARAMETER;
      }
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return ERROR_INVALID_PARAMETER;
    }
  }
  return levelEmpty ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// Appends the levels of a subkey path; one trailing backslash is allowed.
LSTATUS AppendPath(std::u16string_view subKey, std::vector<std::u16string>* path) {
  if (LSTATUS rc = CheckSubKey(&subKey)) return rc;
  while (!subKey.empty()) {
    const std::size_t end = subKey.find(u'\\');
    path->emplace_back(subKey.substr(0, end));
    subKey = end == std::u16string_view::npos ? std::u16string_view() : subKey.substr(end + 1);
  }
  return path->size() > detail::kMaxKeyDepth ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

LSTATUS Resolve(HKEY key, KeyRef* out) {
  KeyView view;
  if (LSTATUS rc = ResolveView(key, &view)) return rc;
  *out = KeyRef{view.root, {}, view.sam, view.predefined};
  return AppendPath(view.path(), &out->path);
}

const Key* Walk(const Tree& tree, const KeyView& view, std::u16string_view subKey) {
  const Key* key = tree.root(view.root).Descend(view.path());
  return key ? key->Descend(subKey) : nullptr;
}

// The keys this thread found in one snapshot, by the path's exact spelling. A snapshot never
// changes, so what a path named in it stays named; a new snapshot (the file changed) starts
// afresh. The memo holds its snapshot, so a freed tree's address is never mistaken for it.
struct FoundKeys {
  static constexpr std::size_t kMaxEntries = 512;
  Snapshot tree;
  std::unordered_map<std::u16string, const Key*> byPath;
  std::u16string scratch;
};
thread_local FoundKeys t_found;

// The key a view names, `subKey` (checked) below it.
const Key* FindKey(const Snapshot& tree, const KeyView& view, std::u16string_view subKey = {}) {
  FoundKeys& memo = t_found;
  if (memo.tree != tree) {
    memo.byPath.clear();
    memo.tree = tree;
  }
  std::u16string& path = memo.scratch;
  path.assign(1, static_cast<char16_t>(view.root));
  path.append(view.path()).push_back(u'\\');
  path.append(subKey);
  if (auto it = memo.byPath.find(path); it != memo.byPath.end()) return it->second;
  const Key* key = Walk(*tree, view, subKey);
  if (memo.byPath.size() >= FoundKeys::kMaxEntries) memo.byPath.clear();
  memo.byPath.emplace(path, key);
  return key;
}

HKEY NewHandle(Root root, std::u16string path, REGSAM sam) {
  auto handle = std::make_shared<KeyHandle>(KeyHandle{root, std::move(path), sam});
  HKEY raw = handle.get();
  std::lock_guard lock(g_handlesMu);
  g_handles.emplace(raw, std::move(handle));
  return raw;
}

std::u16string Joined(std::u16string_view base, std::u16string_view subKey) {
  std::u16string path;
  path.reserve(base.size() + 1 + subKey.size());
  path.append(base);
  if (!base.empty() && !subKey.empty()) path.push_back(u'\\');
  path.append(subKey);
  return path;
}

std::u16string_view View(const char16_t* s) {
  return s ? std::u16string_view(s) : std::u16string_view();
}

// Finds the key for a write, making the levels of a predefined key that the file lacks.
Key* KeyForWrite(Tree& tree, const KeyRef& ref, bool* created) {
  if (!ref.predefined) return tree.Find(ref.root, ref.path);
  Key* key = &tree.root(ref.root);
  for (const std::u16string& part : ref.path) {
    bool made = false;
    key = key->AddChild(part, &made);
    *created |= made;
  }
  return key;
}

bool IsStringType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

constexpr std::size_t kSmallAnsi = 768;

// AnsiOf into `out`, which has room for three bytes per unit and a NUL; returns the length.
std::size_t AnsiInto(const std::vector<std::uint8_t>& data, char* out) {
  if (data.empty()) return 0;
  const std::size_t n = data.size() / 2;
  // The usual setting is ASCII: each unit is its own byte. Told in one pass without branches,
  // then copied in another.
  unsigned high = 0;
  for (std::size_t i = 0; i < n; ++i) high |= data[2 * i + 1] | (data[2 * i] & 0x80u);
  if (high == 0) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(data[2 * i]);
    char* p = out + n;
    if (n == 0 || out[n - 1] != '\0') *p++ = '\0';
    return static_cast<std::size_t>(p - out);
  }
  std::size_t ascii = 0;
  while (ascii < n && data[2 * ascii + 1] == 0 && data[2 * ascii] < 0x80) {
    out[ascii] = static_cast<char>(data[2 * ascii]);
    ++ascii;
  }
  if (ascii == n) {
    char* p = out + n;
    if (n == 0 || out[n - 1] != '\0') *p++ = '\0';
    return static_cast<std::size_t>(p - out);
  }
  char16_t units[kSmallAnsi / 3];
  for (std::size_t i = 0; i < n; ++i) {
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  const std::u16string_view s(units, n);
  char* p = out;
  for (std::size_t i = 0; i < n; ++i) p = base::PutUtf8(s, i, p);
  if (n == 0 || units[n - 1] != u'\0') *p++ = '\0';
  return static_cast<std::size_t>(p - out);
}

// The "ANSI" (UTF-8) form of string data, ending in a NUL; no data stays no data.
std::vector<std::uint8_t> AnsiOf(const std::vector<std::uint8_t>& data) {
  if (data.empty()) return {};
  std::u16string units = detail::UnitsOf(data);
  std::string text = base::Utf16ToUtf8(units);
  if (units.empty() || units.back() != u'\0') text.push_back('\0');
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// One value of a key already found (or not: null), as RegQueryValueEx answers.
LSTATUS QueryIn(const Key* k, std::u16string_view name, DWORD* type, std::uint8_t* data,
                DWORD* cbData, bool ansi) {
  if (!k) return ERROR_FILE_NOT_FOUND;
  const Value* v = k->FindValue(name);
  if (!v) return ERROR_FILE_NOT_FOUND;
  if (type) *type = v->type;
  if (!cbData) return ERROR_SUCCESS;
  std::vector<std::uint8_t> converted;
  std::span<const std::uint8_t> bytes(v->data);
  // A usual setting converts on the stack: these are read at every call.
  char small[kSmallAnsi];
  if (ansi && IsStringType(v->type)) {
    if (v->data.size() / 2 * 3 + 1 <= sizeof small) {
      bytes = {reinterpret_cast<const std::uint8_t*>(small), AnsiInto(v->data, small)};
    } else {
      converted = AnsiOf(v->data);
      bytes = converted;
    }
  }
  const auto needed = static_cast<DWORD>(bytes.size());
  if (data) {
    if (*cbData < needed) {
      *cbData = needed;
      return ERROR_MORE_DATA;
    }
    if (needed) std::memcpy(data, bytes.data(), needed);
  }
  *cbData = needed;
  return ERROR_SUCCESS;
}

// The key behind a handle, read from the file as it is now; *tree keeps it alive.
LSTATUS KeyOf(HKEY key, const Key** k, Snapshot* tree) {
  KeyView view;
  if (LSTATUS rc = ResolveView(key, &view)) return rc;
  if (LSTATUS rc = detail::Load(tree)) return rc;
  *k = FindKey(*tree, view);
  return ERROR_SUCCESS;
}

LSTATUS Query(HKEY key, std::u16string_view name, DWORD* reserved, DWORD* type, std::uint8_t* data,
              DWORD* cbData, bool ansi) {
  if (reserved || (data && !cbData)) return ERROR_INVALID_PARAMETER;
  Snapshot tree;
  const Key* k = nullptr;
  if (LSTATUS rc = KeyOf(key, &k, &tree)) return rc;
  return QueryIn(k, name, type, data, cbData, ansi);
}

// What opening `*subKey` (checked) below `key` meets in the file as it is now: the key found,
// or null for a predefined key itself, which opens whether or not the file holds it.
LSTATUS OpenIn(HKEY key, std::u16string_view* subKey, KeyView* view, Snapshot* tree,
               const Key** found) {
  if (LSTATUS rc = ResolveView(key, view)) return rc;
  if (LSTATUS rc = CheckSubKey(subKey)) return rc;
  if (LSTATUS rc = detail::Load(tree)) return rc;
  *found = FindKey(*tree, *view, *subKey);
  if (!*found && !(view->predefined && subKey->empty())) return ERROR_FILE_NOT_FOUND;
  return ERROR_SUCCESS;
}

LSTATUS Open(HKEY key, std::u16string_view subKey, REGSAM sam, HKEY* out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  KeyView view;
  Snapshot tree;
  const Key* found = nullptr;
  if (LSTATUS rc = OpenIn(key, &subKey, &view, &tree, &found)) return rc;
  *out = NewHandle(view.root, Joined(view.path(), subKey), sam);
  return ERROR_SUCCESS;
}

LSTATUS SetValue(HKEY key, std::u16string_view path, std::u16string_view name, DWORD type,
                 std::vector<std::uint8_t> bytes, bool createPath) {
  KeyRef ref;
  if (LSTATUS rc = Resolve(key, &ref)) return rc;
  if (!(ref.sam & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  if (!detail::IsStorableName(name)) return ERROR_INVALID_PARAMETER;
  std::vector<std::u16string> full = ref.path;
  if (LSTATUS rc = AppendPath(path, &full)) return rc;
  return detail::Update([&](Tree& tree, bool* changed) -> LSTATUS {
    bool created = false;
    Key* k = KeyForWrite(tree, ref, &created);
    if (!k) return ERROR_FILE_NOT_FOUND;
    for (std::size_t i = ref.path.size(); i < full.size(); ++i) {
      if (!createPath) return ERROR_INVALID_PARAMETER;
      bool made = false;
      k = k->AddChild(full[i], &made);
      created |= made;
    }
    *changed = k->SetValue(name, type, std::move(bytes)) || created;
    return ERROR_SUCCESS;
  });
}

LSTATUS DeleteUnder(HKEY key, std::u16string_view subKey) {
  KeyRef ref;
  if (LSTATUS rc = Resolve(key, &ref)) return rc;
  if (!(ref.sam & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  std::vector<std::u16string> path = ref.path;
  if (LSTATUS rc = AppendPath(subKey, &path)) return rc;
  const bool wholeKey = path.size() > ref.path.size();
  return detail::Update([&](Tree& tree, bool* changed) -> LSTATUS {
    if (!wholeKey) {
      // Without a subkey the key loses its values and subkeys but stays.
      Key* k = tree.Find(ref.root, path);
      if (!k) return ref.predefined ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
      *changed = k->Clear();
      return ERROR_SUCCESS;
    }
    std::vector<std::u16string> parentPath(path.begin(), path.end() - 1);
    Key* parent = tree.Find(ref.root, parentPath);
    if (!parent || !parent->RemoveChild(path.back())) return ERROR_FILE_NOT_FOUND;
    *changed = true;
    return ERROR_SUCCESS;
  });
}

// The key at `path`, read from the file as it is now; *tree keeps it alive.
LSTATUS ReadKey(HKEY root, std::u16string_view path, const Key** key, Snapshot* tree) {
  KeyView view;
  if (LSTATUS rc = ResolveView(root, &view)) return rc;
  if (LSTATUS rc = CheckSubKey(&path)) return rc;
  if (LSTATUS rc = detail::Load(tree)) return rc;
  *key = FindKey(*tree, view, path);
  return *key ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LSTATUS ReadValue(HKEY root, std::u16string_view path, std::u16string_view name,
                  const Value** value, Snapshot* tree) {
  const Key* k = nullptr;
  if (LSTATUS rc = ReadKey(root, path, &k, tree)) return rc;
  *value = k->FindValue(name);
  return *value ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LSTATUS StringOf(const Value& v, std::u16string* out) {
  if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  std::u16string units = detail::UnitsOf(v.data);
  // The text ends at its first NUL, which is normally its terminator.
  std::size_t nul = units.find(u'\0');
  if (nul != std::u16string::npos) units.resize(nul);
  *out = std::move(units);
  return ERROR_SUCCESS;
}

std::vector<std::uint8_t> DwordBytes(DWORD v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY key, const char16_t* subKey, DWORD, REGSAM sam, HKEY* out) {
  return Guarded([&] { return Open(key, View(subKey), sam, out); });
}

LSTATUS RegOpenKeyExA(HKEY key, const char* subKey, DWORD, REGSAM sam, HKEY* out) {
  return Guarded([&] {
    std::u16string wide = subKey ? base::Utf8ToUtf16(subKey) : std::u16string();
    return Open(key, wide, sam, out);
  });
}

LSTATUS RegCreateKeyExW(HKEY key, const char16_t* subKey, DWORD, const char16_t*, DWORD, REGSAM sam,
                        void*, HKEY* out, DWORD* disposition) {
  return Guarded([&]() -> LSTATUS {
    if (!out) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    KeyRef ref;
    if (LSTATUS rc = Resolve(key, &ref)) return rc;
    std::vector<std::u16string> path = ref.path;
    if (LSTATUS rc = AppendPath(View(subKey), &path)) return rc;
    Snapshot current;
    if (LSTATUS rc = detail::Load(&current)) return rc;
    bool created = false;
    if (!current->Find(ref.root, path)) {
      if (!(ref.sam & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
      LSTATUS rc = detail::Update([&](Tree& tree, bool* changed) -> LSTATUS {
        created = false;
        Key* k = KeyForWrite(tree, ref, &created);
        if (!k) return ERROR_FILE_NOT_FOUND;
        for (std::size_t i = ref.path.size(); i < path.size(); ++i) {
          bool made = false;
          k = k->AddChild(path[i], &made);
          created |= made;
        }
        *changed = created;
        return ERROR_SUCCESS;
      });
      if (rc) return rc;
    }
    std::u16string joined;
    for (const std::u16string& part : path) joined = Joined(joined, part);
    *out = NewHandle(ref.root, std::move(joined), sam);
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegQueryValueExW(HKEY key, const char16_t* name, DWORD* reserved, DWORD* type,
                         std::uint8_t* data, DWORD* cbData) {
  return Guarded([&] { return Query(key, View(name), reserved, type, data, cbData, false); });
}

LSTATUS RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type,
                         std::uint8_t* data, DWORD* cbData) {
  return Guarded([&] {
    std::u16string wide = name ? base::Utf8ToUtf16(name) : std::u16string();
    return Query(key, wide, reserved, type, data, cbData, true);
  });
}

namespace {

// `use` of a NUL-terminated UTF-8 name (null: empty) as UTF-16: a usual one, short ASCII, is
// widened on the stack.
template <std::size_t N, class Use>
LSTATUS WithWide(const char* s, Use&& use) {
  char16_t small[N];
  std::size_t n = 0;
  for (; s && s[n] && n < N; ++n) {
    if (static_cast<unsigned char>(s[n]) >= 0x80) break;
    small[n] = static_cast<char16_t>(s[n]);
  }
  if (s && s[n]) return use(std::u16string_view(base::Utf8ToUtf16(s)));
  return use(std::u16string_view(small, n));
}

// Answers each query from the key found (or not) in one reading; `common` is what reaching
// the key came to.
void AnswerAll(LSTATUS common, const Key* k, std::span<AnsiQuery> queries) {
  for (AnsiQuery& q : queries) {
    if (q.data && !q.cbData) {
      q.status = ERROR_INVALID_PARAMETER;
    } else if (common != ERROR_SUCCESS) {
      q.status = common;
    } else {
      q.status = WithWide<64>(q.name, [&](std::u16string_view name) {
        return QueryIn(k, name, nullptr, q.data, q.cbData, true);
      });
    }
  }
}

}  // namespace

LSTATUS QueryValuesA(HKEY key, std::span<AnsiQuery> queries) {
  return Guarded([&]() -> LSTATUS {
    Snapshot tree;
    const Key* k = nullptr;
    const LSTATUS common = KeyOf(key, &k, &tree);
    AnswerAll(common, k, queries);
    return common;
  });
}

LSTATUS ReadValuesA(HKEY root, const char* subKey, std::span<AnsiQuery> queries) {
  return Guarded([&]() -> LSTATUS {
    return WithWide<256>(
        subKey, [&](std::u16string_view path) { return ReadValuesA(root, path, queries); });
  });
}

LSTATUS ReadValuesA(HKEY root, std::u16string_view subKey, std::span<AnsiQuery> queries) {
  return Guarded([&]() -> LSTATUS {
    KeyView view;
    Snapshot tree;
    const Key* k = nullptr;
    const LSTATUS opened = OpenIn(root, &subKey, &view, &tree, &k);
    // What the queries through a handle would have met: the open failed, or they read.
    for (AnsiQuery& q : queries) q.status = opened;
    if (opened == ERROR_SUCCESS) AnswerAll(ERROR_SUCCESS, k, queries);
    return opened;
  });
}

LSTATUS RegSetValueExW(HKEY key, const char16_t* name, DWORD, DWORD type, const std::uint8_t* data,
                       DWORD cbData) {
  return Guarded([&]() -> LSTATUS {
    if (!data && cbData) return ERROR_INVALID_PARAMETER;
    std::vector<std::uint8_t> bytes(data, data + (data ? cbData : 0));
    return SetValue(key, {}, View(name), type, std::move(bytes), false);
  });
}

LSTATUS RegDeleteValueW(HKEY key, const char16_t* name) {
  return Guarded([&]() -> LSTATUS {
    KeyRef ref;
    if (LSTATUS rc = Resolve(key, &ref)) return rc;
    if (!(ref.sam & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    return detail::Update([&](Tree& tree, bool* changed) -> LSTATUS {
      Key* k = tree.Find(ref.root, ref.path);
      if (!k || !k->RemoveValue(View(name))) return ERROR_FILE_NOT_FOUND;
      *changed = true;
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS RegDeleteTreeW(HKEY key, const char16_t* subKey) {
  return Guarded([&] { return DeleteUnder(key, View(subKey)); });
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, char16_t* name, DWORD* cchName, DWORD* reserved,
                      char16_t* cls, DWORD* cchClass, void*) {
  return Guarded([&]() -> LSTATUS {
    if (reserved || !name || !cchName) return ERROR_INVALID_PARAMETER;
    KeyView view;
    if (LSTATUS rc = ResolveView(key, &view)) return rc;
    Snapshot tree;
    if (LSTATUS rc = detail::Load(&tree)) return rc;
    const Key* k = FindKey(tree, view);
    if (!k) return view.predefined ? ERROR_NO_MORE_ITEMS : ERROR_FILE_NOT_FOUND;
    if (index >= k->children().size()) return ERROR_NO_MORE_ITEMS;
    const std::u16string& child = std::next(k->children().begin(), index)->second->name();
    if (*cchName <= child.size()) return ERROR_MORE_DATA;
    std::memcpy(name, child.data(), child.size() * sizeof(char16_t));
    name[child.size()] = u'\0';
    *cchName = static_cast<DWORD>(child.size());
    if (cls && cchClass && *cchClass > 0) cls[0] = u'\0';
    if (cchClass) *cchClass = 0;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegCloseKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER) {
    return ERROR_SUCCESS;
  }
  std::shared_ptr<const KeyHandle> handle;  // destroyed outside the lock
  std::lock_guard lock(g_handlesMu);
  auto it = g_handles.find(key);
  if (it == g_handles.end()) return ERROR_INVALID_HANDLE;
  handle = std::move(it->second);
  g_handles.erase(it);
  return ERROR_SUCCESS;
}

LSTATUS GetString(HKEY root, std::u16string_view path, std::u16string_view name,
                  std::u16string* out) {
  return Guarded([&]() -> LSTATUS {
    if (!out) return ERROR_INVALID_PARAMETER;
    Snapshot tree;
    const Value* v = nullptr;
    if (LSTATUS rc = ReadValue(root, path, name, &v, &tree)) return rc;
    return StringOf(*v, out);
  });
}

LSTATUS GetStrings(HKEY root, std::u16string_view path, std::span<StringRead> values) {
  return Guarded([&]() -> LSTATUS {
    for (StringRead& r : values) r.status = ERROR_FILE_NOT_FOUND;
    Snapshot tree;
    const Key* k = nullptr;
    if (LSTATUS rc = ReadKey(root, path, &k, &tree)) return rc;
    for (StringRead& r : values) {
      if (!r.out) {
        r.status = ERROR_INVALID_PARAMETER;
      } else if (const Value* v = k->FindValue(r.name)) {
        r.status = StringOf(*v, r.out);
      }
    }
    return ERROR_SUCCESS;
  });
}

LSTATUS GetDword(HKEY root, std::u16string_view path, std::u16string_view name, DWORD* out) {
  return Guarded([&]() -> LSTATUS {
    if (!out) return ERROR_INVALID_PARAMETER;
    Snapshot tree;
    const Value* v = nullptr;
    if (LSTATUS rc = ReadValue(root, path, name, &v, &tree)) return rc;
    if (v->type != REG_DWORD || v->data.size() != 4) return ERROR_INVALID_DATA;
    *out = static_cast<DWORD>(v->data[0]) | (static_cast<DWORD>(v->data[1]) << 8) |
           (static_cast<DWORD>(v->data[2]) << 16) | (static_cast<DWORD>(v->data[3]) << 24);
    return ERROR_SUCCESS;
  });
}

LSTATUS SetString(HKEY root, std::u16string_view path, std::u16string_view name,
                  std::u16string_view value) {
  return Guarded([&] {
    std::u16string text(value);
    text.push_back(u'\0');
    return SetValue(root, path, name, REG_SZ, detail::BytesOf(text), true);
  });
}

LSTATUS SetDword(HKEY root, std::u16string_view path, std::u16string_view name, DWORD value) {
  return Guarded([&] { return SetValue(root, path, name, REG_DWORD, DwordBytes(value), true); });
}

LSTATUS DeleteTree(HKEY root, std::u16string_view path) {
  // An empty path would empty the whole root: too easy to do by mistake here.
  if (path.empty()) return ERROR_INVALID_PARAMETER;
  return Guarded([&] { return DeleteUnder(root, path); });
}

Reading CurrentReading() {
  Snapshot tree;
  if (detail::Load(&tree) != ERROR_SUCCESS) return nullptr;
  return tree;
}

OneReading::OneReading() {
  detail::BeginOneReading();
}

OneReading::~OneReading() {
  detail::EndOneReading();
}

std::string RegistryPath() {
  try {
    return detail::CurrentPath();
  } catch (...) {
    return {};
  }
}

bool RegistryFileExists() {
  try {
    struct stat st;
    return ::stat(detail::CurrentPath().c_str(), &st) == 0;
  } catch (...) {
    return true;
  }
}

std::string LastLoadError() {
  try {
    return detail::LastError();
  } catch (...) {
    return {};
  }
}

}  // namespace reg
