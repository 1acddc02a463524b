/*
 * Sets up and checks an installation: the database, its registry settings, and the registered and
 * installed server classes. RunInit does it in one go. It makes its refusals first, then builds or
 * checks the database, then writes the settings, and sets up the servers last, so a later step
 * relies on the earlier ones being complete. For PostgreSQL it hands over to RunServerInit, which
 * works through PgSetup; for SQLite the file is built here. RegisterServers, InstallClasses and
 * UninstallClasses do single steps by hand, and MissingSetupStep names the first step still to be
 * done for a class.
 */
#include "tools/orlinde/setup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/com/activation.h"
#include "platform/com/typeinfo.h"
#include "platform/com/utf.h"
#include "platform/complus/complus.h"
#include "platform/registry/registry.h"
#include "tools/orlinde/com_text.h"
#include "tools/orlinde/embedded_sql.h"
#include "tools/orlinde/errors.h"
#include "tools/orlinde/pg_setup.h"

#ifndef ORLINDE_INSTALL_LIBDIR
// Used when the build defines no library directory; ServerDirectory looks for it beside the
// directory of the executable.
#define ORLINDE_INSTALL_LIBDIR "lib"
#endif

namespace orlinde::cli {
namespace {

namespace fs = std::filesystem;

// Ends in a backslash because the database name is appended directly; CheckKeySpelling cuts it off
// to open the parent key.
constexpr std::u16string_view kSettingsRoot = u"SoftWare\\Tobrenvik\\Vantrel\\";
constexpr std::u16string_view kProvidersKey = u"Software\\Orlinde\\Providers";
constexpr std::u16string_view kProviderName = u"SQLOLEDB.1";
constexpr std::u16string_view kEmbeddedBackend = u"sqlite";
constexpr std::u16string_view kServerBackend = u"postgresql";
// Each code becomes a row in SM_UserRight. The "user" lines printed by RunInit and RunServerInit
// spell the codes out, so a change here has to be made there too.
constexpr const char* kRights[] = {"QC1301", "QC1302"};

std::string Utf8(std::u16string_view s) {
  return com::Utf16ToUtf8(s);
}

void CheckRegistry(reg::LSTATUS st, const std::string& what) {
  if (st == reg::ERROR_SUCCESS) return;
  std::string why = "registry code " + std::to_string(st);
  // LastLoadError explains why the registry file could not be loaded, which the bare code does not
  // tell.
  if (std::string load = reg::LastLoadError(); !load.empty()) why += ": " + load;
  throw Failure(what + " in " + reg::RegistryPath() + " failed (" + why + ")");
}

void CheckHr(com::HRESULT hr, const std::string& what) {
  if (com::FAILED(hr)) throw Failure(what + ": " + DescribeFailure(hr));
}

std::u16string ProgIdPrefix(std::u16string_view progId) {
  // "Abc.Def" gives "Abc". Without a dot, find returns npos and the whole text is kept.
  return std::u16string(progId.substr(0, progId.find(u'.')));
}

fs::path Absolute(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) throw Failure(p.string() + ": " + ec.message());
  // The normalising works on the text alone: ".." is removed without following symbolic links, and
  // the path need not exist.
  return abs.lexically_normal();
}

// The registered library of a class, when it exists as a file.
std::optional<fs::path> RegisteredLibrary(std::u16string_view progId, com::CLSID* clsid) {
  // Fails for an unknown ProgID; below, a missing library entry or a file that is gone gives
  // nullopt as well, so a class whose library was deleted counts as not registered.
  if (com::FAILED(com::CLSIDFromProgID(std::u16string(progId).c_str(), clsid))) return std::nullopt;
  std::u16string path;
  std::u16string key = u"CLSID\\" + com::FormatGuidW(*clsid) + u"\\InprocServer32";
  if (reg::GetString(reg::HKEY_CLASSES_ROOT, key, u"", &path) != reg::ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(fs::path(Utf8(path)), ec)) return std::nullopt;
  return fs::path(Utf8(path));
}

// ---- SQLite, for creating the embedded database file ---------------------------------------

struct DbCloser {
  // With the _v2 form, a connection that still has open statements is closed once the last of them
  // is finalized.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

void Exec(sqlite3* db, std::string_view sql, const char* what) {
  char* message = nullptr;
  if (sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // The text is copied first, because SQLite allocated the message and it has to be released
    // with sqlite3_free before the throw.
    std::string m = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw Failure(std::string(what) + ": " + m);
  }
}

// Runs one statement that returns no rows; a row would count as an error, since only SQLITE_DONE
// is accepted. params[0] is bound to ?1, because SQLite numbers parameters from 1.
void ExecBound(sqlite3* db, const char* sql, const std::vector<std::string>& params) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    throw Failure(std::string("preparing the user rows: ") + sqlite3_errmsg(db));
  }
  Stmt st(raw);
  for (std::size_t i = 0; i < params.size(); ++i) {
    sqlite3_bind_text(st.get(), static_cast<int>(i + 1), params[i].c_str(),
                      static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
  }
  if (sqlite3_step(st.get()) != SQLITE_DONE) {
    throw Failure(std::string("writing the user rows: ") + sqlite3_errmsg(db));
  }
}

// Builds the whole database in `path` (a new file); nothing is left behind on failure.
void CreateDatabase(const fs::path& path, bool sample, const std::string& user) {
  // O_EXCL makes this fail if something already has the name, so an existing file is not
  // overwritten. Mode 0600 applies before the first byte is written. SQLite then opens the empty
  // file without the flag to create one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    throw Failure(path.string() + ": " + std::error_code(errno, std::generic_category()).message());
  ::close(fd);
  try {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // SQLite can return a handle even when opening fails, so it is owned before the result is
    // tested.
    Db db(raw);
    if (rc != SQLITE_OK) {
      throw Failure(path.string() + ": " + (raw ? sqlite3_errmsg(raw) : "cannot open"));
    }
    // This has to precede BEGIN, because SQLite cannot switch to WAL inside a transaction. The
    // mode is recorded in the file and stays for later connections.
    Exec(db.get(), "PRAGMA journal_mode=WAL", "switching to WAL");
    Exec(db.get(), "BEGIN", "beginning");
    Exec(db.get(), SchemaSql(), "creating the schema");
    if (sample) Exec(db.get(), SampleSql(), "loading the sample data");
    ExecBound(db.get(), "INSERT INTO SM_User (UserName, Lang) VALUES (?1, 'S')", {user});
    for (const char* right : kRights) {
      ExecBound(db.get(), "INSERT INTO SM_UserRight (UserName, RightCode) VALUES (?1, ?2)",
                {user, right});
    }
    Exec(db.get(), "COMMIT", "committing");
    // Closing the last connection moves the WAL's content into the main file and removes the log.
    // RunInit renames just the main file, so the close must happen before this function returns.
    db.reset();
  } catch (...) {
    // `db` belongs to the try block, so it is already closed when the handler removes the file and
    // its side files.
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      fs::remove(fs::path(path.string() + suffix), ec);
    }
    throw;
  }
}

