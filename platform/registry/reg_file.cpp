/*
 * Reads .reg text into a tree of keys and values, searches and edits that tree, and writes it back
 * as text. Reading takes the bytes through Decode to UTF-16 and then through Parser, line by line,
 * into a fresh Tree that replaces the caller's only once the whole text is accepted. Writing walks
 * both roots with AppendKey, which passes each key through AppendOwnLines to AppendValue. Names
 * are matched by their folded form, so look-ups and insertions must fold alike. A value's index
 * entry views the folded name stored in the value itself, so list and index have to change in
 * step.
 */
#include "platform/registry/reg_file.h"

#include <algorithm>
#include <cstdio>

#include "platform/base/text.h"
#include "platform/base/utf.h"

namespace reg::detail {

// Folds towards the capital, one unit to one unit, so a folded name keeps its length. A character
// outside the listed ranges is returned as it is and so matches only itself.
char16_t FoldChar(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
  // 0xF7 is the division sign; without the exception it would fold to 0xD7, the multiplication
  // sign. As an example of a letter, 0xE9 becomes 0xC9.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    // These have no neighbour to pair with, so they must leave before the parity rules: 0x149 is
    // odd and would otherwise become 0x148, a different letter.
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x178 || c == 0x17F) return c;
    // Two runs pair an odd capital with the even small letter after it; the rest pair an even
    // capital with the odd small letter after it.
    bool oddCapitals = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // For example 0x13A gives 0x139 here, while in the other runs 0x101 gives 0x100.
    if (oddCapitals) return (c % 2 == 0) ? static_cast<char16_t>(c - 1) : c;
    return (c % 2 == 1) ? static_cast<char16_t>(c - 1) : c;
  }
  // Has to come before the Greek range below, which would turn 0x3C2 into 0x3A2 and keep the final
  // sigma from matching the ordinary one.
  if (c == 0x3C2) return 0x3A3;  // final sigma
  if (c >= 0x3B1 && c <= 0x3C9) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 0x20);
  return c;
}

std::u16string Fold(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) c = FoldChar(c);
  return out;
}

namespace {

// FoldChar with the ASCII letters, nearly every name there is, handled in line.
inline char16_t FoldFast(char16_t c) {
  // The unsigned subtraction wraps for characters below "a", so one comparison tests both ends of
  // the range. The result must equal FoldChar's, since stored names are folded by Fold and looked
  // up through this.
  if (c < 0x80)
    return static_cast<char16_t>(c - (static_cast<unsigned>(c - u'a') < 26u ? 0x20 : 0));
  return FoldChar(c);
}

// A folded name for a look-up: on the stack for the usual short names, so that finding a key
// or value allocates nothing.
class FoldedName {
 public:
  explicit FoldedName(std::u16string_view s) {
    if (s.size() <= kInline) {
      for (std::size_t i = 0; i < s.size(); ++i) buffer_[i] = FoldFast(s[i]);
      view_ = std::u16string_view(buffer_, s.size());
    } else {
      heap_ = Fold(s);
      view_ = heap_;
    }
  }
  // A copied view_ would still point into the first object's buffer_ or heap_, so copying is ruled
  // out.
  FoldedName(const FoldedName&) = delete;
  FoldedName& operator=(const FoldedName&) = delete;
  std::u16string_view view() const { return view_; }

 private:
  static constexpr std::size_t kInline = 64;
  char16_t buffer_[kInline];
  std::u16string heap_;
  std::u16string_view view_;
};

}  // namespace

const Key* Key::Child(std::u16string_view name) const {
  // The temporary FoldedName lives until the end of the full expression, which is long enough for
  // find to use its view. The map's transparent comparison takes the view without building a
  // string.
  auto it = children_.find(FoldedName(name).view());
  return it == children_.end() ? nullptr : it->second.get();
}

Key* Key::Child(std::u16string_view name) {
  auto it = children_.find(FoldedName(name).view());
  return it == children_.end() ? nullptr : it->second.get();
}

// The map is keyed by the folded name while the Key keeps the spelling given. A name that differs
// only in case finds the existing child and leaves its first spelling alone.
Key* Key::AddChild(std::u16string_view name, bool* created) {
  auto [it, inserted] = children_.try_emplace(Fold(name));
  if (inserted) it->second = std::make_unique<Key>(std::u16string(name));
  if (created) *created = inserted;
  return it->second.get();
}

