/*
 * Sets up a throwaway ERP installation and gives its users one set of helpers to prepare and
 * inspect the data on SQLite or PostgreSQL. The constructor works in a fixed order: scratch
 * directory, environment variables, registry file, PostgreSQL database if chosen, server
 * registration, seed data, and last the optional remote host. The SQL helpers hand over to pg_
 * when it is set and otherwise open a fresh SQLite connection per call. Server, Login and Password
 * feed both the registry settings and ConnectionString, which keeps the two in step. Failed checks
 * go through Fail, which throws.
 */
#include "testing/erp_environment.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "platform/ado/connection_string.h"
#include "platform/com/activation.h"
#include "platform/com/error.h"
#include "platform/com/typeinfo.h"
#include "platform/com/utf.h"
#include "platform/com/variant.h"
#include "platform/complus/complus.h"
#include "platform/registry/registry.h"
#include "testing/pg_database.h"
#include "testing/remote_host.h"

namespace orlinde::test {
namespace {

constexpr std::u16string_view kProvidersKey = u"Software\\Orlinde\\Providers";
constexpr std::u16string_view kSettingsRoot = u"SoftWare\\Tobrenvik\\Vantrel\\";
// Login and password for SQLite runs; on PostgreSQL the cluster's own credentials take their
// place.
constexpr std::u16string_view kLogin = u"qc_app";
constexpr std::u16string_view kPassword = u"qc-secret";

// Being noreturn lets BackendFromEnvironment end on a call to it without a return value.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what);
}

// Throws on failure codes alone, so a success code other than S_OK passes. The pending COM error
// text, if there is one, is added to the message.
void CheckHr(com::HRESULT h, const std::string& what) {
  if (com::FAILED(h)) {
    std::ostringstream s;
    s << what << " failed: 0x" << std::hex << static_cast<std::uint32_t>(h);
    com::ErrorRecord rec;
    if (com::GetErrorInfo(&rec) == com::S_OK) s << " (" << Utf8(rec.description) << ")";
    Fail(s.str());
  }
}

void CheckReg(reg::LSTATUS st, const std::string& what) {
  if (st != reg::ERROR_SUCCESS) Fail(what + " failed with registry code " + std::to_string(st));
}

using DbPtr = SqliteHandle;
using StmtPtr = SqliteStatement;

// Without create, a missing file is an error instead of a new, empty database, so a wrong path
// shows up at once.
DbPtr OpenDb(const std::filesystem::path& path, bool create) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Wrapped before rc is tested, because SQLite can return a handle even when opening fails; that
  // handle supplies the error text and still has to be closed.
  DbPtr db(raw);
  if (rc != SQLITE_OK) {
    Fail("cannot open " + path.string() + ": " + (raw ? sqlite3_errmsg(raw) : "out of memory"));
  }
  // Waits up to 10 seconds for a lock held by another connection, such as one of the component
  // under test, instead of failing at once as busy.
  sqlite3_busy_timeout(raw, 10000);
  return db;
}

// Runs several statements in order and stops at the first that fails. The copy is needed because
// sqlite3_exec wants NUL-terminated text, which a string_view does not promise.
void ExecScript(sqlite3* db, std::string_view sql) {
  char* msg = nullptr;
  std::string text(sql);
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    // The message belongs to SQLite's allocator, so it is copied and freed before Fail throws.
    std::string m = msg ? msg : "unknown error";
    sqlite3_free(msg);
    Fail("SQL failed: " + m + " in: " + text);
  }
}

// Compiles the first statement of the text. The length is passed explicitly, so the view needs no
// terminating NUL.
StmtPtr Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    Fail(std::string("SQL failed: ") + sqlite3_errmsg(db) + " in: " + std::string(sql));
  }
  return StmtPtr(raw);
}

void BindText(sqlite3_stmt* st, int index, const Cell& value) {
  if (!value) {
    sqlite3_bind_null(st, index);
    return;
  }
  std::string u8 = com::Utf16ToUtf8(*value);
  // SQLITE_TRANSIENT makes SQLite take its own copy; u8 is gone when this function returns, before
  // the statement is stepped.
  sqlite3_bind_text(st, index, u8.data(), static_cast<int>(u8.size()), SQLITE_TRANSIENT);
}

// Steps a statement that returns no rows, or whose rows are of no interest.
void RunToEnd(sqlite3* db, sqlite3_stmt* st) {
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) Fail(std::string("SQL failed: ") + sqlite3_errmsg(db));
}

