#include "platform/ado/sqlite/sqlite_provider.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/ado/sqlite/sqlite_errors.h"
#include "platform/ado/sqlite/sqlite_session.h"
#include "platform/ado/sqlite/sqlite_values.h"
#include "platform/com/utf.h"

namespace ado::sqlite {
namespace {

// SQLite's allocation statistics take one process-wide mutex on every malloc and free, which
// serializes connections on different threads. Nothing here reads them. Set while the library
// loads, before anything in the process can initialize SQLite; later it could not be changed.
[[maybe_unused]] const int kNoMemoryStatistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

// SQLite creates a database's -wal and -shm files with the database file's mode, so a process
// that opened the database while its file was read-only leaves them read-only, and once the
// file can be written again no connection could write through them. Ours are given the owner's
// write right back then; a file of another account is its owner's business.
void RepairSideFiles(const std::string& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return;
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = path + suffix;
    struct stat st {};
    if (::lstat(side.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_uid != ::geteuid() || (st.st_mode & S_IWUSR) != 0) continue;
    const int fd = ::open(side.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat again {};
    if (::fstat(fd, &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino) {
      (void)::fchmod(fd, (again.st_mode & 07777) | S_IWUSR);
    }
    ::close(fd);
  }
}

class EmbeddedSqlite final : public provider::Provider {
 public:
  std::u16string_view Name() const override { return u"sqlite"; }
  std::u16string_view ErrorSource() const override { return kSource; }

  std::unique_ptr<provider::Session> Connect(const ConnectionString& cs) override {
    const std::u16string dir = cs.GetOr(u"Data Source");
    const std::u16string catalog = cs.GetOr(u"Initial Catalog");
    if (dir.empty()) {
      Fail(
          u"No Data Source was given: the embedded provider needs the directory that holds "
          u"the databases.");
    }
    if (!IsPlainCatalogName(catalog)) {
      Fail(
          u"The catalog name is not valid: a database of the embedded provider is named by a "
          u"plain file name inside the Data Source directory.");
    }
    const std::u16string quoted = u"\"" + catalog + u"\"";
    const std::string dirPath = com::Utf16ToUtf8(dir);
    struct stat ds {};
    if (::stat(dirPath.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) {
      Fail(u"Cannot open database " + quoted +
           u": the Data Source directory does not exist or is not a directory.");
    }
    std::string path = dirPath;
    if (path.back() != '/') path += '/';
    path += com::Utf16ToUtf8(catalog) + ".db";
    struct stat fs {};
    if (::stat(path.c_str(), &fs) != 0) {
      Fail(u"Cannot open database " + quoted + u": no such database in the Data Source directory.");
    }
    if (!S_ISREG(fs.st_mode)) {
      Fail(u"Cannot open database " + quoted + u": it is not a database file.");
    }
    RepairSideFiles(path);
    sqlite3* raw = nullptr;
    // Never SQLITE_OPEN_CREATE: a missing database is an error, not a new empty one. Without
    // SQLite's connection mutex: the session serializes every use of the connection itself.
    int rc = sqlite3_open_v2(path.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      std::u16string why = raw ? ErrorMessage(raw) : u"out of memory";
      sqlite3_close_v2(raw);
      Fail(u"Cannot open database " + quoted + u": " + why + u".");
    }
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    sqlite3_extended_result_codes(raw, 0);
    // Reading the journal mode also proves the file is a database. Switching a rollback-journal
    // database to WAL is best effort: it needs the database to itself.
    sqlite3_stmt* mode = nullptr;
    rc = sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &mode, nullptr);
    std::string current;
    if (rc == SQLITE_OK && sqlite3_step(mode) == SQLITE_ROW) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(mode, 0));
      current = t ? t : "";
    } else {
      rc = SQLITE_ERROR;
    }
    sqlite3_finalize(mode);
    if (rc != SQLITE_OK) {
      std::u16string why = ErrorMessage(raw);
      sqlite3_close_v2(raw);
      Fail(u"Cannot open database " + quoted + u": " + why + u".");
    }
    if (Upper(current.c_str()) != "WAL") {
      sqlite3_exec(raw, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    }
    if (::stat(path.c_str(), &fs) != 0) {
      sqlite3_close_v2(raw);
      Fail(u"Cannot open database " + quoted + u": no such database in the Data Source directory.");
    }
    return MakeSession(raw, std::move(path), fs.st_dev, fs.st_ino);
  }
};

}  // namespace

bool IsPlainCatalogName(std::u16string_view c) {
  if (c.empty() || c.size() > 200 || c.front() == u'.') return false;
  if (c.find(u"..") != std::u16string_view::npos) return false;
  for (char16_t ch : c) {
    if (ch < 0x20 || ch == 0x7F || ch == u'/' || ch == u'\\') return false;
  }
  return true;
}

provider::Provider& EmbeddedProvider() {
  static EmbeddedSqlite provider;
  return provider;
}

}  // namespace ado::sqlite