bool Key::RemoveChild(std::u16string_view name) {
  auto it = children_.find(FoldedName(name).view());
  if (it == children_.end()) return false;
  // Destroys the child with all that lies below it, so pointers to any of those keys or their
  // values are dead afterwards.
  children_.erase(it);
  return true;
}

const Key* Key::Descend(std::u16string_view path) const {
  const Key* key = this;
  while (key && !path.empty()) {
    const std::size_t slash = path.find(u'\\');
    // Without a backslash left, slash is npos and substr takes the whole rest. A missing level
    // makes key null, which ends the loop and is the result.
    key = key->Child(path.substr(0, slash));
    path = slash == std::u16string_view::npos ? std::u16string_view() : path.substr(slash + 1);
  }
  return key;
}

const Value* Key::FindValue(std::u16string_view name) const {
  auto it = index_.find(FoldedName(name).view());
  return it == index_.end() ? nullptr : &*it->second;
}

// An existing value keeps its place in the list and its first spelling; only type and data are
// replaced. The result tells the caller whether anything changed.
bool Key::SetValue(std::u16string_view name, DWORD type, std::vector<std::uint8_t> data) {
  auto it = index_.find(FoldedName(name).view());
  if (it != index_.end()) {
    Value& v = *it->second;
    if (v.type == type && v.data == data) return false;
    v.type = type;
    v.data = std::move(data);
    return true;
  }
  values_.push_back(Value{std::u16string(name), Fold(name), type, std::move(data)});
  auto last = std::prev(values_.end());
  // The value must already be in the list, because the index key views the folded string inside
  // that node. List nodes do not move when others come or go, so both the view and the iterator
  // stay good.
  index_.emplace(std::u16string_view(last->folded), last);
  return true;
}

bool Key::RemoveValue(std::u16string_view name) {
  auto it = index_.find(FoldedName(name).view());
  if (it == index_.end()) return false;
  // Copied out first, because erasing the index entry destroys the iterator it holds.
  auto value = it->second;
  index_.erase(it);  // before the name it views goes
  values_.erase(value);
  return true;
}

Key::~Key() {
  // Each key taken off the list has its children moved onto it first, so no destructor
  // ever meets a subtree.
  std::vector<std::unique_ptr<Key>> pending;
  auto adopt = [&pending](std::map<std::u16string, std::unique_ptr<Key>, std::less<>>& from) {
    for (auto& [folded, child] : from) pending.push_back(std::move(child));
    from.clear();
  };
  adopt(children_);
  while (!pending.empty()) {
    // The key dies at the end of this pass with its child map already emptied, so its own
    // destructor finds nothing to do. For a chain A\B\C, A goes after B is listed, then B after C
    // is listed.
    std::unique_ptr<Key> key = std::move(pending.back());
    pending.pop_back();
    adopt(key->children_);
  }
}

bool Key::Clear() {
  bool any = !values_.empty() || !children_.empty();
  // The index goes first because its keys view strings owned by the values.
  index_.clear();
  values_.clear();
  children_.clear();
  return any;
}

// An empty path gives the root key itself; a missing level at any depth gives null.
const Key* Tree::Find(Root r, const std::vector<std::u16string>& path) const {
  const Key* key = &root(r);
  for (const std::u16string& part : path) {
    key = key->Child(part);
    if (!key) return nullptr;
  }
  return key;
}

Key* Tree::Find(Root r, const std::vector<std::u16string>& path) {
  Key* key = &root(r);
  for (const std::u16string& part : path) {
    key = key->Child(part);
    if (!key) return nullptr;
  }
  return key;
}

