#include "platform/ado/sqlite/sqlite_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/ado/dialect.h"
#include "platform/ado/errors.h"
#include "platform/ado/sqlite/sqlite_errors.h"
#include "platform/ado/sqlite/sqlite_statements.h"
#include "platform/ado/sqlite/sqlite_values.h"
#include "platform/ado/sqlite/sqlite_writer_queue.h"

namespace ado::sqlite {
namespace {

using provider::Column;
using provider::ColumnChange;
using provider::ExecResult;
using provider::Param;
using provider::RowSet;
using provider::UpdatableResult;
using provider::UpdateTarget;

class SqliteSession;

class SqliteTarget final : public UpdateTarget {
 public:
  bool IsUpdatable(std::size_t column) const override {
    return column < baseColumns.size() && baseColumns[column].has_value();
  }

  const SqliteSession* owner = nullptr;
  std::uint64_t epoch = 0;
  std::u16string table;     // as written in the statement
  std::u16string identity;  // rowid, _rowid_ or oid: whichever the table does not shadow
  std::vector<std::optional<std::u16string>> baseColumns;
  std::vector<DataTypeEnum> types;
  std::vector<sqlite3_int64> rowIds;
};

class SqliteSession final : public provider::Session {
 public:
  SqliteSession(sqlite3* db, std::string path, dev_t dev, ino_t ino)
      : db_(db), path_(std::move(path)), dev_(dev), ino_(ino) {
    sqlite3_set_authorizer(db_, &SqliteSession::NoteLikeChange, this);
  }
  ~SqliteSession() override {
    RollbackLocked();
    cache_.Clear();
    tempObjects_.reset();
    for (StmtPtr& st : control_) st.reset();
    sqlite3_close_v2(db_);
    // Closing ended any transaction, whether or not its rollback above went through.
    GiveUpTurn();
  }

  ExecResult Execute(std::u16string_view sql, std::span<const Param> params) override {
    std::lock_guard lock(mu_);
    StatementUse use(PrepareStatement(sql, true));
    sqlite3_stmt* st = use.get();
    const bool readOnly = sqlite3_stmt_readonly(st) != 0;
    if (!readOnly) TakeWriterTurn();
    Bind(st, params);
    ExecResult r;
    if (sqlite3_column_count(st) > 0) {
      r.returnsRows = true;
      r.rowset = ReadRows(st, 0);
      return r;
    }
    const sqlite3_int64 before = sqlite3_total_changes64(db_);
    Step(st);
    if (!readOnly) {
      r.rowsAffected = sqlite3_total_changes64(db_) != before ? sqlite3_changes64(db_) : 0;
    }
    return r;
  }

  UpdatableResult SelectForUpdate(std::u16string_view sql, std::span<const Param> params) override {
    std::lock_guard lock(mu_);
    const std::u16string translated = dialect::TranslateTop(sql);
    std::optional<dialect::SingleTableSelect> shape = dialect::ParseSingleTableSelect(translated);
    if (!shape) {
      Fail(
          u"The statement cannot give an updatable row: it must select columns from one table "
          u"(Select ... From <table> [Where ...]).");
    }
    TakeWriterTurn();
    auto target = std::make_shared<SqliteTarget>();
    target->owner = this;
    target->epoch = epoch_;
    target->table = shape->table;
    target->identity = IdentityName(*shape);
    std::u16string withIdentity = translated.substr(0, shape->selectListAt) + shape->qualifier +
                                  u"." + target->identity + u", " +
                                  translated.substr(shape->selectListAt);
    StatementUse use(PrepareStatement(withIdentity, false));
    sqlite3_stmt* st = use.get();
    Bind(st, params);
    UpdatableResult r;
    r.rowset = ReadRows(st, 1, &target->rowIds, [&] {
      const auto* idTable = static_cast<const char16_t*>(sqlite3_column_table_name16(st, 0));
      if (!idTable || !EqualsNoCase(idTable, shape->tableName)) {
        Fail(u"The statement cannot give an updatable row: its table has no row identity.");
      }
      const int n = sqlite3_column_count(st);
      for (int i = 1; i < n; ++i) {
        const auto* t = static_cast<const char16_t*>(sqlite3_column_table_name16(st, i));
        const auto* origin = static_cast<const char16_t*>(sqlite3_column_origin_name16(st, i));
        if (t && origin && EqualsNoCase(t, shape->tableName)) {
          target->baseColumns.emplace_back(std::u16string(origin));
        } else {
          target->baseColumns.emplace_back(std::nullopt);  // an expression: read only
        }
      }
    });
    for (const Column& c : r.rowset.columns) target->types.push_back(c.type);
    r.target = std::move(target);
    return r;
  }

