// Small helpers of the tests and benchmarks: a scratch directory, an environment variable set
// for a scope, UTF-8/UTF-16 text, and owning handles of the two database client libraries.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;
typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace orlinde::test {

// A new directory of its own under `parent` (by default the system's temporary directory),
// removed with all it holds when the object goes; kept when ORLINDE_KEEP_TEST_DIR is set, to
// look at after a failure. Throws std::runtime_error when it cannot be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "orlinde", const std::filesystem::path& parent = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable (unsets it for nullopt) and gives it back its old value, or
// unsets it again, when the object goes. The environment is the process's: one scope per
// variable at a time, and no other thread reading it meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::optional<std::string>& value) const;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

std::string Utf8(std::u16string_view s);
std::u16string Utf16(std::string_view s);
inline bool EndsWith(std::u16string_view s, std::u16string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

struct SqliteClose {
  void operator()(sqlite3* db) const;
  void operator()(sqlite3_stmt* st) const;
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteClose>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteClose>;

struct PgClose {
  void operator()(PGconn* c) const;
  void operator()(PGresult* r) const;
};
using PgHandle = std::unique_ptr<PGconn, PgClose>;
using PgResult = std::unique_ptr<PGresult, PgClose>;

}  // namespace orlinde::test
