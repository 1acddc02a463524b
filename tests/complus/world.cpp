/*
 * Backs the runtime tests with one process-wide World and small helpers around SQLite, the
 * registry and the probe's interface. EnsureWorld builds the World on first use; its constructor
 * points the registry at a temporary directory, maps the provider, registers the server and then
 * installs the classes, in that order. MakeDatabase puts its files in the same directory, and
 * Database reads them back through SQLite handles of its own. Errors while setting up are thrown
 * as runtime_error, with the runtime's own error description where there is one.
 */
#include "tests/complus/world.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/utf.h"
#include "platform/complus/complus.h"
#include "platform/registry/registry.h"
#include "testing/scratch.h"

namespace probe::test {
namespace {

using Db = orlinde::test::SqliteHandle;

Db Open(const std::filesystem::path& file, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  // Wrapped before the result is tested, because SQLite usually hands back a handle even when
  // opening fails, and that handle must be closed too.
  Db db(raw);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot open " + file.string());
  return db;
}

void Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "unknown error";
    sqlite3_free(message);
    throw std::runtime_error(text);
  }
}

void Check(com::HRESULT h, const std::string& what) {
  if (com::FAILED(h)) {
    throw std::runtime_error(what + " failed: " + com::Utf16ToUtf8(TakeErrorDescription()));
  }
}

class World {
 public:
  World() {
    // Has to come before the first registry call below; the final 1 replaces a value inherited
    // from the environment.
    setenv("ORLINDE_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
    if (reg::SetString(reg::HKEY_LOCAL_MACHINE, u"Software\\Orlinde\\Providers", u"SQLOLEDB.1",
                       u"sqlite") != reg::ERROR_SUCCESS) {
      throw std::runtime_error("cannot write the provider mapping");
    }
    Check(com::RegisterServerLibrary(PROBE_SERVER_PATH, false), "registering the probe server");
    for (const char16_t* progId :
         {kRequired, kRequiresNew, kSupported, kNotSupported, kNoAttribute, kNoInterceptor}) {
      Check(complus::InstallClass(progId, u"Probes"), "installing " + com::Utf16ToUtf8(progId));
    }
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  // The initializer runs before the constructor's body, so the directory exists when the registry
  // path is built from it.
  orlinde::test::TempDir dir_{"orlinde-complus"};
};

World& TheWorld() {
  // If the constructor throws, the static stays uninitialised and the next call tries again from
  // the start.
  static World world;
  return world;
}

}  // namespace

void EnsureWorld() {
  (void)TheWorld();
}

Database MakeDatabase() {
  static std::atomic<int> next{0};
  const std::string name = "db" + std::to_string(++next);
  Database d;
  d.file = TheWorld().dir() / (name + ".db");
  Db db = Open(d.file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  Exec(db.get(), "CREATE TABLE t (v INTEGER NOT NULL)");
  // The directory goes in as Data Source and the bare name as Initial Catalog, so "db1" here
  // stands for db1.db on disk.
  d.connection = u"Provider=SQLOLEDB.1;Data Source=" + com::Utf8ToUtf16(TheWorld().dir().string()) +
                 u";Initial Catalog=" + com::Utf8ToUtf16(name);
  return d;
}

std::vector<long> Database::Rows() const {
  Db db = Open(file, SQLITE_OPEN_READONLY);
  sqlite3_busy_timeout(db.get(), 10000);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT v FROM t ORDER BY v", -1, &raw, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db.get()));
  }
  // Declared after db, so the statement is finalized before its connection closes, also when an
  // exception is thrown.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, &sqlite3_finalize);
  std::vector<long> rows;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    rows.push_back(static_cast<long>(sqlite3_column_int64(stmt.get(), 0)));
  }
  // The loop also ends on an error; without this test a partial read would pass for the whole
  // table.
  if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db.get()));
  return rows;
}

bool Database::WriteLockFree() const {
  Db db = Open(file, SQLITE_OPEN_READWRITE);
  sqlite3_busy_timeout(db.get(), 0);
  // IMMEDIATE asks for the write lock at once, where a plain BEGIN would wait for the first write.
  // With the timeout at 0, a lock held elsewhere gives false without waiting.
  if (sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return false;
  }
  sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  return true;
}

com::ComPtr<ITxProbe> Create(std::u16string_view progId) {
  return com::CreateInstance<ITxProbe>(progId);
}

com::CLSID ClsidOf(std::u16string_view progId) {
  com::CLSID clsid{};
  // A view need not end in a NUL, which c_str() of the copy supplies.
  const std::u16string p(progId);
  com::check(com::CLSIDFromProgID(p.c_str(), &clsid));
  return clsid;
}

std::u16string CatalogKey(std::u16string_view progId) {
  return u"Software\\Orlinde\\Catalog\\Classes\\" + com::FormatGuidW(ClsidOf(progId));
}

AttributeOverride::AttributeOverride(std::u16string_view progId, std::u16string_view value)
    : key_(CatalogKey(progId)) {
  // The old value is read before it is overwritten, since the destructor writes saved_ back.
  EXPECT_EQ(reg::GetString(reg::HKEY_LOCAL_MACHINE, key_, u"Transaction", &saved_),
            reg::ERROR_SUCCESS);
  EXPECT_EQ(reg::SetString(reg::HKEY_LOCAL_MACHINE, key_, u"Transaction", value),
            reg::ERROR_SUCCESS);
}

AttributeOverride::~AttributeOverride() {
  reg::SetString(reg::HKEY_LOCAL_MACHINE, key_, u"Transaction", saved_);
}

std::u16string TakeErrorDescription() {
  com::ErrorRecord r;
  if (com::GetErrorInfo(&r) != com::S_OK) return {};
  return r.description;
}

Seen ProbeOf(ITxProbe* p, std::u16string_view votes) {
  Seen s;
  LONG inTx = 0;
  LONG hasContext = 0;
  com::Bstr caller;
  com::Bstr v(votes);
  com::check(p->Probe(v.get(), &s.instance, &inTx, &hasContext, caller.out()));
  s.inTransaction = inTx != 0;
  s.hasContext = hasContext != 0;
  s.caller = caller.str();
  return s;
}

}  // namespace probe::test
