#include "platform/ado/connection_string.h"

#include <algorithm>

#include "platform/com/error.h"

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

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char16_t Lower(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
}

std::u16string LowerCopy(std::u16string_view s) {
  std::u16string r(s);
  for (char16_t& c : r) c = Lower(c);
  return r;
}

}  // namespace

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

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
      std::size_t end = i;
      while (end < n && text[end] != u';') ++end;
      value = std::u16string(Trim(text.substr(i, end - i)));
      i = end;
    }
    ++i;  // the ';' (or past the end)
    cs.Set(key, value);
  }
  return cs;
}

std::optional<std::u16string> ConnectionString::Get(std::u16string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (EqualsNoCase(k, key)) return v;
  }
  return std::nullopt;
}

std::u16string ConnectionString::GetOr(std::u16string_view key,
                                       std::u16string_view fallback) const {
  std::optional<std::u16string> v = Get(key);
  return v ? *v : std::u16string(fallback);
}

void ConnectionString::Set(std::u16string_view key, std::u16string_view value) {
  std::u16string_view k = Trim(key);
  for (auto& [ek, ev] : entries_) {
    if (EqualsNoCase(ek, k)) {
      ev = std::u16string(value);
      return;
    }
  }
  entries_.emplace_back(std::u16string(k), std::u16string(value));
}

void ConnectionString::Remove(std::u16string_view key) {
  std::erase_if(entries_, [&](const auto& e) { return EqualsNoCase(e.first, key); });
}

std::u16string ConnectionString::Normalized(const std::vector<std::u16string_view>& omit) const {
  std::vector<std::pair<std::u16string, std::u16string>> sorted;
  for (const auto& [k, v] : entries_) {
    bool skip = std::any_of(omit.begin(), omit.end(),
                            [&key = k](std::u16string_view o) { return EqualsNoCase(o, key); });
    if (!skip) sorted.emplace_back(LowerCopy(k), v);
  }
  std::sort(sorted.begin(), sorted.end());
  std::u16string out;
  for (const auto& [k, v] : sorted) {
    out += k;
    out += u'=';
    out += QuoteConnectionValue(v);
    out += u';';
  }
  return out;
}

std::u16string QuoteConnectionValue(std::u16string_view value) {
  bool plain = value.find_first_of(u";'\"") == std::u16string_view::npos &&
               (value.empty() || (!IsBlank(value.front()) && !IsBlank(value.back())));
  if (plain) return std::u16string(value);
  std::u16string out = u"\"";
  for (char16_t c : value) {
    if (c == u'"') out += u'"';
    out += c;
  }
  out += u'"';
  return out;
}

}  // namespace ado