  void WriteRow(const UpdateTarget& t, std::size_t row,
                std::span<const ColumnChange> changes) override {
    std::lock_guard lock(mu_);
    const auto* target = dynamic_cast<const SqliteTarget*>(&t);
    if (!target || target->owner != this || target->epoch != epoch_ ||
        row >= target->rowIds.size()) {
      Fail(kDbRowNotFound, u"The row no longer belongs to this connection.");
    }
    if (changes.empty()) return;
    TakeWriterTurn();
    std::u16string sql = u"UPDATE " + target->table + u" SET ";
    for (std::size_t k = 0; k < changes.size(); ++k) {
      std::size_t c = changes[k].first;
      if (!target->IsUpdatable(c)) {
        ThrowAdo(adErrFeatureNotAvailable, u"Field");
      }
      if (k) sql += u", ";
      sql += dialect::QuoteIdentifier(*target->baseColumns[c]) + u" = ?";
    }
    sql += u" WHERE " + target->identity + u" = ?";
    StatementUse use(PrepareStatement(sql, false));
    sqlite3_stmt* st = use.get();
    std::vector<std::string>& buffers = BindBuffers(changes.size());
    int i = 1;
    for (const ColumnChange& ch : changes) {
      BindParam(st, i, target->types[ch.first], ch.second,
                &buffers[static_cast<std::size_t>(i - 1)]);
      ++i;
    }
    sqlite3_bind_int64(st, i, target->rowIds[row]);
    Step(st);
    if (sqlite3_changes64(db_) != 1) {
      Fail(kDbRowNotFound,
           u"Row cannot be located for updating. Some values may have been changed since it was "
           u"last read.");
    }
  }

  // Serializable either way. SQLite locks the whole database, so a transaction that is
  // expected to write takes the write lock at once, after the writers of this process that
  // came before it. Any other reads from the snapshot of its first read, side by side with
  // the rest; should it write after all, it waits for its turn then, and if another writer
  // committed after that snapshot was taken, SQLite refuses the write rather than let it act
  // on what it read, and the transaction can only be rolled back.
  void Begin() override {
    std::lock_guard lock(mu_);
    Control(kBegin);
    wrote_ = false;
    conflicted_ = false;
    deferred_ = true;
  }
  void BeginForWrites() override {
    std::lock_guard lock(mu_);
    conflicted_ = false;
    WaitForWriterTurn();
    try {
      Control(kBeginImmediate);
    } catch (...) {
      LeaveQueue();
      throw;
    }
    wrote_ = false;
    deferred_ = false;
  }
  bool Conflicted() const noexcept override {
    std::lock_guard lock(mu_);
    return conflicted_;
  }
  void LimitWaits(std::chrono::milliseconds limit) override {
    std::lock_guard lock(mu_);
    waitLimit_ = std::clamp<std::chrono::milliseconds>(limit, std::chrono::milliseconds(1),
                                                       std::chrono::hours(24));
    sqlite3_busy_timeout(db_, static_cast<int>(waitLimit_.count()));
  }
  void Interrupt() noexcept override { sqlite3_interrupt(db_); }
  bool Wrote() const noexcept override {
    std::lock_guard lock(mu_);
    return wrote_;
  }
  void Commit() override {
    std::lock_guard lock(mu_);
    if (!sqlite3_get_autocommit(db_)) Control(kCommit);
    LeaveQueue();
  }
  void Rollback() noexcept override {
    std::lock_guard lock(mu_);
    RollbackLocked();
  }
  bool InTransaction() const override {
    std::lock_guard lock(mu_);
    return !sqlite3_get_autocommit(db_);
  }

