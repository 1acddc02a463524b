/*
 * Holds small owners for test resources, which release or restore in their destructors what they
 * took: a temporary directory, an environment variable, and the SQLite and libpq handles.
 */
#include "testing/scratch.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "platform/com/utf.h"

namespace orlinde::test {

TempDir::TempDir(std::string_view prefix, const std::filesystem::path& parent) {
  std::string tmpl = ((parent.empty() ? std::filesystem::temp_directory_path() : parent) /
                      (std::string(prefix) + "-XXXXXX"))
                         .string();
  // mkdtemp replaces the X's in the buffer itself, so afterwards tmpl is the real path.
  if (!::mkdtemp(tmpl.data())) {
    throw std::runtime_error("cannot create a temporary directory " + tmpl);
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Setting the variable, to any value, leaves the directory for inspection.
  if (std::getenv("ORLINDE_KEEP_TEST_DIR")) return;
  std::error_code ec;
  // A test may have taken its own rights away; give them back, or nothing can be removed.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // saved_ stays empty if the variable was not set, and the destructor then unsets it again.
  // Nested scopes for one name must end in reverse order.
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  Set(value);
}

ScopedEnv::~ScopedEnv() {
  Set(saved_);
}

void ScopedEnv::Set(const std::optional<std::string>& value) const {
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string Utf8(std::u16string_view s) {
  return com::Utf16ToUtf8(s);
}
std::u16string Utf16(std::string_view s) {
  return com::Utf8ToUtf16(s);
}

// close_v2 accepts a database with unfinished statements and frees it after the last is finalized,
// so handles may go in either order.
void SqliteClose::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}
void SqliteClose::operator()(sqlite3_stmt* st) const {
  sqlite3_finalize(st);
}
void PgClose::operator()(PGconn* c) const {
  PQfinish(c);
}
void PgClose::operator()(PGresult* r) const {
  PQclear(r);
}

}  // namespace orlinde::test