// An unreadable file gives the same empty text as an empty one. The schema loaders treat that as
// an error, while EventLogEntries takes it as a log without entries.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes an SQL string literal by doubling single quotes: can't becomes 'can''t'.
std::string SqlText(std::string_view text) {
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("''") : std::string(1, ch);
  return out + "'";
}

// Two digits per byte, high half first: 0x0A gives "0A" and 0x3F gives "3F".
std::string HexDigits(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace

// The comparison is case-sensitive, so "SQLite" is refused.
Backend BackendFromEnvironment() {
  const char* v = std::getenv("ORLINDE_TEST_BACKEND");
  const std::string name = v ? v : "";
  if (name.empty() || name == "sqlite") return Backend::kSqlite;
  if (name == "postgresql") return Backend::kPostgresql;
  Fail("ORLINDE_TEST_BACKEND is \"" + name + "\"; expected sqlite or postgresql");
}

// The path is fixed at build time by a macro. RegisterServers skips an empty path, so an
// environment can start without this server.
std::string ErpEnvironment::OrlindeLibrary() {
#ifdef ORLINDE_LIB_ORLINDE
  return ORLINDE_LIB_ORLINDE;
#else
  return {};
#endif
}
std::string ErpEnvironment::FelvaroLibrary() {
#ifdef ORLINDE_LIB_FELVARO
  return ORLINDE_LIB_FELVARO;
#else
  return {};
#endif
}
std::string ErpEnvironment::IstrimonLibrary() {
#ifdef ORLINDE_LIB_ISTRIMON
  return ORLINDE_LIB_ISTRIMON;
#else
  return {};
#endif
}
std::string ErpEnvironment::SchemaFile() {
  return ORLINDE_SQLITE_SCHEMA;
}
std::string ErpEnvironment::PostgresqlSchemaFile() {
  return ORLINDE_POSTGRESQL_SCHEMA;
}

ErpEnvironment::ErpEnvironment(Backend backend) : backend_(backend), dbName_(kDbName) {
  scratch_.emplace("orlinde-erp");
  dir_ = scratch_->path();
  try {
    std::filesystem::create_directory(dir_ / "data");
    // Both variables have to be set before RegisterServers writes to the registry, so that its
    // entries go to this environment's file.
    SetEnv("ORLINDE_REGISTRY", RegistryFile().string());
    SetEnv("ORLINDE_EVENTLOG", EventLogFile().string());
    // The registry holds a password: create it private before anything is written to it.
    int fd = ::open(RegistryFile().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) Fail("cannot create " + RegistryFile().string());
    // sizeof counts the array's terminating NUL, so 1 is subtracted to keep it out of the file. A
    // short write counts as a failure, and the descriptor is closed before that is reported.
    static constexpr char kHeader[] = "Windows Registry Editor Version 5.00\n\n";
    bool written = ::write(fd, kHeader, sizeof kHeader - 1) == sizeof kHeader - 1;
    ::close(fd);
    if (!written) Fail("cannot write " + RegistryFile().string());
    // Needed before CreateDatabase, which stores this name in SM_User; the session helpers later
    // find the user's rows by it.
    user_ = complus::ProcessAccountName();
    // Must come before RegisterServers: the settings key contains dbName_, and Server, Login and
    // Password read from pg_ on this backend.
    if (OnPostgresql()) {
      std::optional<PgCluster> cluster = PgClusterFromEnvironment();
      if (!cluster) Fail("no PostgreSQL test cluster (see scripts/pg.sh)");
      std::string schema = ReadFile(PostgresqlSchemaFile());
      if (schema.empty()) Fail("cannot read the schema " + PostgresqlSchemaFile());
      pg_ = std::make_unique<PgDatabase>(std::move(*cluster), schema);
      dbName_ = Utf16(pg_->name());
    }
    RegisterServers();
    CreateDatabase();
    // Comes last because the host receives this environment, which by now has its registry,
    // servers and data in place.
    if (auto transport = RemoteHost::FromEnvironment()) {
      remote_ = std::make_unique<RemoteHost>(*this, *transport);
    }
  } catch (...) {
    // A constructor that throws gets no destructor call, so the ordered teardown has to be started
    // here.
    Cleanup();
    throw;
  }
}

ErpEnvironment::~ErpEnvironment() {
  Cleanup();
}

// The order matters: the remote host goes while the database and files still exist, and the
// scratch directory goes after the variables that point into it are restored. Parts that were
// never created are skipped, so this also works after a half-finished construction.
void ErpEnvironment::Cleanup() {
  remote_.reset();
  while (!env_.empty()) env_.pop_back();  // the last one set is given back first
  pg_.reset();
  scratch_.reset();
  dir_.clear();
}

void ErpEnvironment::SetEnv(const char* name, const std::string& value) {
  env_.push_back(std::make_unique<ScopedEnv>(name, value));
}

void ErpEnvironment::RegisterServers() {
  for (const std::string& path : {OrlindeLibrary(), FelvaroLibrary(), IstrimonLibrary()}) {
    if (path.empty()) continue;
    CheckHr(com::RegisterServerLibrary(path, false), "registering " + path);
    const com::TypeLibDesc* lib = nullptr;
    CheckHr(com::GetServerTypeLib(path, &lib), "reading the type library of " + path);
    // Installs the classes the library itself describes, under the library's name. A type library
    // like Felvaro, with the single class Felvaro.SM_User, leads to one InstallClass call.
    for (const com::CoClassDesc* cls : lib->classes) {
      CheckHr(complus::InstallClass(cls->progId, lib->name),
              "installing " + Utf8(cls->progId) + " in the catalog");
    }
  }
  // ConnectionString names SQLOLEDB.1 on both backends; this mapping is what directs that name to
  // the chosen one.
  CheckReg(reg::SetString(reg::HKEY_LOCAL_MACHINE, kProvidersKey, u"SQLOLEDB.1",
                          OnPostgresql() ? u"postgresql" : u"sqlite"),
           "mapping the provider");
  // The settings are stored per database name, so on SQLite the key ends in Vantrel\QcErp.
  std::u16string key = std::u16string(kSettingsRoot) + dbName_;
  CheckReg(reg::SetString(reg::HKEY_LOCAL_MACHINE, key, u"Server", Server()),
           "writing the connection settings");
  CheckReg(reg::SetString(reg::HKEY_LOCAL_MACHINE, key, u"UserID", Login()),
           "writing the connection settings");
  CheckReg(reg::SetString(reg::HKEY_LOCAL_MACHINE, key, u"PWD", Password()),
           "writing the connection settings");
}

// PostgreSQL gets host and port joined by a comma, as in "localhost,5432". SQLite gets the data
// directory, not the file; DatabasePath puts the file there under the database name plus ".db".
std::u16string ErpEnvironment::Server() const {
  if (OnPostgresql()) return Utf16(pg_->cluster().host + "," + pg_->cluster().port);
  return Utf16((dir_ / "data").string());
}
std::u16string ErpEnvironment::Login() const {
  return OnPostgresql() ? Utf16(pg_->cluster().user) : std::u16string(kLogin);
}
std::u16string ErpEnvironment::Password() const {
  return OnPostgresql() ? Utf16(pg_->cluster().password) : std::u16string(kPassword);
}

// On PostgreSQL the schema was already handed to PgDatabase in the constructor, so only SQLite
// needs it loaded here. The seed rows then go through the shared helpers on either backend.
void ErpEnvironment::CreateDatabase() {
  if (!OnPostgresql()) CreateSqliteDatabase();
  Exec("INSERT INTO SM_User (UserName, Lang) VALUES (?1, 'S')", {user_});
  SetUserRights({"QC1301", "QC1302"});
}

void ErpEnvironment::CreateSqliteDatabase() {
  std::string schema = ReadFile(SchemaFile());
  if (schema.empty()) Fail("cannot read the schema " + SchemaFile());
  DbPtr db = OpenDb(DatabasePath(), true);
  // Write-ahead logging is recorded in the file, so later connections use it too. It lets a reader
  // and a writer on separate connections work without blocking each other.
  ExecScript(db.get(), "PRAGMA journal_mode=WAL;");
  ExecScript(db.get(), schema);
}

std::filesystem::path ErpEnvironment::DatabasePath() const {
  return dir_ / "data" / (Utf8(kDbName) + ".db");
}

std::u16string ErpEnvironment::ConnectionString() const {
  return u"Provider=SQLOLEDB.1;Password=" + ado::QuoteConnectionValue(Password()) +
         u";Persist Security Info=False;  User ID=" + ado::QuoteConnectionValue(Login()) +
         u";Initial Catalog=" + dbName_ + u" ;Data Source=" + ado::QuoteConnectionValue(Server());
}

// On SQLite the connection closes on return, so a transaction left open by the script is rolled
// back and cannot continue in the next call.
void ErpEnvironment::Exec(std::string_view sql) const {
  if (pg_) return pg_->Exec(sql);
  DbPtr db = OpenDb(DatabasePath(), false);
  ExecScript(db.get(), sql);
}

void ErpEnvironment::Exec(std::string_view sql, const std::vector<Cell>& params) const {
  if (pg_) return pg_->Exec(sql, params);
  DbPtr db = OpenDb(DatabasePath(), false);
  // Declared after db so that it is destroyed first; a statement must not outlive its connection.
  StmtPtr st = Prepare(db.get(), sql);
  // SQLite numbers parameters from 1, so params[0] fills ?1 and params[1] fills ?2.
  for (std::size_t i = 0; i < params.size(); ++i) {
    BindText(st.get(), static_cast<int>(i + 1), params[i]);
  }
  RunToEnd(db.get(), st.get());
}

std::vector<Row> ErpEnvironment::Query(std::string_view sql) const {
  if (pg_) return pg_->Query(sql);
  DbPtr db = OpenDb(DatabasePath(), false);
  StmtPtr st = Prepare(db.get(), sql);
  std::vector<Row> rows;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    Row row;
    for (int c = 0; c < sqlite3_column_count(st.get()); ++c) {
      // The stored type is read before the text, since asking for text may convert the value and
      // make its type unreliable.
      switch (sqlite3_column_type(st.get(), c)) {
        case SQLITE_NULL:
          row.emplace_back(std::nullopt);
          break;
        case SQLITE_BLOB:
          row.emplace_back(Utf16(std::to_string(sqlite3_column_bytes(st.get(), c))));
          break;
        default: {
          // Text is fetched before its length, so the count is that of the UTF-8 form: the integer
          // 42 becomes "42" with 2 bytes. Using the count also keeps embedded NULs.
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), c));
          row.emplace_back(Utf16(std::string(text, sqlite3_column_bytes(st.get(), c))));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  // Tells the end of the rows from an error; without it a query that failed midway would look like
  // a shorter result.
  if (rc != SQLITE_DONE) Fail(std::string("SQL failed: ") + sqlite3_errmsg(db.get()));
  return rows;
}

// Fetches the whole result through Query and keeps one cell. On SQLite a blob therefore comes back
// as its byte count, not its content; Blob and HexOf give the content.
std::optional<std::string> ErpEnvironment::Scalar(std::string_view sql) const {
  std::vector<Row> rows = Query(sql);
  if (rows.empty() || rows[0].empty() || !rows[0][0]) return std::nullopt;
  return Utf8(*rows[0][0]);
}

std::optional<std::vector<std::uint8_t>> ErpEnvironment::Blob(std::string_view sql) const {
  if (pg_) return pg_->Blob(sql);
  DbPtr db = OpenDb(DatabasePath(), false);
  StmtPtr st = Prepare(db.get(), sql);
  int rc = sqlite3_step(st.get());
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) Fail(std::string("SQL failed: ") + sqlite3_errmsg(db.get()));
  // The type has to decide, because SQLite returns a null pointer for a zero-length blob as well.
  // Such a blob yields an empty vector, not nullopt.
  if (sqlite3_column_type(st.get(), 0) == SQLITE_NULL) return std::nullopt;
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.get(), 0));
  int n = sqlite3_column_bytes(st.get(), 0);
  return std::vector<std::uint8_t>(data, data + n);
}

