// The component's message string table.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orlinde::resources {

inline constexpr std::uint16_t kLangZhCn = 2052;

struct StringEntry {
  std::int32_t id;
  std::uint16_t language;
  std::u16string_view text;
};

// A table of strings looked up by ID alone, whatever their language.
class StringTable {
 public:
  constexpr explicit StringTable(std::span<const StringEntry> entries) : entries_(entries) {}
  // The text with this ID; throws com::Error (326, resource not found) when there is none.
  std::u16string_view Load(std::int32_t id) const;
  std::span<const StringEntry> entries() const { return entries_; }

 private:
  std::span<const StringEntry> entries_;
};

// The refusal texts: simplified characters under the base IDs, traditional under +10000.
const StringTable& ComponentStrings();

}  // namespace orlinde::resources
