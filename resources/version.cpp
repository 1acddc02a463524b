/*
 * Holds the component's version data as compile-time constants and looks its strings up by key,
 * handing out references and views that stay valid for the whole run.
 */
#include "resources/version.h"

namespace orlinde::resources {
namespace {

constexpr VersionString kStrings[] = {
    {u"Comments", u"物品质检文档"},          {u"FileVersion", u"1.00.0002"},
    {u"ProductVersion", u"1.00.0002"},       {u"InternalName", u"Orlinde"},
    {u"OriginalFilename", u"libOrlinde.so"}, {u"ProductName", u"Orlinde"},
    {u"CompanyName", u"Tobrenvik"},          {u"OLESelfRegister", u""},
};

// Language 0x0409, code page 1200 (Unicode).
constexpr VersionInfo kVersion{{1, 0, 0, 2}, {1, 0, 0, 2}, 0x0409, 1200, kStrings};

}  // namespace

const VersionInfo& ComponentVersion() {
  return kVersion;
}

std::u16string_view VersionText(std::u16string_view key) {
  for (const VersionString& s : kVersion.strings) {
    // The match is exact, case included: "Comments" is found, "comments" is not.
    if (s.key == key) return s.value;
  }
  return {};
}

}  // namespace orlinde::resources