  bool Reset() noexcept override {
    std::lock_guard lock(mu_);
    RollbackLocked();
    if (!sqlite3_get_autocommit(db_)) return false;
    // Prepared statements stay: each is reset with its bindings cleared after use, and SQLite
    // prepares one again by itself when the schema it was built on changes.
    ++epoch_;
    // Temporary objects and attached databases would be visible to the next user: such a
    // session is closed rather than cleaned. Attached databases come after main and temp.
    if (sqlite3_db_name(db_, 2) != nullptr) return false;
    if (!tempObjects_) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v3(db_, "SELECT count(*) FROM temp.sqlite_master", -1,
                             SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return false;
      }
      tempObjects_.reset(raw);
    }
    const bool hasTemp = sqlite3_step(tempObjects_.get()) != SQLITE_ROW ||
                         sqlite3_column_int64(tempObjects_.get(), 0) != 0;
    sqlite3_reset(tempObjects_.get());
    if (hasTemp) return false;
    // Re-registering LIKE expires every prepared statement, so it is done only when a
    // statement of this session touched it.
    if (likeChanged_) {
      if (sqlite3_exec(db_, "PRAGMA case_sensitive_like = OFF", nullptr, nullptr, nullptr) !=
          SQLITE_OK) {
        return false;
      }
      likeChanged_ = false;
    }
    if (sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_FKEY, 0, nullptr) != SQLITE_OK) return false;
    waitLimit_ = std::chrono::milliseconds(kBusyTimeoutMs);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    sqlite3_set_last_insert_rowid(db_, 0);
    return true;
  }

