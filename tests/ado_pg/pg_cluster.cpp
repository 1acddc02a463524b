/*
 * Gives each server test its own PostgreSQL database and two ways into it. SetUp creates the
 * database, or skips the test when the cluster facts are missing. Connect opens a provider session
 * from the generated connection text, while Sql, Rows and Scalar go through libpq directly, so a
 * test can check the provider's work independently.
 */
#include "tests/ado_pg/pg_cluster.h"

#include <libpq-fe.h>

#include <memory>
#include <stdexcept>

#include "platform/ado/connection_string.h"
#include "platform/com/utf.h"
#include "testing/scratch.h"

namespace ado::postgresql::test {
namespace {

using orlinde::test::PgConnect;
using orlinde::test::PgRun;
using Result = orlinde::test::PgResult;

}  // namespace

void AdminSql(const ClusterFacts& facts, const std::string& sql) {
  // The temporary connection lives until the end of this full expression, so it outlasts the
  // statement.
  PgRun(PgConnect(facts, "postgres").get(), sql);
}

TestDatabase::TestDatabase(ClusterFacts facts)
    : facts_(std::move(facts)), name_(orlinde::test::PgUniqueDatabaseName("orlinde_t")) {
  // If this throws, the destructor does not run, so no drop is attempted.
  orlinde::test::PgCreateDatabase(facts_, name_);
}

TestDatabase::~TestDatabase() {
  orlinde::test::PgDropDatabase(facts_, name_);
}

std::u16string TestDatabase::ConnectionText() const {
  return u"Provider=SQLOLEDB.1;Password=" + QuoteConnectionValue(Utf16(facts_.password)) +
         u";Persist Security Info=False;  User ID=" + QuoteConnectionValue(Utf16(facts_.user)) +
         u";Initial Catalog=" + Utf16(name_) + u" ;Data Source=" +
         QuoteConnectionValue(Utf16(facts_.host + "," + facts_.port));
}

void TestDatabase::Sql(const std::string& sql) const {
  PgRun(PgConnect(facts_, name_).get(), sql);
}

std::vector<std::string> TestDatabase::Rows(const std::string& sql) const {
  orlinde::test::PgHandle c = PgConnect(facts_, name_);
  Result r = PgRun(c.get(), sql);
  std::vector<std::string> out;
  for (int row = 0; row < PQntuples(r.get()); ++row) {
    std::string line;
    for (int col = 0; col < PQnfields(r.get()); ++col) {
      if (col) line += '|';
      // libpq returns an empty string for Null, so only PQgetisnull tells them apart; a row ('a',
      // NULL) becomes a|<null>.
      line += PQgetisnull(r.get(), row, col) ? "<null>" : PQgetvalue(r.get(), row, col);
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::optional<std::string> TestDatabase::Scalar(const std::string& sql) const {
  orlinde::test::PgHandle c = PgConnect(facts_, name_);
  Result r = PgRun(c.get(), sql);
  // No row and a Null first column both give nullopt; further rows and columns are ignored.
  if (PQntuples(r.get()) == 0 || PQgetisnull(r.get(), 0, 0)) return std::nullopt;
  return std::string(PQgetvalue(r.get(), 0, 0));
}

void PgTest::SetUp() {
  std::optional<ClusterFacts> facts = ClusterFromEnvironment();
  if (!facts) {
    // Returns from SetUp with db_ still null, so Db() must not be called after a skip.
    GTEST_SKIP() << "No PostgreSQL test cluster: ORLINDE_PG_HOST, ORLINDE_PG_PORT, "
                    "ORLINDE_PG_USER and ORLINDE_PG_PASSWORD_FILE are not all set. Run the "
                    "tests under scripts/pg.sh (scripts/test does).";
  }
  db_ = std::make_unique<TestDatabase>(*facts);
}

provider::Provider& PgTest::Provider() {
  provider::Provider* p = provider::FindBuiltInProvider(u"postgresql");
  if (!p) throw std::runtime_error("the postgresql provider is not registered");
  return *p;
}

std::unique_ptr<provider::Session> PgTest::Connect() {
  return Connect(Db().Connection());
}

std::unique_ptr<provider::Session> PgTest::Connect(const ConnectionString& cs) {
  return Provider().Connect(cs);
}

}  // namespace ado::postgresql::test
