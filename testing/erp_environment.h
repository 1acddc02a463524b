// A complete, private ERP installation per test: registry file, event-log file, the built
// servers registered and installed in the catalog, and a fresh ERP database with the current
// identity as a user holding both QC rights in language "S".
//
// The database is an SQLite file by default. With ORLINDE_TEST_BACKEND=postgresql it is a
// new database of its own on the PostgreSQL test cluster (ORLINDE_PG_HOST, ORLINDE_PG_PORT,
// ORLINDE_PG_USER, ORLINDE_PG_PASSWORD_FILE, as scripts/pg.sh exports them), dropped again
// afterwards; SQLOLEDB.1 then maps to the provider postgresql. A test binary asked for
// PostgreSQL without a cluster skips all its tests, saying why. The SQL helpers below run on
// either backend, so that one test runs unchanged on both.
//
//   class MyTest : public orlinde::test::ErpFixture {};   // tests/support/erp_fixture.h
//   TEST_F(MyTest, Lists) {
//     Exec("INSERT INTO FD_Article (ID, ArtCode, Name) VALUES (1, 'A1', 'Bolt')");
//     auto qc = CreateQcArtQc();
//     com::Bstr err;
//     ado::_Recordset* rs = nullptr;
//     ASSERT_EQ(qc->BillList(0, Db().get(), &err, &rs), com::S_OK);
//     ado::Recordset list(com::ComPtr<ado::_Recordset>::Attach(rs));
//   }
//
// ErpEnvironment does the work and needs no GoogleTest (benchmarks use it too); ErpFixture in
// tests/support/erp_fixture.h is the GoogleTest fixture around it. Set-up failures throw
// std::runtime_error (a test then fails in its constructor with the reason). The variables
// ORLINDE_REGISTRY and ORLINDE_EVENTLOG point at the environment's files while it lives and
// are restored afterwards, so only one environment may live at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/qc_artqc.h"
#include "platform/ado/ado.h"
#include "platform/com/bstr.h"
#include "platform/com/unknown.h"
#include "platform/complus/complus.h"
#include "testing/scratch.h"

namespace orlinde::test {

// A text cell of a fabricated recordset or a query result; nullopt is Null.
using Cell = std::optional<std::u16string>;
using Row = std::vector<Cell>;

class PgDatabase;
class RemoteHost;

enum class Backend { kSqlite, kPostgresql };
// What ORLINDE_TEST_BACKEND names: "sqlite" (also when unset or empty) or "postgresql";
// anything else throws std::runtime_error.
Backend BackendFromEnvironment();

// The six fields of an item recordset, in the order the component returns them.
inline const std::vector<std::u16string>& ItemFields() {
  static const std::vector<std::u16string> f{u"SortID", u"SortName",   u"Standard",
                                             u"QcABC",  u"Importance", u"Memo"};
  return f;
}

class ErpEnvironment {
 public:
  // The database name callers pass as vstrDB on SQLite. On PostgreSQL it is also the
  // server's database name, so there every environment has a name of its own: use DbName().
  static constexpr std::u16string_view kDbName = u"QcErp";

  explicit ErpEnvironment(Backend backend = BackendFromEnvironment());
  ~ErpEnvironment();
  ErpEnvironment(const ErpEnvironment&) = delete;
  ErpEnvironment& operator=(const ErpEnvironment&) = delete;

  Backend backend() const { return backend_; }
  bool OnPostgresql() const { return backend_ == Backend::kPostgresql; }
  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path DatabasePath() const;  // SQLite: <dir>/data/QcErp.db
  std::filesystem::path RegistryFile() const { return dir_ / "registry.reg"; }
  std::filesystem::path EventLogFile() const { return dir_ / "eventlog.jsonl"; }
  // The database name callers pass as vstrDB (and the registry key's name).
  const std::u16string& DbName() const { return dbName_; }
  com::Bstr Db() const { return com::Bstr(dbName_); }
  // The name the session component knows the current caller by.
  std::u16string UserName() const { return user_; }
  // The connection string the component builds for kDbName, for ADO clients in tests.
  std::u16string ConnectionString() const;