std::string Joined(const std::vector<std::string>& names) {
  std::string all;
  for (const auto& n : names) all += (all.empty() ? "" : ", ") + n;
  return all;
}

// An existing embedded database must open and hold the component's tables.
void CheckExistingDatabase(const fs::path& path) {
  sqlite3* raw = nullptr;
  // Opened read-only, so a check neither creates nor changes a database.
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    throw Failure(path.string() + ": " + (raw ? sqlite3_errmsg(raw) : "cannot open"));
  }
  std::vector<std::string> missing;
  // SchemaTables returns lower-case names, while SQLite keeps the spelling of the DDL; hence
  // NOCASE in the query.
  for (const std::string& table : SchemaTables(SchemaSql())) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db.get(),
                           "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 "
                           "COLLATE NOCASE",
                           -1, &st, nullptr) != SQLITE_OK) {
      throw Failure(path.string() + ": " + sqlite3_errmsg(db.get()));
    }
    Stmt stmt(st);
    sqlite3_bind_text(st, 1, table.c_str(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
    rc = sqlite3_step(st);
    // The loop goes on after a missing table, so that one message can name them all.
    if (rc == SQLITE_DONE) missing.push_back(table);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      throw Failure(path.string() + ": " + sqlite3_errmsg(db.get()));
    }
  }
  if (!missing.empty()) {
    throw Failure(path.string() + " lacks the tables " + Joined(missing) +
                  "; leave out --existing to create a new database");
  }
}