namespace {

bool IsHighSurrogate(char16_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char16_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

// True when s has no unpaired surrogate, so that it survives a trip through UTF-8.
bool SurrogatesPaired(std::u16string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (IsHighSurrogate(s[i])) {
      if (i + 1 >= s.size() || !IsLowSurrogate(s[i + 1])) return false;
      // Steps over the low half of a proper pair, which would otherwise be taken for a lone one on
      // the next pass.
      ++i;
    } else if (IsLowSurrogate(s[i])) {
      return false;
    }
  }
  return true;
}

bool IsSpace(char16_t c) {
  return c == u' ' || c == u'\t';
}

using base::Trim;

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (FoldChar(s[i]) != FoldChar(prefix[i])) return false;
  }
  return true;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && StartsWithNoCase(a, b);
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Parses 1 to 8 hex digits, the whole of s.
bool ParseHex32(std::u16string_view s, DWORD* out) {
  // Eight digits fill 32 bits exactly, so the shifts below cannot lose a digit. An empty string is
  // refused here too, which callers rely on for input such as "hex():" or a stray comma.
  if (s.empty() || s.size() > 8) return false;
  DWORD v = 0;
  for (char16_t c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<DWORD>(d);
  }
  *out = v;
  return true;
}

// Applies the lines of one text to a tree in order, so a later line overrides or deletes what an
// earlier one made. Key lines choose current_ and value lines write into it. A failure stops at
// once and leaves the tree partly filled, so the caller must pass one it can discard.
class Parser {
 public:
  Parser(const std::string& fileName, Tree* tree) : fileName_(fileName), tree_(tree) {}

  bool Run(std::u16string_view text, std::string* error) {
    if (Lines(text)) return true;
    *error = error_;
    return false;
  }

  // The result is false in every case, so a parsing step can record its message and give up in one
  // return statement.
  bool Fail(const std::string& what) {
    error_ = fileName_ + ":" + std::to_string(line_) + ": " + what;
    return false;
  }