  // ---- Database, through a connection of its own (throw std::runtime_error) ------------
  // Plain SQL both backends understand alike; the helpers after Dump() cover the rest.
  // Runs one or more statements (UTF-8 text).
  void Exec(std::string_view sql) const;
  // Runs one statement with text parameters bound to ?1, ?2, ... (nullopt binds Null). On
  // PostgreSQL they are sent untyped, and the server takes the type the statement needs.
  void Exec(std::string_view sql, const std::vector<Cell>& params) const;
  // The first column of the first row as text; nullopt for Null or when there is no row.
  std::optional<std::string> Scalar(std::string_view sql) const;
  // Every row, each column as text (UTF-16; Null as nullopt; a blob as its bytes' count).
  std::vector<Row> Query(std::string_view sql) const;
  // The blob in the first column of the first row; nullopt for Null or no row.
  std::optional<std::vector<std::uint8_t>> Blob(std::string_view sql) const;
  // The whole content of the database as text, table by table (SQLite: in rowid order;
  // PostgreSQL: in the order of all columns), to prove that a call left everything exactly
  // as it was.
  std::string Dump() const;
  // SQL for the upper-case hex digits of a blob expression, empty text for Null: hex(x) on
  // SQLite.
  std::string HexOf(std::string_view expr) const;
  // SQL for a blob constant: x'0102' on SQLite.
  std::string BlobLiteral(const std::vector<std::uint8_t>& bytes) const;
  // A trigger `name` that refuses every row inserted into `table` (only those for which
  // `when` holds, an expression over NEW, when given) with `message`; DropTrigger removes it.
  void AddRefusingTrigger(std::string_view name, std::string_view table, std::string_view when,
                          std::string_view message) const;
  void DropTrigger(std::string_view name, std::string_view table) const;

  // ---- Session data of the current user ----------------------------------------------
  void SetUserLang(const Cell& lang) const;
  // Replaces the user's granted rights (e.g. {"QC1301"} for read only, {} for none).
  void SetUserRights(const std::vector<std::string>& codes) const;
  // Removes the user, so that the session component cannot answer for the caller.
  void RemoveUser() const;

  // ---- Event log ----------------------------------------------------------------------
  // All entries so far, one JSON object per entry.
  std::vector<nlohmann::json> EventLogEntries() const;
  // The messages (UTF-8) of the entries written after the first `skip` ones.
  std::vector<std::string> EventLogMessages(std::size_t skip = 0) const;

  // ---- Objects ------------------------------------------------------------------------
  // A client-side fabricated recordset with text fields (adVarWChar) and the given rows,
  // positioned on its first record. Cells beyond a row's length are Null.
  static ado::Recordset MakeRecordset(const std::vector<std::u16string>& fields,
                                      const std::vector<Row>& rows);
  // An item recordset with the six item fields.
  static ado::Recordset MakeItems(const std::vector<Row>& rows) {
    return MakeRecordset(ItemFields(), rows);
  }
  // Reconfigures an installed class's transaction attribute in the catalog, as an
  // administrator would (objects created afterwards get it).
  void SetTransactionAttribute(std::u16string_view progId, complus::TxAttribute a) const;
  // The host the class is served from (ORLINDE_TEST_REMOTE), or null.
  RemoteHost* Remote() const { return remote_.get(); }
  // Orlinde.QC_ArtQc created by ProgID through the catalog (a COM+ client's view); with
  // ORLINDE_TEST_REMOTE, a proxy to it on this environment's host.
  com::ComPtr<_QC_ArtQc> CreateQcArtQc() const;

  // The library paths this build made, empty when the target was not built.
  static std::string OrlindeLibrary();
  static std::string FelvaroLibrary();
  static std::string IstrimonLibrary();
  static std::string SchemaFile();  // the SQLite one
  static std::string PostgresqlSchemaFile();

 private:
  void Cleanup();
  void SetEnv(const char* name, const std::string& value);
  void RegisterServers();
  void CreateDatabase();
  void CreateSqliteDatabase();
  // The connection settings the registry gets for the database.
  std::u16string Server() const;
  std::u16string Login() const;
  std::u16string Password() const;

  Backend backend_;
  std::filesystem::path dir_;
  std::u16string dbName_;
  std::u16string user_;
  std::unique_ptr<PgDatabase> pg_;
  std::unique_ptr<RemoteHost> remote_;  // ORLINDE_TEST_REMOTE: the class lives on a host
  std::optional<TempDir> scratch_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Field value of the current record as text; nullopt for Null.
Cell FieldText(const ado::Recordset& rs, std::u16string_view name);
// Every record of a recordset from its first, each field in the given order as text.
std::vector<Row> ReadAll(ado::Recordset& rs, const std::vector<std::u16string>& fields);

}  // namespace orlinde::test