void EnsureDirectory(const fs::path& dir) {
  std::error_code ec;
  // An existing directory keeps its permissions; only one created here is set to 0700.
  if (fs::is_directory(dir, ec)) return;
  // create_directories also returns false when the directory already exists, so only a set error
  // code counts as failure.
  if (!fs::create_directories(dir, ec) && ec) {
    throw Failure("cannot create the data directory " + dir.string() + ": " + ec.message());
  }
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
}

// Registers and installs the servers beside the tool that are not set up yet.
bool SetUpServers(std::ostream& out) {
  // The result is false when the server directory or a library is missing, and the remaining
  // libraries are still handled. A failing registration or installation throws instead. Work
  // already done is recognised and skipped, so a repeated run picks up what is left.
  fs::path dir;
  try {
    dir = ServerDirectory();
  } catch (const Failure& e) {
    out << "servers    not found: " << e.what() << "\n";
    return false;
  }
  bool complete = true;
  for (const char* file : kServerLibraries) {
    fs::path lib = dir / file;
    std::error_code ec;
    if (!fs::is_regular_file(lib, ec)) {
      out << "server     " << lib.string() << " is missing\n";
      complete = false;
      continue;
    }
    const com::TypeLibDesc* desc = nullptr;
    CheckHr(com::GetServerTypeLib(lib.string(), &desc),
            "reading the type library of " + lib.string());
    bool registered = true;
    for (const com::CoClassDesc* cls : desc->classes) {
      com::CLSID clsid;
      // One class without a usable library is enough to register the whole library again, since
      // registration works per library and not per class.
      if (!RegisteredLibrary(cls->progId, &clsid)) registered = false;
    }
    if (registered) {
      out << "server     " << lib.string() << " registered already\n";
    } else {
      CheckHr(com::RegisterServerLibrary(lib.string(), false), "registering " + lib.string());
      out << "server     " << lib.string() << " registered\n";
    }
    for (const com::CoClassDesc* cls : desc->classes) {
      // A class already in the catalog is left alone, so a repeated init does not install it
      // again.
      if (complus::FindConfiguredClass(cls->clsid)) {
        out << "class      " << Utf8(cls->progId) << " installed already\n";
        continue;
      }
      CheckHr(complus::InstallClass(cls->progId, desc->name), "installing " + Utf8(cls->progId));
      // Read back from the catalog in order to print the transaction setting the class really
      // received.
      auto entry = complus::FindConfiguredClass(cls->clsid);
      out << "class      " << Utf8(cls->progId) << " installed (application " << Utf8(desc->name)
          << ", transaction "
          << (entry ? Utf8(complus::ToString(entry->transaction)) : std::string("?")) << ")\n";
    }
  }
  return complete;
}

// ---- Checks made before anything is changed ------------------------------------------------

// A setting the component could not read would make every call fail.
void CheckSettingLength(std::string_view what, std::string_view value) {
  // The limit is inclusive and counts UTF-8 bytes, not characters: a value of exactly
  // kMaxSettingBytes passes.
  if (value.size() <= kMaxSettingBytes) return;
  throw UsageError(std::string(what) + " is " + std::to_string(value.size()) +
                   " bytes long; the component reads at most " + std::to_string(kMaxSettingBytes) +
                   " bytes (UTF-8) of each registry setting");
}

