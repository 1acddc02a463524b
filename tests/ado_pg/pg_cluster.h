// The running PostgreSQL cluster the server tests use (scripts/pg.sh starts one and exports
// its facts), and a fresh database per test, reached beside the provider through libpq.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ado/connection_string.h"
#include "platform/ado/provider.h"
#include "platform/com/error.h"
#include "testing/pg_database.h"
#include "testing/scratch.h"

namespace ado::postgresql::test {

using ClusterFacts = orlinde::test::PgCluster;
inline std::optional<ClusterFacts> ClusterFromEnvironment() {
  return orlinde::test::PgClusterFromEnvironment();
}

// A new empty UTF8 database, dropped again (with its connections) when this goes. Each
// statement runs on a connection of its own, so no lock, setting or transaction it leaves
// outlives it (orlinde::test::PgDatabase keeps one connection for all).
class TestDatabase {
 public:
  explicit TestDatabase(ClusterFacts facts);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  const ClusterFacts& facts() const { return facts_; }

  // "Provider=SQLOLEDB.1;Password=...;User ID=...;Initial Catalog=<db> ;Data Source=<socket
  // dir>,<port>", quoted as the component writes it.
  std::u16string ConnectionText() const;
  ConnectionString Connection() const { return ConnectionString::Parse(ConnectionText()); }

  // Through a libpq connection of the test's own (throw std::runtime_error).
  void Sql(const std::string& sql) const;
  // Every row as text, '|' between columns, "<null>" for Null.
  std::vector<std::string> Rows(const std::string& sql) const;
  std::optional<std::string> Scalar(const std::string& sql) const;

 private:
  ClusterFacts facts_;
  std::string name_;
};

// Runs a statement as the cluster's superuser in the maintenance database.
void AdminSql(const ClusterFacts& facts, const std::string& sql);

using orlinde::test::Utf16;
using orlinde::test::Utf8;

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

// One statement on a provider session.
inline provider::ExecResult Exec(provider::Session& s, std::u16string_view sql,
                                 std::vector<provider::Param> params = {}) {
  return s.Execute(sql, params);
}

// The fixture of the server tests: skips without a cluster, else a fresh database and the
// provider.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  TestDatabase& Db() { return *db_; }
  provider::Provider& Provider();
  std::unique_ptr<provider::Session> Connect();
  std::unique_ptr<provider::Session> Connect(const ConnectionString& cs);

 private:
  std::unique_ptr<TestDatabase> db_;
};

}  // namespace ado::postgresql::test