  bool StillValid() noexcept override {
    // A database file replaced or removed since the session opened it is another database.
    struct stat s {};
    if (::stat(path_.c_str(), &s) != 0 || s.st_dev != dev_ || s.st_ino != ino_) return false;
    // A session opened while the file could not be written stays read-only, and one opened
    // while it could keeps writing: either is another session than a fresh one would be once
    // the file's mode changed. The check is the one open(2) makes, with this thread's rights.
    const bool readOnly = sqlite3_db_readonly(db_, "main") == 1;
    return readOnly == (::faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) != 0);
  }

 private:
  // Callers hold mu_.
  StatementUse PrepareStatement(std::u16string_view sql, bool translate) {
    if (sqlite3_stmt* st = cache_.Find(sql)) return StatementUse(st);
    const bool keep = cache_.SeenBefore(sql);
    const std::u16string text = translate ? dialect::TranslateTop(sql) : std::u16string(sql);
    sqlite3_stmt* raw = nullptr;
    const void* tail = nullptr;
    int rc = sqlite3_prepare16_v3(db_, text.data(), static_cast<int>(text.size() * 2),
                                  keep ? SQLITE_PREPARE_PERSISTENT : 0, &raw, &tail);
    StmtPtr st(raw);
    if (rc != SQLITE_OK) Fail(ErrorMessage(db_));
    if (!st) Fail(com::hr(0x80040E0C), u"Command text was not set for the command object.");
    // One statement per command: anything but blanks, ';' and comments after it is refused.
    const auto* rest = static_cast<const char16_t*>(tail);
    const char16_t* end = text.data() + text.size();
    while (rest && rest < end) {
      sqlite3_stmt* more = nullptr;
      const void* next = nullptr;
      int more_rc =
          sqlite3_prepare16_v2(db_, rest, static_cast<int>((end - rest) * 2), &more, &next);
      if (more || more_rc != SQLITE_OK) {
        sqlite3_finalize(more);
        Fail(u"The command text holds more than one statement.");
      }
      if (!next || next == rest) break;
      rest = static_cast<const char16_t*>(next);
    }
    if (!keep) return StatementUse(std::move(st));
    return StatementUse(cache_.Put(sql, std::move(st)));
  }

  void Bind(sqlite3_stmt* st, std::span<const Param> params) {
    const int wanted = sqlite3_bind_parameter_count(st);
    if (static_cast<std::size_t>(wanted) > params.size()) {
      Fail(kDbParamsMissing, u"No value given for one or more required parameters.");
    }
    if (static_cast<std::size_t>(wanted) < params.size()) {
      Fail(u"More parameters were given than the command text has markers for.");
    }
    std::vector<std::string>& buffers = BindBuffers(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      BindParam(st, static_cast<int>(i) + 1, params[i].type, params[i].value, &buffers[i]);
    }
  }

  // The text buffers for the parameters of the one statement bound at a time; before its
  // first binding, since growing the list moves them.
  std::vector<std::string>& BindBuffers(std::size_t count) {
    if (bindBuffers_.size() < count) bindBuffers_.resize(count);
    return bindBuffers_;
  }

  void Step(sqlite3_stmt* st) {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) FailStep();
  }

  [[noreturn]] void FailStep() {
    const int code = sqlite3_extended_errcode(db_);
    // A transaction that began without the write lock and read cannot take it once another
    // holds it or has committed since: SQLite refuses at once rather than wait. Run again from
    // the start, it takes the lock when it begins.
    if (code == SQLITE_BUSY_SNAPSHOT ||
        (code == SQLITE_BUSY && deferred_ && !sqlite3_get_autocommit(db_))) {
      conflicted_ = true;
      // Nothing was written, and nothing can be any more: let the next writer in now.
      GiveUpTurn();
      Fail(
          u"could not serialize access due to a concurrent update: another transaction changed "
          u"the database after this one read it. The call can be made again.");
    }
    Fail(ErrorMessage(db_));
  }

  // Before each write inside a transaction: this process's writers on one database file take
  // turns in arrival order.
  void TakeWriterTurn() {
    if (sqlite3_get_autocommit(db_)) return;
    wrote_ = true;
    if (!queued_) WaitForWriterTurn();
  }
  void WaitForWriterTurn() {
    if (!writers_) writers_ = WriterQueue::For(dev_, ino_);
    if (!writers_->Acquire(waitLimit_)) {
      Fail(u"database is locked");
    }
    queued_ = true;
  }

  // Rows from column `first` on; the columns before it (a row identity) go to `ids`.
  // The columns are read after the first step: a kept statement whose tables changed since it
  // was prepared is prepared again by that step, and only then describes them as they are.
  RowSet ReadRows(sqlite3_stmt* st, int first, std::vector<sqlite3_int64>* ids = nullptr,
                  const std::function<void()>& onColumns = {}) {
    int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) FailStep();
    if (onColumns) onColumns();
    RowSet rs;
    const int n = sqlite3_column_count(st);
    std::vector<bool> typed;
    std::u16string text;  // each text value on its way into its BSTR
    for (int i = first; i < n; ++i) {
      const auto* name = static_cast<const char16_t*>(sqlite3_column_name16(st, i));
      std::optional<Column> c = FromDeclaredType(sqlite3_column_decltype(st, i));
      typed.push_back(c.has_value());
      rs.columns.push_back(c.value_or(Column{}));
      rs.columns.back().name = name ? name : u"";
    }
    for (; rc == SQLITE_ROW; rc = sqlite3_step(st)) {
      std::vector<com::Variant> row;
      row.reserve(static_cast<std::size_t>(n - first));
      for (int i = first; i < n; ++i) row.push_back(ReadValue(st, i, text));
      if (ids) ids->push_back(sqlite3_column_int64(st, 0));
      rs.rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) FailStep();
    for (std::size_t i = 0; i < typed.size(); ++i) {
      if (typed[i]) continue;
      std::u16string name = std::move(rs.columns[i].name);
      rs.columns[i] = rs.rows.empty() ? Column{u"", adVarWChar, 4000} : FromValue(rs.rows[0][i]);
      rs.columns[i].name = std::move(name);
    }
    return rs;
  }

  enum ControlStatement { kBegin, kBeginImmediate, kCommit, kRollback, kControlStatements };
  // Transaction control, prepared once for the session's lifetime. False when it failed.
  bool Control(ControlStatement which, std::nothrow_t) noexcept {
    static constexpr const char* kText[kControlStatements] = {"BEGIN", "BEGIN IMMEDIATE", "COMMIT",
                                                              "ROLLBACK"};
    StmtPtr& st = control_[which];
    if (!st) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v3(db_, kText[which], -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) !=
          SQLITE_OK) {
        sqlite3_finalize(raw);
        return false;
      }
      st.reset(raw);
    }
    const int rc = sqlite3_step(st.get());
    sqlite3_reset(st.get());
    return rc == SQLITE_DONE;
  }
  void Control(ControlStatement which) {
    if (!Control(which, std::nothrow)) Fail(ErrorMessage(db_));
  }

  void RollbackLocked() noexcept {
    if (!sqlite3_get_autocommit(db_)) Control(kRollback, std::nothrow);
    LeaveQueue();
  }
  // Only once no transaction of this session is open any more.
  void LeaveQueue() noexcept {
    if (sqlite3_get_autocommit(db_)) GiveUpTurn();
  }
  void GiveUpTurn() noexcept {
    if (queued_) {
      queued_ = false;
      writers_->Release();
    }
  }

  // Runs while a statement is being prepared, so only for statements of this session.
  static int NoteLikeChange(void* self, int action, const char* name, const char*, const char*,
                            const char*) {
    if (action == SQLITE_PRAGMA && name && sqlite3_stricmp(name, "case_sensitive_like") == 0) {
      static_cast<SqliteSession*>(self)->likeChanged_ = true;
    }
    return SQLITE_OK;
  }

  // The first of SQLite's names for the row identity that no column of the table shadows.
  std::u16string IdentityName(const dialect::SingleTableSelect& shape) {
    std::u16string q = shape.schema.empty() ? u"SELECT name FROM pragma_table_info(?1)"
                                            : u"SELECT name FROM pragma_table_info(?1, ?2)";
    StatementUse use(PrepareStatement(q, false));
    sqlite3_stmt* st = use.get();
    BindText(st, 1, shape.tableName);
    if (!shape.schema.empty()) BindText(st, 2, shape.schema);
    std::vector<std::u16string> names;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const auto* p = static_cast<const char16_t*>(sqlite3_column_text16(st, 0));
      names.emplace_back(p ? p : u"");
    }
    if (rc != SQLITE_DONE) Fail(ErrorMessage(db_));
    if (names.empty()) {
      Fail(u"The statement cannot give an updatable row: no such table.");
    }
    for (std::u16string_view candidate : {u"rowid", u"_rowid_", u"oid"}) {
      bool shadowed = false;
      for (const std::u16string& n : names) shadowed = shadowed || EqualsNoCase(n, candidate);
      if (!shadowed) return std::u16string(candidate);
    }
    Fail(u"The statement cannot give an updatable row: its table has no row identity.");
  }

  mutable std::mutex mu_;
  sqlite3* db_;
  std::string path_;
  dev_t dev_;
  ino_t ino_;
  StatementCache cache_;
  std::vector<std::string> bindBuffers_;
  StmtPtr tempObjects_;  // the provider's own check, kept for the session's lifetime
  StmtPtr control_[kControlStatements];
  bool likeChanged_ = false;
  std::uint64_t epoch_ = 0;
  std::shared_ptr<WriterQueue> writers_;
  bool queued_ = false;      // this session's transaction holds its turn in writers_
  bool wrote_ = false;       // the current or last transaction wrote, or was about to
  bool deferred_ = false;    // the current or last transaction began without the write lock
  bool conflicted_ = false;  // ... and could not take it when it came to write
  std::chrono::milliseconds waitLimit_{kBusyTimeoutMs};
};

}  // namespace

std::unique_ptr<provider::Session> MakeSession(sqlite3* db, std::string path, dev_t dev,
                                               ino_t ino) {
  return std::make_unique<SqliteSession>(db, std::move(path), dev, ino);
}

}  // namespace ado::sqlite
