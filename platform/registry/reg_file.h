// The in-memory registry tree and its text form, the .reg export format. Internal to the
// registry; the calls in registry.h are the public face.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/registry/registry.h"

namespace reg::detail {

// Key and value names compare without regard to case. The fold covers ASCII, Latin-1,
// Latin Extended-A, basic Greek and Cyrillic, and full-width Latin letters.
char16_t FoldChar(char16_t c);
std::u16string Fold(std::u16string_view s);

struct Value {
  std::u16string name;  // first spelling; empty is the default value
  std::u16string folded;
  DWORD type = REG_NONE;
  std::vector<std::uint8_t> data;
};

// The deepest key path a file or a call may name, in levels below the root key: the limit of
// the platform this registry imitates.
inline constexpr std::size_t kMaxKeyDepth = 512;

class Key {
 public:
  explicit Key(std::u16string name = {}) : name_(std::move(name)) {}
  Key(Key&&) = default;
  Key& operator=(Key&&) = default;
  // Tears the subtree down without recursing, however deep it is.
  ~Key();

  const std::u16string& name() const { return name_; }
  // In the order they were made.
  const std::list<Value>& values() const { return values_; }
  // Ordered by folded name, which is also the enumeration order.
  const std::map<std::u16string, std::unique_ptr<Key>, std::less<>>& children() const {
    return children_;
  }

  const Key* Child(std::u16string_view name) const;
  Key* Child(std::u16string_view name);
  // Finds or adds a child; *created tells which.
  Key* AddChild(std::u16string_view name, bool* created);
  bool RemoveChild(std::u16string_view name);
  // The key `path` levels below this one: backslash-separated names, already checked for
  // what a name may hold; an empty path is this key itself.
  const Key* Descend(std::u16string_view path) const;

  const Value* FindValue(std::u16string_view name) const;
  // Returns false when the value already held exactly this type and data.
  bool SetValue(std::u16string_view name, DWORD type, std::vector<std::uint8_t> data);
  bool RemoveValue(std::u16string_view name);
  // Removes every value and subkey; returns false when there was nothing to remove.
  bool Clear();

 private:
  std::u16string name_;
  // A list, so that the index can point into it and a removal costs no shifting.
  std::list<Value> values_;
  std::unordered_map<std::u16string_view, std::list<Value>::iterator> index_;  // by folded name
  std::map<std::u16string, std::unique_ptr<Key>, std::less<>> children_;
};

enum class Root { kMachine = 0, kUser = 1 };

struct Tree {
  Key machine{u"HKEY_LOCAL_MACHINE"};
  Key user{u"HKEY_CURRENT_USER"};

  Key& root(Root r) { return r == Root::kMachine ? machine : user; }
  const Key& root(Root r) const { return r == Root::kMachine ? machine : user; }
  const Key* Find(Root r, const std::vector<std::u16string>& path) const;
  Key* Find(Root r, const std::vector<std::u16string>& path);
};

// String data is UTF-16LE; these convert between its bytes and its code units (an odd last
// byte is dropped).
std::u16string UnitsOf(const std::vector<std::uint8_t>& data);
std::vector<std::uint8_t> BytesOf(std::u16string_view s);

// A name that the text form can carry: no NUL, CR or LF, no unpaired surrogate.
bool IsStorableName(std::u16string_view name);

// Parses a whole file (UTF-8, or UTF-16LE with its byte-order mark). On failure *error names
// the file and line, e.g. "/etc/orlinde/registry.reg:12: expected \"name\"=value", and *tree
// is left untouched. A key path deeper than kMaxKeyDepth is such a failure.
bool ParseRegFile(std::string_view bytes, const std::string& fileName, Tree* tree,
                  std::string* error);

// The file text: version 5.00, UTF-8 without a byte-order mark, LF line ends.
std::string FormatRegFile(const Tree& tree);

// True when some key holds a non-empty value named "PWD" (a password).
bool HoldsPassword(const Tree& tree);

}  // namespace reg::detail