// Key names compare without regard to case, file names and PostgreSQL names do not: an
// existing key spelled otherwise would keep its spelling and send callers elsewhere.
void CheckKeySpelling(std::u16string_view db) {
  reg::HKEY root = nullptr;
  const std::u16string rootPath(kSettingsRoot.substr(0, kSettingsRoot.size() - 1));
  if (reg::RegOpenKeyExW(reg::HKEY_LOCAL_MACHINE, rootPath.c_str(), 0, reg::KEY_READ, &root) !=
      reg::ERROR_SUCCESS) {
    // Without the parent key there are no database keys yet, and so no clash.
    return;
  }
  std::u16string clash;
  for (reg::DWORD i = 0;; ++i) {
    char16_t name[256];
    // The size goes in as the buffer's capacity and comes back as the length of the name, so it
    // has to be set anew on each turn.
    reg::DWORD size = std::size(name);
    const reg::LSTATUS rc =
        reg::RegEnumKeyExW(root, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == reg::ERROR_MORE_DATA) continue;  // longer than any name init accepts
    if (rc != reg::ERROR_SUCCESS) break;
    const std::u16string_view found(name, size);
    // With an existing key "Lab", the name "lab" is a clash, while "Lab" itself is the normal case
    // of a repeated init.
    if (found != db && com::EqualsAsciiNoCase(found, db)) clash = found;
  }
  // Closed before the throw below, because the raw handle has no owner that would do it.
  reg::RegCloseKey(root);
  if (clash.empty()) return;
  throw Failure("the registry already has the settings key " + Utf8(clash) + ", which names " +
                Utf8(db) + " too (key names ignore case; file and PostgreSQL database names do " +
                "not): use the name " + Utf8(clash) + ", or remove that key first");
}

// Whether the registry file can be written, found out without writing it: deleting a key
// that does not exist goes through every step of a write (the directory's checks, the lock,
// reading the file) but the last, which needs a writable directory.
void CheckRegistryWritable() {
  // The process id makes a key name that is not expected to exist, so "not found" is the good
  // answer: the steps before it went through.
  const reg::LSTATUS st =
      reg::DeleteTree(reg::HKEY_LOCAL_MACHINE, u"Software\\Orlinde\\init-check-" +
                                                   com::Utf8ToUtf16(std::to_string(::getpid())));
  if (st != reg::ERROR_FILE_NOT_FOUND && st != reg::ERROR_SUCCESS) {
    CheckRegistry(st, "writing the settings");
  }
  std::error_code ec;
  const std::string path = reg::RegistryPath();
  // Symbolic links are resolved first, so that the directory tested is the one that holds the real
  // file.
  const fs::path file = fs::weakly_canonical(path, ec);
  if (!path.empty() && !ec && ::access(file.parent_path().c_str(), W_OK) != 0) {
    throw Failure("cannot write the registry file " + file.string() + ": its directory " +
                  file.parent_path().string() + " is not writable (" +
                  std::error_code(errno, std::generic_category()).message() + ")");
  }
}

// The data directory, or the nearest directory above it that init would create it in, must
// be writable.
void CheckDataDirectory(const fs::path& dir) {
  fs::path existing = dir;
  std::error_code ec;
  // Climbs to the nearest existing ancestor: for /srv/a/b with only /srv present, it stops at
  // /srv. At the root there is no relative part left, which ends the loop.
  while (!fs::exists(existing, ec) && existing.has_relative_path())
    existing = existing.parent_path();
  if (!fs::is_directory(existing, ec)) {
    throw Failure("cannot create the data directory " + dir.string() + ": " + existing.string() +
                  " is not a directory");
  }
  // Creating an entry in a directory takes both write and search permission.
  if (::access(existing.c_str(), W_OK | X_OK) != 0) {
    throw Failure("cannot write the data directory " + existing.string() + ": " +
                  std::error_code(errno, std::generic_category()).message());
  }
}

