#include "tests/ado_pg/pg_cluster.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include "platform/ado/connection_string.h"
#include "platform/com/utf.h"
#include "testing/scratch.h"

namespace ado::postgresql::test {
namespace {

using Conn = orlinde::test::PgHandle;
using Result = orlinde::test::PgResult;

Conn Open(const ClusterFacts& f, const std::string& db) {
  const char* keys[] = {"host", "port", "user", "password", "dbname", "client_encoding", nullptr};
  const char* values[] = {f.host.c_str(), f.port.c_str(), f.user.c_str(), f.password.c_str(),
                          db.c_str(),     "UTF8",         nullptr};
  Conn c(PQconnectdbParams(keys, values, 0));
  if (!c || PQstatus(c.get()) != CONNECTION_OK) {
    throw std::runtime_error("cannot connect to the test cluster: " +
                             std::string(c ? PQerrorMessage(c.get()) : "out of memory"));
  }
  return c;
}

Result Run(PGconn* c, const std::string& sql) {
  Result r(PQexec(c, sql.c_str()));
  const ExecStatusType st = PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    throw std::runtime_error("statement failed: " + sql + ": " + PQerrorMessage(c));
  }
  return r;
}

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string UniqueName() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return "orlinde_t_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + "_" +
         std::to_string(rd() % 100000);
}

}  // namespace

std::optional<ClusterFacts> ClusterFromEnvironment() {
  std::optional<std::string> host = Env("ORLINDE_PG_HOST");
  std::optional<std::string> port = Env("ORLINDE_PG_PORT");
  std::optional<std::string> user = Env("ORLINDE_PG_USER");
  std::optional<std::string> file = Env("ORLINDE_PG_PASSWORD_FILE");
  if (!host || !port || !user || !file) return std::nullopt;
  std::ifstream in(*file);
  std::string password;
  if (!in || !std::getline(in, password)) return std::nullopt;
  return ClusterFacts{*host, *port, *user, password};
}

void AdminSql(const ClusterFacts& facts, const std::string& sql) {
  Conn c = Open(facts, "postgres");
  Run(c.get(), sql);
}

TestDatabase::TestDatabase(ClusterFacts facts) : facts_(std::move(facts)), name_(UniqueName()) {
  AdminSql(facts_, "CREATE DATABASE " + name_ + " ENCODING 'UTF8' TEMPLATE template0");
}

TestDatabase::~TestDatabase() {
  try {
    AdminSql(facts_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception&) {
    // The cluster stops at the end of the run and takes the database with it.
  }
}

std::u16string TestDatabase::ConnectionText() const {
  return u"Provider=SQLOLEDB.1;Password=" + QuoteConnectionValue(Utf16(facts_.password)) +
         u";Persist Security Info=False;  User ID=" + QuoteConnectionValue(Utf16(facts_.user)) +
         u";Initial Catalog=" + Utf16(name_) + u" ;Data Source=" +
         QuoteConnectionValue(Utf16(facts_.host + "," + facts_.port));
}

void TestDatabase::Sql(const std::string& sql) const {
  Conn c = Open(facts_, name_);
  Run(c.get(), sql);
}

std::vector<std::string> TestDatabase::Rows(const std::string& sql) const {
  Conn c = Open(facts_, name_);
  Result r = Run(c.get(), sql);
  std::vector<std::string> out;
  for (int row = 0; row < PQntuples(r.get()); ++row) {
    std::string line;
    for (int col = 0; col < PQnfields(r.get()); ++col) {
      if (col) line += '|';
      line += PQgetisnull(r.get(), row, col) ? "<null>" : PQgetvalue(r.get(), row, col);
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::optional<std::string> TestDatabase::Scalar(const std::string& sql) const {
  Conn c = Open(facts_, name_);
  Result r = Run(c.get(), sql);
  if (PQntuples(r.get()) == 0 || PQgetisnull(r.get(), 0, 0)) return std::nullopt;
  return std::string(PQgetvalue(r.get(), 0, 0));
}

void PgTest::SetUp() {
  std::optional<ClusterFacts> facts = ClusterFromEnvironment();
  if (!facts) {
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
