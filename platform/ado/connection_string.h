// OLE DB connection strings: `key=value` pairs separated by ';'.
//
// Keys compare without regard to case and are trimmed. An unquoted value is trimmed of the
// blanks around it and ends at the next ';'. A value enclosed in double or single quotes keeps
// its inner text exactly, with the enclosing quote doubled inside, so a quoted value can hold
// ';', '=' and quotes without starting another key. A later key replaces an earlier one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ado {

class ConnectionString {
 public:
  // Throws com::Error (0x80040E73, "Format of the initialization string is not valid.") for a
  // malformed string. The text never appears in the error.
  static ConnectionString Parse(std::u16string_view text);

  std::optional<std::u16string> Get(std::u16string_view key) const;
  std::u16string GetOr(std::u16string_view key, std::u16string_view fallback = {}) const;
  void Set(std::u16string_view key, std::u16string_view value);
  void Remove(std::u16string_view key);

  // Keys as first spelled, in order of first appearance, with their last values.
  const std::vector<std::pair<std::u16string, std::u16string>>& entries() const { return entries_; }

  // A canonical form (keys lower-cased and sorted, values quoted where needed) for telling
  // whether two strings name the same thing. Keys in `omit` are left out.
  std::u16string Normalized(const std::vector<std::u16string_view>& omit = {}) const;

 private:
  void Put(std::u16string_view key, std::u16string&& value);

  std::vector<std::pair<std::u16string, std::u16string>> entries_;
};

// A value as written into a connection string: unchanged when it holds no ';', no quote and
// no blank at either end, else enclosed in double quotes with inner double quotes doubled.
std::u16string QuoteConnectionValue(std::u16string_view value);

}  // namespace ado