// Files left by an init of this database that was killed: <file>.init-<pid>[-wal|-shm|
// -journal] of a process that no longer exists. A live process's files are its own.
void RemoveStaleBuilds(const fs::path& file) {
  // For "qc.db", the name "qc.db.init-4711-wal" leaves "4711-wal", which splits into the process
  // id 4711 and the suffix "-wal". Names that do not fit this pattern exactly are left alone.
  const std::string prefix = file.filename().string() + ".init-";
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const std::size_t digits = rest.find_first_not_of("0123456789");
    const std::string_view pidText = rest.substr(0, digits);
    const std::string_view suffix = digits == std::string_view::npos ? "" : rest.substr(digits);
    // Nine digits at most, so the number fits a 32-bit pid_t and stol cannot overflow.
    if (pidText.empty() || pidText.size() > 9 ||
        !(suffix.empty() || suffix == "-wal" || suffix == "-shm" || suffix == "-journal")) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(pidText)));
    // Signal 0 delivers nothing and only asks whether the process exists. Success means it is
    // alive, and EPERM means it is alive under another account; only ESRCH allows the removal. A
    // pid of 0 is excluded because kill would address the caller's own process group.
    if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    // A separate error code, because `ec` is part of the loop condition and a failed removal would
    // end the scan.
    std::error_code removed;
    fs::remove(it->path(), removed);
  }
}

// ---- Settings -----------------------------------------------------------------------------

// The per-database backend is written always, so that the machine-wide mapping of the
// provider, which other databases may rely on, is only ever written where there is none.
void WriteSettings(const std::u16string& key, const InitOptions& options,
                   std::u16string_view server, std::u16string_view backend, std::ostream& out) {
  // Each write is checked at once, so the first failure throws and leaves the values before it in
  // place. The provider mapping comes last and is not touched if one exists.
  const std::u16string db = com::Utf8ToUtf16(options.db);
  CheckRegistry(reg::SetString(reg::HKEY_LOCAL_MACHINE, key, u"Server", server), "writing Server");
  CheckRegistry(
      reg::SetString(reg::HKEY_LOCAL_MACHINE, key, u"UserID", com::Utf8ToUtf16(options.user)),
      "writing UserID");
  CheckRegistry(
      reg::SetString(reg::HKEY_LOCAL_MACHINE, key, u"PWD", com::Utf8ToUtf16(options.password)),
      "writing PWD");
  CheckRegistry(reg::SetString(reg::HKEY_LOCAL_MACHINE, key, u"Initial Catalog", db),
                "writing Initial Catalog");
  CheckRegistry(reg::SetString(reg::HKEY_LOCAL_MACHINE, key, u"Backend", backend),
                "writing Backend");
  out << "registry   HKEY_LOCAL_MACHINE\\" << Utf8(key) << ": Server=" << Utf8(server);
  if (options.backend == Backend::kPostgresql) {
    // The output says that a password was set and does not show it.
    out << ", UserID=" << options.user << ", PWD set";
  } else {
    out << ", UserID and PWD empty";
  }
  out << ", Initial Catalog=" << options.db << ", Backend=" << Utf8(backend) << " ("
      << reg::RegistryPath() << ", mode 0600)\n";

  std::u16string provider;
  if (reg::GetString(reg::HKEY_LOCAL_MACHINE, kProvidersKey, kProviderName, &provider) ==
      reg::ERROR_SUCCESS) {
    out << "provider   " << Utf8(kProviderName) << " = " << Utf8(provider)
        << " for the databases without a Backend of their own (unchanged)\n";
    return;
  }
  CheckRegistry(reg::SetString(reg::HKEY_LOCAL_MACHINE, kProvidersKey, kProviderName, backend),
                "writing the provider mapping");
  out << "provider   " << Utf8(kProviderName) << " = " << Utf8(backend) << "\n";
}

void RefuseOtherServer(const std::u16string& key, const InitOptions& options,
                       std::u16string_view server) {
  std::u16string current;
  // A missing value or the same text passes. The comparison is exact, so another spelling of the
  // same server also needs --force.
  if (reg::GetString(reg::HKEY_LOCAL_MACHINE, key, u"Server", &current) == reg::ERROR_SUCCESS &&
      current != server && !options.force) {
    throw Failure("the registry already sends " + options.db + " to Server=" + Utf8(current) +
                  "; use --force to point it at " + Utf8(server));
  }
}

