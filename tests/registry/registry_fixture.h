// The registry tests' fixture: a fresh directory and registry file per test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/utf.h"
#include "platform/registry/registry.h"
#include "testing/scratch.h"

namespace orlinde_registry_test {

namespace fs = std::filesystem;
using namespace reg;
using namespace std::literals;

inline std::vector<std::uint8_t> Wide(std::u16string_view s) {
  std::vector<std::uint8_t> out;
  for (char16_t c : s) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

// A fresh directory and registry file per test; ORLINDE_REGISTRY points at it meanwhile.
class RegistryTest : public ::testing::Test {
 protected:
  // Replaces the file the way another writer does: a new file renamed over the old one.
  void WriteFile(const fs::path& path, std::string_view text, mode_t mode = 0600) {
    fs::path tmp = path.string() + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::fchmod(fd, mode);
    ::close(fd);
    fs::rename(tmp, path);
  }
  void WriteRegistry(std::string_view text) { WriteFile(file_, text); }

  std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Type and bytes of a value through the wide form, or the failure code.
  struct Got {
    LSTATUS rc;
    DWORD type;
    std::vector<std::uint8_t> data;
  };
  Got QueryW(HKEY root, const char16_t* path, const char16_t* name) {
    HKEY key = nullptr;
    Got got{RegOpenKeyExW(root, path, 0, KEY_READ, &key), REG_NONE, {}};
    if (got.rc != ERROR_SUCCESS) return got;
    DWORD size = 0;
    got.rc = RegQueryValueExW(key, name, nullptr, &got.type, nullptr, &size);
    if (got.rc == ERROR_SUCCESS) {
      got.data.resize(size);
      got.rc = RegQueryValueExW(key, name, nullptr, &got.type, got.data.data(), &size);
      got.data.resize(size);
    }
    RegCloseKey(key);
    return got;
  }

  orlinde::test::TempDir scratch_{"orlinde-reg"};
  fs::path dir_ = scratch_.path();
  fs::path file_ = dir_ / "registry.reg";
  orlinde::test::ScopedEnv registry_{"ORLINDE_REGISTRY", file_.string()};
};

}  // namespace orlinde_registry_test
