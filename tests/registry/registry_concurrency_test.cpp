// Writers and readers at the same time, in threads and processes.
#include <gtest/gtest.h>

#include "tests/registry/registry_fixture.h"

namespace {

using namespace orlinde_registry_test;
using namespace reg;
using namespace std::literals;
namespace fs = std::filesystem;

// Every write of every writer survives: threads here and processes beside us.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  // Seven writers, three processes and four threads, store 15 values each in one key, so 105
  // values must be there at the end.
  constexpr int kProcesses = 3;
  constexpr int kThreads = 4;
  constexpr int kWrites = 15;
  // The prefix keeps the writers' names apart, as in p0-3 and t0-3, so each value can be read back
  // at once without another writer having changed it. Failures are gathered in the result, because
  // a gtest failure recorded in a forked child would not reach the parent.
  auto writeAll = [](const std::u16string& who) {
    bool ok = true;
    for (int i = 0; i < kWrites; ++i) {
      std::u16string name = who + u"-" + com::Utf8ToUtf16(std::to_string(i));
      ok &= SetDword(HKEY_LOCAL_MACHINE, u"Software\\Race", name, static_cast<DWORD>(i)) ==
            ERROR_SUCCESS;
      DWORD back = 0;
      ok &= GetDword(HKEY_LOCAL_MACHINE, u"Software\\Race", name, &back) == ERROR_SUCCESS &&
            back == static_cast<DWORD>(i);
    }
    return ok;
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The children are forked before any thread is started here: a child inherits only the forking
    // thread, and a lock held by another thread at that moment would stay locked in it.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Leaving by _exit keeps the child from running the rest of the test and from destroying its
    // copy of the fixture, whose directory the others still use.
    if (pid == 0) _exit(writeAll(u"p" + com::Utf8ToUtf16(std::to_string(p))) ? 0 : 1);
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  // One char per thread, sized beforehand: threads may write neighbouring chars, but not
  // neighbouring bits of a std::vector<bool>.
  std::vector<char> results(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(
        [&, t] { results[t] = writeAll(u"t" + com::Utf8ToUtf16(std::to_string(t))); });
  }
  for (std::thread& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (char ok : results) EXPECT_TRUE(ok);

  // Read the file as a newcomer would.
  fs::path copy = dir_ / "copy.reg";
  // Copied only after every thread is joined and every child waited for, so the text is final and
  // no other writer thread is running when the environment changes.
  WriteFile(copy, ReadFile(file_));
  ::setenv("ORLINDE_REGISTRY", copy.c_str(), 1);
  std::vector<std::u16string> writers;
  for (int p = 0; p < kProcesses; ++p)
    writers.push_back(u"p" + com::Utf8ToUtf16(std::to_string(p)));
  for (int t = 0; t < kThreads; ++t) writers.push_back(u"t" + com::Utf8ToUtf16(std::to_string(t)));
  for (const std::u16string& who : writers) {
    for (int i = 0; i < kWrites; ++i) {
      // 99 lies outside the written range 0 to 14, so a read that leaves it alone cannot pass.
      DWORD value = 99;
      std::u16string name = who + u"-" + com::Utf8ToUtf16(std::to_string(i));
      EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, u"Software\\Race", name, &value), ERROR_SUCCESS)
          << com::Utf16ToUtf8(name);
      EXPECT_EQ(value, static_cast<DWORD>(i));
    }
  }
}

// Readers on many threads while a writer changes the file: every read sees a whole file.
TEST_F(RegistryTest, ReadersNeverSeeATornFile) {
  // Stored before the readers start, so a missing value counts as a failure from the first read
  // on.
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"Server", u"v0"), ERROR_SUCCESS);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        std::u16string value;
        // Any of v0 to v50 is right, as the reader cannot know how far the writer is; only an
        // error or other text counts.
        if (GetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"Server", &value) != ERROR_SUCCESS ||
            value.empty() || value[0] != u'v') {
          ++failures;
        }
      }
    });
  }
  for (int i = 1; i <= 50; ++i) {
    ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"Server",
                        u"v" + com::Utf8ToUtf16(std::to_string(i))),
              ERROR_SUCCESS);
    // A new name in each pass makes the file longer as well as different.
    ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\S",
                        u"pad" + com::Utf8ToUtf16(std::to_string(i)), u"x"),
              ERROR_SUCCESS);
  }
  // Must come before the joins, since the readers loop until they see it.
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