void SetUpServersOrFail(const InitOptions& options, std::ostream& out) {
  if (options.servers && !SetUpServers(out)) {
    // By now the database and the settings are written and they stay; init does not undo them when
    // a server is missing.
    throw Failure("the database is ready, but not every server could be set up (see above)");
  }
}

// The component's tables in an existing PostgreSQL database, and the settings that reach it.
void RunServerInit(const InitOptions& options, const std::u16string& key, std::ostream& out) {
  // Follows the same order as the embedded path in RunInit: check the arguments, look for reasons
  // to refuse, change the database, write the settings. Opening PgSetup is itself one of the
  // checks, as it fails on a wrong login or encoding before a table is touched.
  if (options.server.empty()) throw UsageError("--server is required with --backend postgresql");
  if (options.user.empty()) throw UsageError("--user is required with --backend postgresql");
  if (!com::IsValidUtf8(options.server) || !com::IsValidUtf8(options.user)) {
    throw UsageError("--server and --user must be valid UTF-8");
  }
  CheckSettingLength("--server", options.server);
  CheckSettingLength("--user", options.user);
  CheckSettingLength("the password", options.password);
  const std::u16string server = com::Utf8ToUtf16(options.server);

  // Refusals first, before anything is changed.
  RefuseOtherServer(key, options, server);
  CheckRegistryWritable();
  PgSetup database(options.server, options.user, options.db, options.password);
  const std::vector<std::string> tables = SchemaTables(PgSchemaSql());
  const std::vector<std::string> existing = database.Existing(tables);
  // With --existing, every table of the schema must be there and the database is only read.
  // Without it, a single table already present stops the run unless --force is given.
  if (options.existing) {
    std::vector<std::string> missing;
    for (const auto& t : tables) {
      if (std::find(existing.begin(), existing.end(), t) == existing.end()) missing.push_back(t);
    }
    if (!missing.empty()) {
      throw Failure("database " + options.db + " lacks the tables " + Joined(missing) +
                    "; leave out --existing to create them");
    }
    out << "database   " << options.db << " on " << options.server
        << " (existing tables, unchanged)\n";
  } else {
    if (!existing.empty() && !options.force) {
      throw Failure("database " + options.db + " already has the tables " + Joined(existing) +
                    "; use --existing to keep them, or --force to drop and recreate the "
                    "component's tables");
    }
    // The row in SM_User is for the operating-system account running this process, not for the
    // database login in options.user.
    const std::string user = Utf8(complus::ProcessAccountName());
    // With --force the whole list is passed, including tables that do not exist, which DROP TABLE
    // IF EXISTS tolerates. Without it, the check above has shown that there is nothing to drop.
    database.Build(options.force ? tables : std::vector<std::string>{}, options.sample, user,
                   std::vector<std::string>(std::begin(kRights), std::end(kRights)));
    out << "database   " << options.db << " on " << options.server
        << (options.sample ? " (schema and sample data" : " (schema")
        << (existing.empty() ? ")" : ", tables recreated)") << "\n";
    out << "user       " << user << ": language S, rights QC1301 and QC1302\n";
  }

  // The component reads the login from here; the registry file is kept at mode 0600.
  WriteSettings(key, options, server, kServerBackend, out);
  // The settings were written only after Build had committed, so they do not point at a half-built
  // schema; the servers follow last.
  SetUpServersOrFail(options, out);
}

}  // namespace

fs::path ServerDirectory() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Failure("cannot find this program's own path: " + ec.message());
  fs::path bin = exe.parent_path();
  // For a program in /usr/bin and the default library directory, these are /usr/lib/orlinde and
  // then /usr/lib. The first one that holds the leading server library wins.
  const fs::path candidates[] = {
      (bin / ".." / ORLINDE_INSTALL_LIBDIR / "orlinde").lexically_normal(),
      (bin / ".." / "lib").lexically_normal(),
  };
  for (const auto& dir : candidates) {
    // Only the first library marks the directory; SetUpServers reports others that are missing.
    if (fs::is_regular_file(dir / kServerLibraries[0], ec)) return dir;
  }
  throw Failure("no " + std::string(kServerLibraries[0]) + " in " + candidates[0].string() +
                " or " + candidates[1].string());
}

