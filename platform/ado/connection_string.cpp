/*
 * Turns connection strings into an ordered list of key and value pairs and writes them back in
 * canonical form. Parse walks the text once and stores each pair through Put, which Set uses too,
 * so a key is held once whatever its case. Normalized sorts and lower-cases the keys and relies on
 * that uniqueness, while AppendQuoted writes values so that Parse reads them back unchanged.
 */
#include "platform/ado/connection_string.h"

#include <algorithm>

#include "platform/base/text.h"
#include "platform/base/utf.h"
#include "platform/com/error.h"
#include "platform/com/utf.h"

namespace ado {
namespace {

constexpr com::HRESULT kBadFormat = com::hr(0x80040E73);

[[noreturn]] void ThrowBadFormat() {
  throw com::Error(kBadFormat, u"Orlinde Data Access",
                   u"Format of the initialization string is not valid.");
}

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

using base::Trim;

// Folds A to Z only, in keeping with the ASCII comparison by which Put tells keys apart.
char16_t Lower(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
}

}  // namespace

ConnectionString ConnectionString::Parse(std::u16string_view text) {
  ConnectionString cs;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Key: up to '='. A segment of blanks alone (e.g. after a trailing ';') is skipped.
    std::size_t eq = i;
    while (eq < n && text[eq] != u'=' && text[eq] != u';') ++eq;
    std::u16string_view key = Trim(text.substr(i, eq - i));
    if (eq >= n || text[eq] == u';') {
      // Text with no '=' before the next ';' or the end is refused unless it is blank, so `a=1;;`
      // passes and `a=1;b` does not.
      if (!key.empty()) ThrowBadFormat();
      i = eq + 1;
      continue;
    }
    if (key.empty()) ThrowBadFormat();
    i = eq + 1;
    while (i < n && IsBlank(text[i])) ++i;
    std::u16string value;
    if (i < n && (text[i] == u'"' || text[i] == u'\'')) {
      const char16_t quote = text[i++];
      bool closed = false;
      while (i < n) {
        if (text[i] == quote) {
          // A doubled quote stands for one and the value goes on: `'it''s'` gives it's. The other
          // kind of quote needs no doubling.
          if (i + 1 < n && text[i + 1] == quote) {
            value.push_back(quote);
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        value.push_back(text[i++]);
      }
      if (!closed) ThrowBadFormat();
      while (i < n && IsBlank(text[i])) ++i;
      if (i < n && text[i] != u';') ThrowBadFormat();
    } else {
      // Only ';' ends an unquoted value, so `a=b=c` gives key a the value b=c, and a quote after
      // the first character is ordinary text.
      std::size_t end = i;
      while (end < n && text[end] != u';') ++end;
      value.assign(Trim(text.substr(i, end - i)));
      i = end;
    }
    ++i;  // the ';' (or past the end)
    cs.Put(key, std::move(value));
  }
  return cs;
}

// The key is compared untrimmed, so it must come without blanks around it. A key present with an
// empty value gives an empty string, not nullopt; GetOr therefore uses its fallback only for a
// missing key.
std::optional<std::u16string> ConnectionString::Get(std::u16string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (base::EqualsAsciiNoCase(k, key)) return v;
  }
  return std::nullopt;
}

std::u16string ConnectionString::GetOr(std::u16string_view key,
                                       std::u16string_view fallback) const {
  std::optional<std::u16string> v = Get(key);
  return v ? *v : std::u16string(fallback);
}

void ConnectionString::Set(std::u16string_view key, std::u16string_view value) {
  Put(key, std::u16string(value));
}

void ConnectionString::Put(std::u16string_view key, std::u16string&& value) {
  std::u16string_view k = Trim(key);
  // Overwriting in place keeps the key's first spelling and position.
  for (auto& [ek, ev] : entries_) {
    if (base::EqualsAsciiNoCase(ek, k)) {
      ev = std::move(value);
      return;
    }
  }
  if (entries_.empty()) entries_.reserve(8);
  entries_.emplace_back(std::u16string(k), std::move(value));
}

void ConnectionString::Remove(std::u16string_view key) {
  std::erase_if(entries_, [&](const auto& e) { return base::EqualsAsciiNoCase(e.first, key); });
}

namespace {

// Compares lower-cased code units; when one key begins the other, the shorter comes first, as
// `data` before `data source`.
bool LessNoCase(std::u16string_view a, std::u16string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t x = Lower(a[i]), y = Lower(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Blanks at either end call for quotes because Parse would trim them; blanks inside do not.
bool IsPlain(std::u16string_view value) {
  return value.find_first_of(u";'\"") == std::u16string_view::npos &&
         (value.empty() || (!IsBlank(value.front()) && !IsBlank(value.back())));
}

void AppendQuoted(std::u16string& out, std::u16string_view value) {
  // An empty value is written as nothing, which Parse reads back from `key=;` as empty.
  if (value.empty()) return;
  if (IsPlain(value)) {
    out.append(value);
    return;
  }
  out += u'"';
  for (char16_t c : value) {
    if (c == u'"') out += u'"';
    out += c;
  }
  out += u'"';
}

}  // namespace

// `B=1;A=x y` and `a=x y;b=1` both give `a=x y;b=1;`. Only keys are folded; values keep their
// case, so values differing in case give different results.
std::u16string ConnectionString::Normalized(const std::vector<std::u16string_view>& omit) const {
  // Built in place: this runs for every connection opened, so nothing is copied on the way.
  using Entry = std::pair<std::u16string, std::u16string>;
  // Pointers into entries_, valid because nothing here changes that vector.
  std::vector<const Entry*> kept;
  kept.reserve(entries_.size());
  std::size_t length = 0;
  for (const Entry& e : entries_) {
    bool skip = std::any_of(omit.begin(), omit.end(), [&key = e.first](std::u16string_view o) {
      return base::EqualsAsciiNoCase(o, key);
    });
    if (skip) continue;
    kept.push_back(&e);
    // The 4 leaves room for '=', ';' and two enclosing quotes. Doubled inner quotes can exceed the
    // estimate, and the string then simply grows.
    length += e.first.size() + e.second.size() + 4;
  }
  // Keys are unique without regard to case, so their lower-cased order is the whole order.
  std::sort(kept.begin(), kept.end(),
            [](const Entry* a, const Entry* b) { return LessNoCase(a->first, b->first); });
  std::u16string out;
  out.reserve(length);
  for (const Entry* e : kept) {
    const std::size_t at = out.size();
    out.resize(at + e->first.size());
    for (std::size_t i = 0; i < e->first.size(); ++i) out[at + i] = Lower(e->first[i]);
    out += u'=';
    AppendQuoted(out, e->second);
    out += u';';
  }
  return out;
}

std::u16string QuoteConnectionValue(std::u16string_view value) {
  std::u16string out;
  AppendQuoted(out, value);
  return out;
}

}  // namespace ado
