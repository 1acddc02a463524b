/*
 * Sets up the surroundings of each ADO test: a data directory, a registry entry that maps the
 * provider name to sqlite, and an Erp database made from a fixed schema. Tests reach that database
 * through ADO, with the connection string made here, or beside it with direct SQLite calls, so
 * that one side can check what the other wrote. Each direct call opens a connection of its own and
 * closes it before it returns.
 */
#include "tests/ado/ado_test_env.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <stdexcept>

#include "platform/ado/sessions.h"
#include "platform/com/utf.h"
#include "platform/registry/registry.h"

namespace ado::test {
namespace {

struct Db {
  explicit Db(const std::filesystem::path& p) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(p.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // A failed open can still yield a handle that needs closing. Owned before the check, it is
    // released by the throw, although ~Db does not run then.
    handle.reset(raw);
    if (rc != SQLITE_OK) throw std::runtime_error("cannot open " + p.string());
    db = raw;
    // Waits up to 10 seconds for a lock that another connection holds on the same file.
    sqlite3_busy_timeout(db, 10000);
  }
  orlinde::test::SqliteHandle handle;
  sqlite3* db = nullptr;
};

// WAL mode stays with the file, so later connections use it too; a reader there does not block the
// writer, and Sql can write beside an open cursor.
constexpr char kSchema[] = R"(
PRAGMA journal_mode=WAL;
CREATE TABLE QC_ArtQcDetail (
  ID INTEGER NOT NULL PRIMARY KEY, ArtID INTEGER NOT NULL, SortID NVARCHAR(4),
  SortName NVARCHAR(20), Picture BLOB DEFAULT NULL);
CREATE TABLE Kinds (
  ID INTEGER PRIMARY KEY, I INTEGER, W NVARCHAR(20), L NTEXT, T TEXT, V VARCHAR(30),
  B BLOB, R REAL, F FLOAT, D DATETIME);
CREATE TABLE Log (ID INTEGER PRIMARY KEY, UserName NVARCHAR(50), Date DATETIME);
)";

}  // namespace

// The members exist before this body runs, so ORLINDE_REGISTRY already names the test's own file
// when the provider is written. SQLite creates files but not directories, hence the directory
// first.
AdoTest::AdoTest() {
  std::filesystem::create_directory(DataDir());
  EXPECT_EQ(reg::SetString(reg::HKEY_LOCAL_MACHINE, u"Software\\Orlinde\\Providers", u"SQLOLEDB.1",
                           u"sqlite"),
            reg::ERROR_SUCCESS);
  CreateDatabase("Erp", kSchema);
}

void AdoTest::CreateDatabase(const std::string& catalog, const std::string& sql) const {
  sqlite3* db = nullptr;
  std::filesystem::path file = DataDir() / (catalog + ".db");
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close_v2(db);
    throw std::runtime_error("cannot create " + file.string());
  }
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  std::string m = msg ? msg : "";
  sqlite3_free(msg);
  sqlite3_close_v2(db);
  if (rc != SQLITE_OK) throw std::runtime_error(m);
}

AdoTest::~AdoTest() {
  // Pooled sessions of this test's files must not outlive them.
  provider::DrainPools();
}

// The password holds a ';' and has to be quoted, or its value would end there. The blank after the
// catalog is trimmed in parsing.
std::u16string AdoTest::ConnectionString(std::u16string_view catalog) const {
  return u"Provider=SQLOLEDB.1;Password=\"" + std::u16string(kPassword) +
         u"\";Persist Security Info=False;  User ID=qc;Initial Catalog=" + std::u16string(catalog) +
         u" ;Data Source=" + Utf16(DataDir().string());
}

Connection AdoTest::OpenConnection() const {
  Connection cn = Connection::Create();
  cn.Open(ConnectionString());
  return cn;
}

void AdoTest::Sql(const std::string& sql) const {
  Db d(DataDir() / "Erp.db");
  char* msg = nullptr;
  int rc = sqlite3_exec(d.db, sql.c_str(), nullptr, nullptr, &msg);
  std::string m = msg ? msg : "";
  sqlite3_free(msg);
  if (rc != SQLITE_OK) throw std::runtime_error(m + " in " + sql);
}

std::vector<std::string> AdoTest::Rows(const std::string& sql) const {
  Db d(DataDir() / "Erp.db");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(d.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(d.db));
  }
  std::vector<std::string> rows;
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i) row += "|";
      // The type is asked before the text: once SQLite has converted a value, its reported type is
      // undefined.
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL:
          row += "<null>";
          break;
        case SQLITE_BLOB:
          row += "<blob " + std::to_string(sqlite3_column_bytes(st, i)) + ">";
          break;
        default:
          row += reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      }
    }
    rows.push_back(row);
  }
  sqlite3_finalize(st);
  return rows;
}

// No row and a Null both give nullopt. A count(*) over nothing is still a row and gives "0".
std::optional<std::string> AdoTest::Scalar(const std::string& sql) const {
  std::vector<std::string> rows = Rows(sql);
  if (rows.empty() || rows[0] == "<null>") return std::nullopt;
  return rows[0];
}

std::vector<std::uint8_t> AdoTest::BlobOf(const std::string& sql) const {
  Db d(DataDir() / "Erp.db");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(d.db, sql.c_str(), -1, &st, nullptr);
  std::vector<std::uint8_t> out;
  if (st && sqlite3_step(st) == SQLITE_ROW) {
    // The pointer is good only until the finalize, so the bytes are copied out here.
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
    out.assign(p, p + sqlite3_column_bytes(st, 0));
  }
  sqlite3_finalize(st);
  return out;
}

std::vector<std::string> AdoTest::Listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ado::test