void RegisterServers(const std::vector<std::string>& libraries, bool unregister,
                     std::ostream& out) {
  // The first failure throws, and libraries handled before it stay registered or unregistered.
  // Paths are made absolute because a relative one would depend on the current directory.
  for (const auto& library : libraries) {
    fs::path path = Absolute(library);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw Failure(path.string() + ": no such file");
    CheckHr(com::RegisterServerLibrary(path.string(), unregister),
            std::string(unregister ? "unregistering " : "registering ") + path.string());
    out << (unregister ? "unregistered " : "registered ") << path.string() << "\n";
  }
}

void InstallClasses(const std::vector<std::string>& progIds, const std::string& application,
                    std::ostream& out) {
  for (const auto& text : progIds) {
    std::u16string progId = com::Utf8ToUtf16(text);
    // Without an application name, the part of the ProgID before its first dot is used.
    std::u16string app = application.empty() ? ProgIdPrefix(progId) : com::Utf8ToUtf16(application);
    CheckHr(complus::InstallClass(progId, app), "installing " + text);
    com::CLSID clsid;
    // The class is installed by this point; the lookup only serves the printed line, and "?"
    // stands for a setting that could not be read back.
    std::string tx = "?";
    if (com::SUCCEEDED(com::CLSIDFromString(progId.c_str(), &clsid))) {
      if (auto entry = complus::FindConfiguredClass(clsid))
        tx = Utf8(complus::ToString(entry->transaction));
    }
    out << "installed " << text << " (application " << Utf8(app) << ", transaction " << tx << ")\n";
  }
}

void UninstallClasses(const std::vector<std::string>& progIds, std::ostream& out) {
  for (const auto& text : progIds) {
    CheckHr(complus::UninstallClass(com::Utf8ToUtf16(text)), "uninstalling " + text);
    out << "uninstalled " << text << "\n";
  }
}

// The name becomes both a registry key and a file name, so whatever would change the path in
// either is refused. ".." is refused anywhere, which also rules out "a..b"; a single dot inside a
// name, as in "lab.2", is allowed.
void CheckDatabaseName(std::u16string_view db) {
  if (db.empty()) throw UsageError("the database name is empty");
  if (db == u"." || db.find(u"..") != std::u16string_view::npos) {
    throw UsageError(
        "the database name must not contain \"..\": it names a file in the data "
        "directory");
  }
  for (char16_t c : db) {
    if (c == u'/' || c == u'\\') {
      throw UsageError(
          "the database name must not contain '/' or '\\': it names a registry key "
          "and a file in the data directory");
    }
    // NUL is tested before the other control characters, which would otherwise include it, to get
    // a message of its own.
    if (c == 0) throw UsageError("the database name must not contain NUL");
    if (c < 0x20 || c == 0x7F) {
      throw UsageError("the database name must not contain control characters");
    }
  }
}

fs::path DefaultDataDir() {
  // A variable that is set but empty counts as not set.
  if (const char* env = std::getenv("ORLINDE_DATA_DIR"); env && *env) return env;
  return "/var/lib/orlinde";
}