std::string ErpEnvironment::Dump() const {
  if (pg_) return pg_->Dump();
  DbPtr db = OpenDb(DatabasePath(), false);
  StmtPtr tables =
      Prepare(db.get(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  std::ostringstream out;
  while (sqlite3_step(tables.get()) == SQLITE_ROW) {
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(tables.get(), 0));
    out << "[" << name << "]\n";
    // Sorting by rowid makes two dumps comparable. It also means each table needs a rowid: one
    // declared WITHOUT ROWID makes Prepare throw.
    StmtPtr rows = Prepare(db.get(), "SELECT * FROM \"" + name + "\" ORDER BY rowid");
    while (sqlite3_step(rows.get()) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(rows.get()); ++c) {
        // Values are quoted and Null is not, so the text <null> stays distinct from a real Null. A
        // row of 1, Null and A1 prints as '1'|<null>|'A1'.
        out << (c ? "|" : "");
        switch (sqlite3_column_type(rows.get(), c)) {
          case SQLITE_NULL:
            out << "<null>";
            break;
          case SQLITE_BLOB: {
            // Length and an FNV-1a digest are enough to see any change.
            const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(rows.get(), c));
            int n = sqlite3_column_bytes(rows.get(), c);
            std::uint64_t h = 1469598103934665603ull;
            for (int i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
            // std::hex stays in force on the stream, so std::dec is needed to keep later blob
            // lengths decimal.
            out << "<blob " << n << " " << std::hex << h << std::dec << ">";
            break;
          }
          default:
            out << "'" << reinterpret_cast<const char*>(sqlite3_column_text(rows.get(), c)) << "'";
        }
      }
      out << "\n";
    }
  }
  return out.str();
}