 private:
  bool Lines(std::u16string_view text) {
    std::vector<std::u16string_view> lines;
    // A newline at the very end adds no empty line, since start then equals the size and the loop
    // stops.
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find(u'\n', start);
      if (end == std::u16string_view::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    bool headerSeen = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      line_ = i + 1;
      std::u16string_view line = Trim(lines[i]);
      if (line.find(u'\0') != std::u16string_view::npos) return Fail("unexpected NUL character");
      if (line.empty()) continue;
      // The first line that is not blank must be the header, exactly as spelled here; even a
      // comment before it is refused.
      if (!headerSeen) {
        if (line == u"Windows Registry Editor Version 5.00") {
          unicode_ = true;
        } else if (line == u"REGEDIT4") {
          unicode_ = false;
        } else {
          return Fail(
              "expected the header \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"");
        }
        headerSeen = true;
        continue;
      }
      if (line.front() == u';') continue;
      if (line.front() == u'[') {
        if (!KeyLine(line)) return false;
        continue;
      }
      // A value's data may go on over several lines, each but the last ending in a backslash.
      std::u16string joined(line);
      while (!joined.empty() && joined.back() == u'\\') {
        if (i + 1 >= lines.size()) return Fail("the last line ends in a continuation backslash");
        joined.pop_back();
        // The next line is taken as data whatever it starts with. line_ is not advanced, so an
        // error in a continued value names the line it began on.
        joined.append(Trim(lines[++i]));
      }
      if (!ValueLine(joined)) return false;
    }
    return true;
  }

  bool KeyLine(std::u16string_view line) {
    if (line.back() != u']') return Fail("a key line must end with \"]\"");
    // The line starts with "[" and ends with "]", so it has at least two characters and size() - 2
    // cannot wrap.
    std::u16string_view inner = line.substr(1, line.size() - 2);
    bool remove = !inner.empty() && inner.front() == u'-';
    if (remove) inner.remove_prefix(1);
    // One trailing backslash is dropped, so [HKLM\A\] means [HKLM\A]. A second one leaves an empty
    // last part, which is refused below.
    if (!inner.empty() && inner.back() == u'\\') inner.remove_suffix(1);
    std::vector<std::u16string_view> parts;
    // Yields at least one part even for "[]", so parts.front() always exists; the empty name then
    // fails as an unknown root.
    for (std::size_t start = 0;;) {
      std::size_t end = inner.find(u'\\', start);
      parts.push_back(inner.substr(start, end == std::u16string_view::npos ? end : end - start));
      if (end == std::u16string_view::npos) break;
      start = end + 1;
    }
    Root root;
    std::vector<std::u16string> path;
    std::u16string_view rootName = parts.front();
    if (EqualsNoCase(rootName, u"HKEY_LOCAL_MACHINE") || EqualsNoCase(rootName, u"HKLM")) {
      root = Root::kMachine;
    } else if (EqualsNoCase(rootName, u"HKEY_CLASSES_ROOT") || EqualsNoCase(rootName, u"HKCR")) {
      root = Root::kMachine;
      // This root is a branch of the machine tree, so its two levels count towards the depth:
      // [HKCR\.txt] has 2 + 2 - 1 = 3 levels.
      path = {u"Software", u"Classes"};
    } else if (EqualsNoCase(rootName, u"HKEY_CURRENT_USER") || EqualsNoCase(rootName, u"HKCU")) {
      root = Root::kUser;
    } else {
      return Fail("unknown root key \"" + base::Utf16ToUtf8(rootName) +
                  "\" (expected HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT or HKEY_CURRENT_USER)");
    }
    if (path.size() + parts.size() - 1 > kMaxKeyDepth) {
      return Fail("the key path is " + std::to_string(path.size() + parts.size() - 1) +
                  " levels deep; at most " + std::to_string(kMaxKeyDepth) + " are allowed");
    }
    for (std::size_t k = 1; k < parts.size(); ++k) {
      if (parts[k].empty()) return Fail("empty key name in the key path");
      if (!IsStorableName(parts[k])) return Fail("a key name holds a character it cannot hold");
      path.emplace_back(parts[k]);
    }
    // Cleared before the deletion branch, so that value lines after a deleted key are refused
    // rather than added to the key of the section before.
    current_ = nullptr;
    if (remove) {
      // Only the machine and user roots have an empty path here; [-HKCR] carries Software\Classes
      // and removes that Classes key.
      if (path.empty()) return Fail("a root key cannot be deleted");
      removedSection_ = true;
      std::u16string last = path.back();
      path.pop_back();
      // Deleting a key that is not there is no error, and the search for its parent creates
      // nothing.
      if (Key* parent = tree_->Find(root, path)) parent->RemoveChild(last);
      return true;
    }
    removedSection_ = false;
    Key* key = &tree_->root(root);
    // Creates the levels that are missing and reuses the others, so a key may appear in several
    // sections and gathers the values of them all.
    for (const std::u16string& part : path) key = key->AddChild(part, nullptr);
    current_ = key;
    return true;
  }

  // Reads a quoted string at s[*pos] == '"'; only \\ and \" are escapes.
  bool QuotedString(std::u16string_view s, std::size_t* pos, std::u16string* out) {
    // On success *pos ends just past the closing quote, where the caller goes on; on failure it is
    // unchanged, though *out may hold part of the text.
    std::size_t i = *pos + 1;
    out->clear();
    for (; i < s.size(); ++i) {
      char16_t c = s[i];
      if (c == u'"') {
        *pos = i + 1;
        return true;
      }
      if (c == u'\\') {
        if (i + 1 >= s.size()) break;
        char16_t next = s[++i];
        if (next != u'\\' && next != u'"') {
          return Fail("unknown escape \"\\" + base::Utf16ToUtf8(std::u16string_view(&next, 1)) +
                      "\" in a string (write a backslash as \\\\ and a quote as \\\")");
        }
        out->push_back(next);
        continue;
      }
      out->push_back(c);
    }
    return Fail("unterminated string");
  }

  bool HexBytes(std::u16string_view s, std::vector<std::uint8_t>* out) {
    s = Trim(s);
    if (s.empty()) return true;
    for (std::size_t start = 0;;) {
      std::size_t end = s.find(u',', start);
      std::u16string_view item =
          Trim(s.substr(start, end == std::u16string_view::npos ? end : end - start));
      DWORD byte = 0;
      // The length check is needed because ParseHex32 alone accepts up to eight digits. An item
      // may have one digit, so "1,a" gives 01 0A, while a trailing comma leaves an empty item and
      // fails.
      if (item.size() > 2 || !ParseHex32(item, &byte)) {
        return Fail("expected hexadecimal bytes separated by commas");
      }
      out->push_back(static_cast<std::uint8_t>(byte));
      if (end == std::u16string_view::npos) return true;
      start = end + 1;
    }
  }

  // The name stays empty for "@", so @=value and ""=value both set the default value.
  bool ValueLine(std::u16string_view line) {
    std::u16string name;
    std::size_t pos = 0;
    if (line.front() == u'@') {
      pos = 1;
    } else if (line.front() == u'"') {
      if (!QuotedString(line, &pos, &name)) return false;
      if (!IsStorableName(name)) return Fail("a value name holds a character it cannot hold");
    } else {
      return Fail("expected \"name\"=value, @=value or a [key] line");
    }
    while (pos < line.size() && IsSpace(line[pos])) ++pos;
    if (pos >= line.size() || line[pos] != u'=') return Fail("expected \"=\" after the value name");
    std::u16string_view data = Trim(line.substr(pos + 1));
    if (!current_) {
      return Fail(removedSection_ ? "a value under a deleted key"
                                  : "a value before any [key] line");
    }
    if (data == u"-") {
      // Removing a value that does not exist is accepted, so the result is not looked at.
      current_->RemoveValue(name);
      return true;
    }
    if (!data.empty() && data.front() == u'"') {
      std::size_t end = 0;
      std::u16string text;
      if (!QuotedString(data, &end, &text)) return false;
      if (end != data.size()) return Fail("unexpected text after the closing quote");
      // The terminator is part of the stored data: "ab" becomes the bytes 61 00 62 00 00 00, and
      // "" becomes two zero bytes.
      text.push_back(u'\0');
      current_->SetValue(name, REG_SZ, BytesOf(text));
      return true;
    }
    if (StartsWithNoCase(data, u"dword:")) {
      DWORD v = 0;
      if (!ParseHex32(Trim(data.substr(6)), &v)) {
        return Fail("expected dword: with 1 to 8 hexadecimal digits");
      }
      // Stored low byte first: dword:1a gives 1A 00 00 00.
      std::vector<std::uint8_t> bytes = {
          static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
      current_->SetValue(name, REG_DWORD, std::move(bytes));
      return true;
    }
    if (StartsWithNoCase(data, u"hex")) {
      DWORD type = REG_BINARY;
      std::u16string_view rest = data.substr(3);
      if (!rest.empty() && rest.front() == u'(') {
        std::size_t close = rest.find(u')');
        // An absent type means REG_BINARY. The number in brackets is hexadecimal and any 32-bit
        // type is taken, with no check that the data's length suits it.
        if (close == std::u16string_view::npos || !ParseHex32(rest.substr(1, close - 1), &type)) {
          return Fail("expected hex(type): with a hexadecimal type number");
        }
        rest.remove_prefix(close + 1);
      }
      if (rest.empty() || rest.front() != u':') return Fail("expected \":\" after hex");
      std::vector<std::uint8_t> bytes;
      if (!HexBytes(rest.substr(1), &bytes)) return false;
      bool text = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
      // In a version 5.00 file the bytes are already UTF-16LE and are kept as they are; here a
      // single byte 61 becomes 61 00.
      if (text && !unicode_) {
        // REGEDIT4 files hold such strings in the ANSI code page, which is UTF-8 here.
        bytes = BytesOf(base::Utf8ToUtf16(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
      }
      current_->SetValue(name, type, std::move(bytes));
      return true;
    }
    return Fail("unknown value type (expected a string, dword:, hex: or hex(type):)");
  }

  // A reference, so the string given to the constructor must outlive the parser.
  const std::string& fileName_;
  Tree* tree_;
  std::size_t line_ = 0;
  bool unicode_ = true;
  // The key that value lines go into; null before the first key line and after a deleted key.
  Key* current_ = nullptr;
  // Only chooses the wording of the error when current_ is null.
  bool removedSection_ = false;
  std::string error_;
};

// Chooses the encoding by the byte-order mark and takes text without one as UTF-8. Unpaired
// surrogates in UTF-16 pass here: names holding them are refused later by IsStorableName, while
// string data keeps them.
bool Decode(std::string_view bytes, const std::string& fileName, std::u16string* text,
            std::string* error) {
  auto fail = [&](std::size_t line, const std::string& what) {
    *error = fileName + ":" + std::to_string(line) + ": " + what;
    return false;
  };
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    bytes.remove_prefix(2);
    text->resize(bytes.size() / 2);
    // The casts to unsigned char matter: where char is signed, a byte such as 0xE9 would extend
    // its sign over the high byte.
    for (std::size_t i = 0; i < text->size(); ++i) {
      (*text)[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                         (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    }
    if (bytes.size() % 2 != 0) {
      std::size_t line = 1 + std::count(text->begin(), text->end(), u'\n');
      return fail(line, "the UTF-16 text ends in half a character");
    }
    return true;
  }
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
      static_cast<unsigned char>(bytes[1]) == 0xFF) {
    return fail(1, "big-endian UTF-16 is not supported; save the file as UTF-8 or UTF-16LE");
  }
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  std::size_t line = 1;
  // Checked line by line only so that the error can name the line. Cutting at a newline cannot
  // split a character, since that byte never occurs inside a multi-byte UTF-8 sequence.
  for (std::size_t start = 0; start <= bytes.size(); ++line) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    if (!base::IsValidUtf8(bytes.substr(start, end - start))) {
      return fail(line, "not valid UTF-8 text");
    }
    start = end + 1;
  }
  *text = base::Utf8ToUtf16(bytes);
  return true;
}

// How a value is written: as a quoted string when its data is exactly one well-formed
// string with its terminator, otherwise as hex so that every byte comes back.
bool IsPlainString(const Value& v, std::u16string* text) {
  // At least one whole unit is required, so units.back() below is valid; an odd length goes to
  // hex, as UnitsOf would drop the last byte.
  if (v.type != REG_SZ || v.data.size() < 2 || v.data.size() % 2 != 0) return false;
  std::u16string units = UnitsOf(v.data);
  if (units.back() != u'\0') return false;
  units.pop_back();
  for (char16_t c : units) {
    // A line break would split the quoted line when it is read back, and an inner NUL is refused
    // by the parser.
    if (c == u'\0' || c == u'\r' || c == u'\n') return false;
  }
  if (!SurrogatesPaired(units)) return false;
  *text = std::move(units);
  return true;
}

// The reverse of QuotedString: C:\x is written as "C:\\x". Working on UTF-8 bytes is sound because
// a backslash or quote byte never occurs within a multi-byte character.
void AppendQuoted(std::string* out, std::u16string_view s) {
  out->push_back('"');
  for (char c : base::Utf16ToUtf8(s)) {
    if (c == '\\' || c == '"') out->push_back('\\');
    out->push_back(c);
  }
  out->push_back('"');
}

void AppendValue(std::string* out, const Value& v) {
  std::size_t lineStart = out->size();
  if (v.name.empty()) {
    out->push_back('@');
  } else {
    AppendQuoted(out, v.name);
  }
  out->push_back('=');
  std::u16string text;
  char buf[32];
  if (IsPlainString(v, &text)) {
    // The terminator was taken off by IsPlainString and is put back by the parser's quoted branch.
    // A REG_DWORD whose data is not four bytes long likewise falls through to hex below, so its
    // length survives.
    AppendQuoted(out, text);
  } else if (v.type == REG_DWORD && v.data.size() == 4) {
    DWORD d = static_cast<DWORD>(v.data[0]) | (static_cast<DWORD>(v.data[1]) << 8) |
              (static_cast<DWORD>(v.data[2]) << 16) | (static_cast<DWORD>(v.data[3]) << 24);
    std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(d));
    out->append(buf);
  } else {
    if (v.type == REG_BINARY) {
      out->append("hex:");
    } else {
      std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.type));
      out->append(buf);
    }
    // Wrapped as the export tool does: lines of at most 80 columns, continued by a backslash.
    std::size_t column = out->size() - lineStart;
    for (std::size_t i = 0; i < v.data.size(); ++i) {
      // Two digits and a comma must end by column 79, leaving column 80 for the backslash: at
      // column 76 the byte still fits, at 77 it moves to the next line. The new line starts at 2
      // for its indent.
      if (column + 3 > 79) {
        out->append("\\\n  ");
        column = 2;
      }
      std::snprintf(buf, sizeof buf, "%02x", v.data[i]);
      out->append(buf);
      column += 2;
      if (i + 1 < v.data.size()) {
        out->push_back(',');
        ++column;
      }
    }
  }
  out->push_back('\n');
}

