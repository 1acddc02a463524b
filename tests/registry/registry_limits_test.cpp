// Input sizes that must cost no more than their size: key paths of any depth, keys with very
// many values.
#include <gtest/gtest.h>

#include "tests/registry/registry_fixture.h"

namespace {

using namespace orlinde_registry_test;
using namespace reg;
namespace fs = std::filesystem;

const std::string kHeader = "Windows Registry Editor Version 5.00\n";

std::string KeyLine(const std::string& root, std::size_t levels) {
  std::string line = "[" + root;
  for (std::size_t i = 0; i < levels; ++i) line += "\\k";
  return line + "]\n";
}

std::u16string Levels(std::size_t levels) {
  std::u16string path;
  for (std::size_t i = 0; i < levels; ++i) path += i ? u"\\k" : u"k";
  return path;
}

// A path deeper than 512 levels is refused with its line, however deep (a path this deep once
// overflowed the stack of every reader); 512 levels are read, written back and removed.
TEST_F(RegistryTest, KeyPathsDeeperThan512LevelsAreRefusedWithTheirLine) {
  struct Case {
    std::string root;
    std::size_t levels;
    std::size_t depth;  // as the error counts it
  };
  const Case cases[] = {
      {"HKEY_LOCAL_MACHINE", 513, 513},
      {"HKEY_CLASSES_ROOT", 511, 513},  // below Software\Classes
      {"HKEY_CURRENT_USER", 200000, 200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " " + std::to_string(c.levels));
    WriteRegistry(kHeader + "; deep\n" + KeyLine(c.root, c.levels) + "\"v\"=\"x\"\n");
    std::u16string value;
    EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, u"Software", u"v", &value), ERROR_BADDB);
    EXPECT_EQ(LastLoadError(), file_.string() + ":3: the key path is " + std::to_string(c.depth) +
                                   " levels deep; at most 512 are allowed");
  }

  WriteRegistry(kHeader + KeyLine("HKEY_LOCAL_MACHINE", 512) + "\"v\"=\"deepest\"\n");
  std::u16string value;
  ASSERT_EQ(GetString(HKEY_LOCAL_MACHINE, Levels(512), u"v", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, u"deepest");
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, Levels(512), u"w", u"2"), ERROR_SUCCESS);
  EXPECT_NE(ReadFile(file_).find(KeyLine("HKEY_LOCAL_MACHINE", 512) + "\"v\"=\"deepest\"\n"),
            std::string::npos);
  EXPECT_EQ(SetString(HKEY_LOCAL_MACHINE, Levels(513), u"w", u"2"), ERROR_INVALID_PARAMETER);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Levels(100000).c_str(), 0, KEY_READ, &key),
            ERROR_INVALID_PARAMETER);
  ASSERT_EQ(DeleteTree(HKEY_LOCAL_MACHINE, u"k"), ERROR_SUCCESS);
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, Levels(512), u"v", &value), ERROR_FILE_NOT_FOUND);
}

// 300 000 values under one key are read, changed, written and removed in about linear time
// (each value was once compared with every earlier one: minutes per reading).
TEST_F(RegistryTest, AKeyWithThreeHundredThousandValuesCostsItsSize) {
  constexpr int kValues = 300000;
  std::string text = kHeader + "[HKEY_LOCAL_MACHINE\\Software\\Big]\n";
  for (int i = 0; i < kValues; ++i) text += "\"v" + std::to_string(i) + "\"=dword:1\n";
  WriteRegistry(text);
  DWORD value = 0;
  ASSERT_EQ(GetDword(HKEY_LOCAL_MACHINE, u"Software\\Big", u"V299999", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"Software\\Big", u"v150000", 2), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"Software\\Big", u"new", 3), ERROR_SUCCESS);
  const std::string written = ReadFile(file_);
  EXPECT_NE(written.find("\"v149999\"=dword:00000001\n\"v150000\"=dword:00000002\n"),
            std::string::npos);
  EXPECT_NE(written.find("\"v299999\"=dword:00000001\n\"new\"=dword:00000003\n"),
            std::string::npos);

  // Then every one of them removed again, in the same file.
  text += "[HKEY_LOCAL_MACHINE\\Software\\Big]\n";
  for (int i = kValues - 1; i >= 1; --i) text += "\"v" + std::to_string(i) + "\"=-\n";
  WriteRegistry(text);
  EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, u"Software\\Big", u"v1", &value), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(GetDword(HKEY_LOCAL_MACHINE, u"Software\\Big", u"v0", &value), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"Software\\Big", u"v1", 4), ERROR_SUCCESS);
  EXPECT_NE(ReadFile(file_).find("[HKEY_LOCAL_MACHINE\\Software\\Big]\n\"v0\"=dword:00000001\n"
                                 "\"v1\"=dword:00000004\n"),
            std::string::npos);
}

}  // namespace