// PostgreSQL's encode gives lower-case digits, and Null for Null, whereas SQLite's hex gives
// upper-case digits and empty text. upper and coalesce bring the first in line with the second.
std::string ErpEnvironment::HexOf(std::string_view expr) const {
  if (OnPostgresql()) return "coalesce(upper(encode(" + std::string(expr) + ", 'hex')), '')";
  return "hex(" + std::string(expr) + ")";
}

// The bytes 01 AB become '\x01AB'::bytea on PostgreSQL and x'01AB' on SQLite. An empty vector
// gives a valid zero-length constant on both.
std::string ErpEnvironment::BlobLiteral(const std::vector<std::uint8_t>& bytes) const {
  if (OnPostgresql()) return "'\\x" + HexDigits(bytes) + "'::bytea";
  return "x'" + HexDigits(bytes) + "'";
}

// Only the message is escaped; name, table and when enter the SQL as written, so they must be
// valid identifiers and a valid expression.
void ErpEnvironment::AddRefusingTrigger(std::string_view name, std::string_view table,
                                        std::string_view when, std::string_view message) const {
  const std::string n(name), t(table), w(when);
  if (OnPostgresql()) {
    // A PostgreSQL trigger needs a function to call, so one named after the trigger with "_refuse"
    // is created along with it. The message is an argument to the format '%', so percent signs
    // inside it are not read as placeholders.
    Exec("CREATE FUNCTION " + n + "_refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN " +
         "RAISE EXCEPTION '%', " + SqlText(message) + "; END$$;" + "CREATE TRIGGER " + n +
         " BEFORE INSERT ON " + t + " FOR EACH ROW " + (w.empty() ? "" : "WHEN (" + w + ") ") +
         "EXECUTE FUNCTION " + n + "_refuse()");
  } else {
    // ABORT undoes the refused statement but leaves the surrounding SQLite transaction open; on
    // PostgreSQL the exception makes the transaction unusable until a rollback.
    Exec("CREATE TRIGGER " + n + " BEFORE INSERT ON " + t + (w.empty() ? "" : " WHEN " + w) +
         " BEGIN SELECT RAISE(ABORT, " + SqlText(message) + "); END");
  }
}

