// The component's version information.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orlinde::resources {

struct VersionString {
  std::u16string_view key;
  std::u16string_view value;
};

struct VersionInfo {
  std::uint16_t fileVersion[4];
  std::uint16_t productVersion[4];
  std::uint16_t language;  // of the string table
  std::uint16_t codePage;
  std::span<const VersionString> strings;
};

const VersionInfo& ComponentVersion();
// A string of the version information by its key ("Comments", ...); empty when absent.
std::u16string_view VersionText(std::u16string_view key);

}  // namespace orlinde::resources
