// Runs every fuzz target over its seed corpus and over every input that once broke it
// (tests/fuzz/regressions/<target>/), so the normal and sanitizer builds keep them fixed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_target.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> InputsOf(const std::string& target) {
  std::vector<fs::path> files;
  for (const char* dir : {"corpus", "regressions"}) {
    const fs::path d = fs::path(ORLINDE_FUZZ_DIR) / dir / target;
    if (!fs::is_directory(d)) continue;
    for (const auto& e : fs::directory_iterator(d)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
  }
  return files;
}

std::vector<std::string> TargetNames() {
  std::vector<std::string> names;
  for (const auto& t : orlinde::fuzz::Targets()) names.push_back(t.name);
  return names;
}

class FuzzReplay : public ::testing::TestWithParam<std::string> {};

// A failed check aborts the process: the last input traced on stderr is the culprit. An
// exception that escapes a target is a fault as well (the targets catch what is documented).
TEST_P(FuzzReplay, SeedsAndRegressionsRunClean) {
  const orlinde::fuzz::Target* target = nullptr;
  for (const auto& t : orlinde::fuzz::Targets()) {
    if (GetParam() == t.name) target = &t;
  }
  ASSERT_NE(target, nullptr);
  const std::vector<fs::path> inputs = InputsOf(target->name);
  EXPECT_FALSE(inputs.empty()) << "no seed corpus";
  for (const fs::path& p : inputs) {
    SCOPED_TRACE(p.string());
    std::ifstream in(p, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    EXPECT_NO_THROW(target->run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(TargetNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