void ErpEnvironment::DropTrigger(std::string_view name, std::string_view table) const {
  const std::string n(name), t(table);
  if (OnPostgresql()) {
    // The trigger goes first because PostgreSQL will not drop a function that a trigger still
    // uses. Trigger names belong to a table there, whereas SQLite finds them by name alone, so
    // table is unused in the other branch.
    Exec("DROP TRIGGER " + n + " ON " + t + "; DROP FUNCTION " + n + "_refuse()");
  } else {
    Exec("DROP TRIGGER " + n);
  }
}

// nullopt stores Null. After RemoveUser the update matches no row and changes nothing, without an
// error.
void ErpEnvironment::SetUserLang(const Cell& lang) const {
  Exec("UPDATE SM_User SET Lang = ?1 WHERE UserName = ?2", {lang, user_});
}

// The old rights are deleted first, so an empty list leaves the user with none.
void ErpEnvironment::SetUserRights(const std::vector<std::string>& codes) const {
  Exec("DELETE FROM SM_UserRight WHERE UserName = ?1", {user_});
  for (const std::string& code : codes) {
    Exec("INSERT INTO SM_UserRight (UserName, RightCode) VALUES (?1, ?2)", {user_, Utf16(code)});
  }
}

// Rights are removed before the user, so no right is left pointing to a missing user in between.
void ErpEnvironment::RemoveUser() const {
  Exec("DELETE FROM SM_UserRight WHERE UserName = ?1", {user_});
  Exec("DELETE FROM SM_User WHERE UserName = ?1", {user_});
}