void RunInit(const InitOptions& options, std::ostream& out) {
  // The encoding is checked before the conversion to UTF-16, on which the name checks and the
  // registry key depend.
  if (!com::IsValidUtf8(options.db)) throw UsageError("the database name is not valid UTF-8");
  const std::u16string db = com::Utf8ToUtf16(options.db);
  CheckDatabaseName(db);
  if (options.existing && options.sample) {
    throw UsageError("--existing writes the settings only: it adds no --sample data");
  }
  CheckKeySpelling(db);
  const std::u16string key = std::u16string(kSettingsRoot) + db;
  // The data directory plays no part for PostgreSQL, so this leaves before it is looked at.
  if (options.backend == Backend::kPostgresql) return RunServerInit(options, key, out);

  const fs::path dataDir = Absolute(options.dataDir);
  const fs::path file = dataDir / (options.db + ".db");
  // For the embedded backend the Server setting holds the data directory, not the path of the
  // file.
  const std::u16string server = com::Utf8ToUtf16(dataDir.string());

  // Refusals first, before anything is changed.
  CheckSettingLength("the data directory path", dataDir.string());
  // The longest name init gives a file: the database built aside, with its journal.
  if ((file.filename().string() + ".init-" + std::to_string(::getpid()) + "-journal").size() >
      NAME_MAX) {
    // The limit covers the temporary name too. With a five-digit process id, ".init-12345-journal"
    // adds 19 bytes, so at a NAME_MAX of 255 a file name may have 236 bytes, ".db" included.
    throw UsageError("the database name is too long for a file name (" +
                     std::to_string(file.filename().string().size()) + " bytes)");
  }
  std::error_code ec;
  const bool exists = fs::exists(file, ec);
  // --existing needs the file, and without it the file must be absent unless --force allows
  // replacing it.
  if (options.existing && !exists) {
    throw Failure(file.string() + " does not exist; leave out --existing to create it");
  }
  if (!options.existing && exists && !options.force) {
    throw Failure(file.string() + " exists; use --existing to keep it, or --force to replace it " +
                  "with a new database");
  }
  RefuseOtherServer(key, options, server);
  CheckRegistryWritable();

  if (options.existing) {
    CheckExistingDatabase(file);
    out << "database   " << file.string() << " (existing, unchanged)\n";
  } else {
    CheckDataDirectory(dataDir);
    // The database, built aside and moved into place whole.
    EnsureDirectory(dataDir);
    RemoveStaleBuilds(file);
    const std::string user = Utf8(complus::ProcessAccountName());
    fs::path building = file;
    // The build sits in the same directory as the target, so the rename stays within one file
    // system and replaces the old file in a single step. Until then an existing database remains
    // usable.
    building += ".init-" + std::to_string(::getpid());
    // A killed process may have had the same id as this one. RemoveStaleBuilds spares that file
    // because the id is alive, and O_EXCL in CreateDatabase would then fail on it.
    fs::remove(building, ec);
    CreateDatabase(building, options.sample, user);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      fs::remove(fs::path(file.string() + suffix), ec);  // a stale log must not meet the new file
    }
    fs::rename(building, file, ec);
    if (ec) {
      fs::remove(building, ec);
      throw Failure("cannot move the new database to " + file.string() + ": " + ec.message());
    }
    out << "database   " << file.string()
        << (options.sample ? " (schema and sample data)" : " (schema)") << "\n";
    out << "user       " << user << ": language S, rights QC1301 and QC1302\n";
  }

  // The embedded backend ignores login and password; they are written empty, never with a
  // made-up password.
  WriteSettings(key, options, server, kEmbeddedBackend, out);
  SetUpServersOrFail(options, out);
}

// Returns the first missing step, or an empty string when the class is registered and installed. A
// missing or unreadable registry file is looked for before the class is blamed, because either one
// makes the lookup fail as well, and registering the library would be the wrong advice.
std::string MissingSetupStep(const std::string& progId) {
  const std::u16string id = com::Utf8ToUtf16(progId);
  com::CLSID clsid;
  if (com::FAILED(com::CLSIDFromString(id.c_str(), &clsid))) {
    const std::string registry = reg::RegistryPath();
    std::error_code ec;
    if (!registry.empty() && !fs::exists(registry, ec)) {
      return "the registry file " + registry + " does not exist: name it with --registry or " +
             "ORLINDE_REGISTRY, or set it up with 'orlinde init'";
    }
    if (const std::string load = reg::LastLoadError(); !load.empty()) {
      return "the registry file cannot be read: " + load;
    }
    return progId + " is not registered: run 'orlinde regsvr LIBRARY' for its server library";
  }
  // Reached only for a registered class, so what can still be missing here is its catalog entry.
  if (!complus::FindConfiguredClass(clsid)) {
    return progId + " is registered but not installed in the transaction catalog, so it runs " +
           "without an object context: run 'orlinde install " + progId + "'";
  }
  return {};
}

}  // namespace orlinde::cli