// A root without values is left out, since it exists in any tree. Any other key gets its header
// even when it has no values, or an empty key would be lost on reading back.
void AppendOwnLines(std::string* out, const Key& key, const std::string& path, bool isRoot) {
  if (isRoot && key.values().empty()) return;
  out->append("\n[").append(path).append("]\n");
  // The default value first, as exports have it; the others in the order they were made.
  for (const Value& v : key.values()) {
    if (v.name.empty()) AppendValue(out, v);
  }
  for (const Value& v : key.values()) {
    if (!v.name.empty()) AppendValue(out, v);
  }
}

// Depth first, parents before children, children in their folded order; with a stack of its
// own rather than recursion, so no depth of tree can exhaust the thread's stack.
void AppendKey(std::string* out, const Key& root, const std::string& rootPath) {
  // One key whose children are being written: next is the child still to come, and pathSize is the
  // length of this key's own path within the shared path string.
  struct Level {
    const Key* key;
    std::map<std::u16string, std::unique_ptr<Key>, std::less<>>::const_iterator next;
    std::size_t pathSize;
  };
  std::string path = rootPath;
  AppendOwnLines(out, root, path, true);
  std::vector<Level> stack{{&root, root.children().begin(), path.size()}};
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.key->children().end()) {
      stack.pop_back();
      continue;
    }
    // The iterator moves on before the push below, which may reallocate the stack and leave top
    // dangling. child refers to the Key in the tree, so it is not affected.
    const Key& child = *(top.next++)->second;
    // Cuts off what the previous child and its descendants added: from HKEY_LOCAL_MACHINE\A\B back
    // to 18 characters, then \C is appended.
    path.resize(top.pathSize);
    path.append("\\").append(base::Utf16ToUtf8(child.name()));
    AppendOwnLines(out, child, path, false);
    stack.push_back({&child, child.children().begin(), path.size()});
  }
}

}  // namespace

