// A private data-source directory with one SQLite database and a registry file that maps the
// provider name, for the ADO tests. ORLINDE_REGISTRY points at the file while it lives.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/ado/ado.h"
#include "testing/scratch.h"

namespace ado::test {

inline constexpr char16_t kPassword[] = u"Pw-7f3k;secret";

class AdoTest : public ::testing::Test {
 protected:
  AdoTest();
  ~AdoTest() override;

  std::filesystem::path Dir() const { return dir_.path(); }
  std::filesystem::path DataDir() const { return dir_ / "data"; }
  // "Provider=SQLOLEDB.1;Password=...;...;Initial Catalog=<catalog> ;Data Source=<data dir>"
  std::u16string ConnectionString(std::u16string_view catalog = u"Erp") const;
  Connection OpenConnection() const;

  // A new database file <catalog>.db in the data directory, made by `sql`.
  void CreateDatabase(const std::string& catalog, const std::string& sql) const;
  // Direct access to the database file, beside ADO.
  void Sql(const std::string& sql) const;
  std::optional<std::string> Scalar(const std::string& sql) const;
  // Every row of a query as text ("<null>" for Null, "<blob n>" for a blob), '|' between columns.
  std::vector<std::string> Rows(const std::string& sql) const;
  std::vector<std::uint8_t> BlobOf(const std::string& sql) const;
  // The names of the files in a directory, sorted.
  static std::vector<std::string> Listing(const std::filesystem::path& dir);

 private:
  orlinde::test::TempDir dir_{"orlinde-ado"};
  orlinde::test::ScopedEnv registry_{"ORLINDE_REGISTRY", (dir_ / "registry.reg").string()};
};

using orlinde::test::Utf16;
using orlinde::test::Utf8;

// Runs f and returns the com::Error it throws (failing the test when it throws none).
template <class F>
com::Error ErrorOf(F&& f) {
  try {
    f();
  } catch (const com::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no com::Error was thrown";
  return com::Error(0, u"", u"");
}

}  // namespace ado::test