std::vector<nlohmann::json> ErpEnvironment::EventLogEntries() const {
  std::vector<nlohmann::json> entries;
  std::istringstream in(ReadFile(EventLogFile()));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // The last argument turns parse exceptions off, so a bad line is reported through Fail
    // together with its text.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) Fail("malformed event-log line: " + line);
    entries.push_back(std::move(j));
  }
  return entries;
}

// With three entries and skip 2, just the third message is returned; a skip at or past the end
// gives an empty list. An entry without "message" contributes empty text, which keeps positions in
// step with EventLogEntries.
std::vector<std::string> ErpEnvironment::EventLogMessages(std::size_t skip) const {
  std::vector<std::string> messages;
  std::vector<nlohmann::json> entries = EventLogEntries();
  for (std::size_t i = skip; i < entries.size(); ++i) {
    messages.push_back(entries[i].value("message", std::string()));
  }
  return messages;
}

ado::Recordset ErpEnvironment::MakeRecordset(const std::vector<std::u16string>& fields,
                                             const std::vector<Row>& rows) {
  ado::Recordset rs = ado::Recordset::Create();
  // Cursor location and fields have to be set while the recordset is closed; ADO does not accept
  // new fields once it is open.
  rs.SetCursorLocation(ado::adUseClient);
  for (const std::u16string& name : fields) {
    rs.AppendField(name, ado::adVarWChar, 4000, ado::adFldIsNullable | ado::adFldMayBeNull);
  }
  rs.OpenFabricated();
  for (const Row& row : rows) {
    rs.AddNew();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // With six fields and a row of two cells, the last four become Null. Cells beyond the field
      // list are ignored.
      Cell cell = i < row.size() ? row[i] : std::nullopt;
      rs.Fields(fields[i]).SetValue(cell ? com::Variant::Text(*cell) : com::Variant::Null());
    }
    rs.Update();
  }
  // Adding rows leaves the last one current, hence the move back. ADO reports an error for
  // MoveFirst on an empty recordset, so that case is left out.
  if (!rows.empty()) rs.MoveFirst();
  return rs;
}

void ErpEnvironment::SetTransactionAttribute(std::u16string_view progId,
                                             complus::TxAttribute a) const {
  com::CLSID clsid;
  // The catalog entry is keyed by class ID, so the ProgID has to be resolved first, and an
  // unregistered one throws here. The temporary string supplies the terminating NUL that a view
  // may lack.
  CheckHr(com::CLSIDFromProgID(std::u16string(progId).c_str(), &clsid),
          "looking up " + Utf8(progId));
  CheckReg(reg::SetString(reg::HKEY_LOCAL_MACHINE,
                          u"Software\\Orlinde\\Catalog\\Classes\\" + com::FormatGuidW(clsid),
                          u"Transaction", complus::ToString(a)),
           "configuring " + Utf8(progId));
}

com::ComPtr<_QC_ArtQc> ErpEnvironment::CreateQcArtQc() const {
  return com::CreateInstance<_QC_ArtQc>(u"Orlinde.QC_ArtQc");
}

Cell FieldText(const ado::Recordset& rs, std::u16string_view name) {
  com::Variant v = rs.Fields(name).Value();
  if (v.IsNull()) return std::nullopt;
  return v.ToText();
}

std::vector<Row> ReadAll(ado::Recordset& rs, const std::vector<std::u16string>& fields) {
  std::vector<Row> rows;
  // BOF and EOF together mean there are no records, where MoveFirst would fail. Otherwise reading
  // starts at the first record wherever the cursor stood, and the recordset is left at its end.
  if (!(rs.BOF() && rs.IsEOF())) rs.MoveFirst();
  while (!rs.IsEOF()) {
    Row row;
    for (const std::u16string& f : fields) row.push_back(FieldText(rs, f));
    rows.push_back(std::move(row));
    rs.MoveNext();
  }
  return rows;
}

}  // namespace orlinde::test