std::u16string UnitsOf(const std::vector<std::uint8_t>& data) {
  std::u16string out(data.size() / 2, u'\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  return out;
}

// Writes the low byte first whatever the machine's own byte order, matching what UnitsOf reads.
std::vector<std::uint8_t> BytesOf(std::u16string_view s) {
  std::vector<std::uint8_t> out;
  out.reserve(s.size() * 2);
  for (char16_t c : s) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

// An empty name passes, as it is the default value's; key paths check for empty levels themselves.
// A backslash passes too, since value names may hold one and key paths are split before this
// check.
bool IsStorableName(std::u16string_view name) {
  for (char16_t c : name) {
    if (c == u'\0' || c == u'\r' || c == u'\n') return false;
  }
  return SurrogatesPaired(name);
}

bool ParseRegFile(std::string_view bytes, const std::string& fileName, Tree* tree,
                  std::string* error) {
  std::u16string text;
  if (!Decode(bytes, fileName, &text, error)) return false;
  // Parsing starts from an empty tree, so the file's content replaces the caller's tree rather
  // than merging with it, and a failure halfway touches only this local one.
  Tree parsed;
  Parser parser(fileName, &parsed);
  if (!parser.Run(text, error)) return false;
  *tree = std::move(parsed);
  return true;
}

// Classes keys have no section root of their own here: they come out under
// HKEY_LOCAL_MACHINE\Software\Classes, which the parser maps to the same place.
std::string FormatRegFile(const Tree& tree) {
  std::string out = "Windows Registry Editor Version 5.00\n";
  AppendKey(&out, tree.machine, "HKEY_LOCAL_MACHINE");
  AppendKey(&out, tree.user, "HKEY_CURRENT_USER");
  return out;
}

bool HoldsPassword(const Tree& tree) {
  std::vector<const Key*> pending{&tree.machine, &tree.user};
  while (!pending.empty()) {
    const Key* key = pending.back();
    pending.pop_back();
    // The look-up folds case, so a value named "pwd" counts as well.
    const Value* pwd = key->FindValue(u"PWD");
    if (pwd && !pwd->data.empty()) {
      // An empty string is its terminator alone.
      bool empty = (pwd->type == REG_SZ || pwd->type == REG_EXPAND_SZ) && pwd->data.size() <= 2 &&
                   std::all_of(pwd->data.begin(), pwd->data.end(), [](auto b) { return b == 0; });
      // Data of any other type counts as soon as it has a byte, even a zero one; so does a string
      // of one unit without terminator, such as 61 00.
      if (!empty) return true;
    }
    // Uses a list of its own instead of recursion, so depth costs no thread stack; the order of
    // visits does not matter for a yes or no answer.
    for (const auto& [folded, child] : key->children()) pending.push_back(child.get());
  }
  return false;
}

}  // namespace reg::detail
