#include "platform/ado/sqlite/sqlite_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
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
#include "platform/base/utf.h"
#include "platform/com/utf.h"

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

// Byte values from this length on are read only when asked for.
constexpr sqlite3_int64 kLongBlob = 32768;

// A long byte value of one row, read by its row identity. The session reads it itself before
// it runs anything else (a statement, a transaction's end, a reset), so that what is read is
// what the statement would have read: in a transaction nobody else can change it meanwhile.
// Guarded by the session's mutex, which it shares.
class LongBlob final : public provider::LongValue {
 public:
  LongBlob(std::shared_ptr<std::mutex> mu, sqlite3* db, std::shared_ptr<const BlobSource> source,
           std::size_t column, sqlite3_int64 rowId, LONG size)
      : mu_(std::move(mu)),
        db_(db),
        source_(std::move(source)),
        column_(column),
        rowId_(rowId),
        size_(size) {}

  com::Variant Take() override {
    std::lock_guard lock(*mu_);
    ReadNow();
    if (failed_) Fail(error_);
    return std::move(value_);
  }
  LONG Size() const override { return size_; }

  // Under the session's mutex. Once; a failure is kept for Take.
  void ReadNow() noexcept {
    if (!db_) return;
    sqlite3* db = db_;
    db_ = nullptr;
    sqlite3_blob* blob = nullptr;
    int rc = sqlite3_blob_open(db, source_->database.c_str(), source_->table.c_str(),
                               source_->columns[column_].c_str(), rowId_, 0, &blob);
    try {
      if (rc == SQLITE_OK && sqlite3_blob_bytes(blob) != size_) rc = SQLITE_CORRUPT;
      if (rc == SQLITE_OK) {
        com::SAFEARRAY* sa =
            com::SafeArrayCreateByteVectorToFill(static_cast<std::uint32_t>(size_));
        if (!sa) throw std::bad_alloc();
        com::VARIANT v;
        com::VariantInit(&v);
        v.vt = com::VT_ARRAY | com::VT_UI1;
        v.parray = sa;
        value_ = com::Variant::Attach(v);
        rc = sqlite3_blob_read(blob, sa->pvData, size_, 0);
      }
      if (rc != SQLITE_OK) {
        failed_ = true;
        error_ =
            blob || rc != SQLITE_CORRUPT ? ErrorMessage(db) : u"database disk image is malformed";
        value_ = com::Variant();
      }
    } catch (...) {
      failed_ = true;
      error_ = u"out of memory";
      value_ = com::Variant();
    }
    sqlite3_blob_close(blob);
  }

 private:
  const std::shared_ptr<std::mutex> mu_;
  sqlite3* db_;  // null once read
  const std::shared_ptr<const BlobSource> source_;
  const std::size_t column_;
  const sqlite3_int64 rowId_;
  const LONG size_;
  com::Variant value_;
  bool failed_ = false;
  std::u16string error_;
};

class SqliteSession final : public provider::Session {
 public:
  SqliteSession(sqlite3* db, std::string path, dev_t dev, ino_t ino)
      : db_(db), path_(std::move(path)), dev_(dev), ino_(ino) {
    sqlite3_set_authorizer(db_, &SqliteSession::NoteLikeChange, this);
  }
  ~SqliteSession() override {
    std::lock_guard lock(*mu_);
    ReadUnread();
    RollbackLocked();
    cache_.Clear();
    tempObjects_.reset();
    for (StmtPtr& st : control_) st.reset();
    sqlite3_close_v2(db_);
    // Closing ended any transaction, whether or not its rollback above went through.
    GiveUpTurn();
  }

  ExecResult Execute(std::u16string_view sql, std::span<const Param> params) override {
    std::lock_guard lock(*mu_);
    ReadUnread();
    StatementCache::Entry* kept = nullptr;
    StatementUse use(PrepareStatement(sql, true, &kept));
    sqlite3_stmt* st = use.get();
    const bool readOnly = sqlite3_stmt_readonly(st) != 0;
    if (!readOnly) TakeWriterTurn();
    ExecResult r;
    if (sqlite3_column_count(st) > 0) {
      r.returnsRows = true;
      // Long values can wait only inside a transaction, where nobody else changes them.
      const bool lazy = kept && readOnly && !sqlite3_get_autocommit(db_);
      if (lazy && kept->plan) {
        if (ReadPlanned(*kept->plan, params, nullptr, r.rowset)) return r;
        kept->plan.reset();
      }
      Bind(st, params);
      r.rowset = ReadRows(st, 0, nullptr, {}, kept);
      if (lazy && !kept->noPlan && HasLongBytes(r.rowset)) {
        kept->plan = MakePlan(dialect::TranslateTop(sql), st, 0, r.rowset.columns, nullptr);
        kept->noPlan = !kept->plan;
      }
      return r;
    }
    Bind(st, params);
    const sqlite3_int64 before = sqlite3_total_changes64(db_);
    Step(st);
    if (!readOnly) {
      r.rowsAffected = sqlite3_total_changes64(db_) != before ? sqlite3_changes64(db_) : 0;
    }
    return r;
  }

  UpdatableResult SelectForUpdate(std::u16string_view sql, std::span<const Param> params) override {
    std::lock_guard lock(*mu_);
    ReadUnread();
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
    StatementCache::Entry* kept = nullptr;
    StatementUse use(PrepareStatement(withIdentity, false, &kept));
    sqlite3_stmt* st = use.get();
    UpdatableResult r;
    const bool lazy = kept && !sqlite3_get_autocommit(db_);
    if (lazy && kept->plan) {
      if (ReadPlanned(*kept->plan, params, &target->rowIds, r.rowset)) {
        for (const std::u16string& origin : kept->plan->origins) {
          target->baseColumns.emplace_back(origin);
        }
        for (const Column& c : r.rowset.columns) target->types.push_back(c.type);
        r.target = std::move(target);
        return r;
      }
      kept->plan.reset();
      target->rowIds.clear();
      r.rowset = RowSet{};
    }
    Bind(st, params);
    r.rowset = ReadRows(st, 1, &target->rowIds, [&] {
      const auto* idTable = static_cast<const char16_t*>(sqlite3_column_table_name16(st, 0));
      if (!idTable || !base::EqualsAsciiNoCase(idTable, shape->tableName)) {
        Fail(u"The statement cannot give an updatable row: its table has no row identity.");
      }
      const int n = sqlite3_column_count(st);
      for (int i = 1; i < n; ++i) {
        const auto* t = static_cast<const char16_t*>(sqlite3_column_table_name16(st, i));
        const auto* origin = static_cast<const char16_t*>(sqlite3_column_origin_name16(st, i));
        if (t && origin && base::EqualsAsciiNoCase(t, shape->tableName)) {
          target->baseColumns.emplace_back(std::u16string(origin));
        } else {
          target->baseColumns.emplace_back(std::nullopt);  // an expression: read only
        }
      }
    });
    for (const Column& c : r.rowset.columns) target->types.push_back(c.type);
    if (lazy && !kept->noPlan && HasLongBytes(r.rowset)) {
      kept->plan = MakePlan(translated, st, 1, r.rowset.columns, &target->identity);
      kept->noPlan = !kept->plan;
    }
    r.target = std::move(target);
    return r;
  }

  void WriteRow(const UpdateTarget& t, std::size_t row,
                std::span<const ColumnChange> changes) override {
    std::lock_guard lock(*mu_);
    ReadUnread();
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
    std::lock_guard lock(*mu_);
    ReadUnread();
    Control(kBegin);
    wrote_ = false;
    conflicted_ = false;
    deferred_ = true;
  }
  void BeginForWrites() override {
    std::lock_guard lock(*mu_);
    ReadUnread();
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
    std::lock_guard lock(*mu_);
    return conflicted_;
  }
  void LimitWaits(std::chrono::milliseconds limit) override {
    std::lock_guard lock(*mu_);
    waitLimit_ = std::clamp<std::chrono::milliseconds>(limit, std::chrono::milliseconds(1),
                                                       std::chrono::hours(24));
    sqlite3_busy_timeout(db_, static_cast<int>(waitLimit_.count()));
  }
  // Not under mu_, which the statement to be ended holds: SQLite takes an interruption from any
  // thread while the connection is open, and the caller keeps the session alive meanwhile.
  void Interrupt() noexcept override { sqlite3_interrupt(db_); }
  bool Wrote() const noexcept override {
    std::lock_guard lock(*mu_);
    return wrote_;
  }
  void Commit() override {
    std::lock_guard lock(*mu_);
    ReadUnread();
    if (!sqlite3_get_autocommit(db_)) Control(kCommit);
    LeaveQueue();
  }
  void Rollback() noexcept override {
    std::lock_guard lock(*mu_);
    ReadUnread();
    RollbackLocked();
  }
  bool InTransaction() const override {
    std::lock_guard lock(*mu_);
    return !sqlite3_get_autocommit(db_);
  }

  bool Reset() noexcept override {
    std::lock_guard lock(*mu_);
    ReadUnread();
    RollbackLocked();
    if (!sqlite3_get_autocommit(db_)) return false;
    // Prepared statements stay: each is reset with its bindings cleared after use, and SQLite
    // prepares one again by itself when the schema it was built on changes.
    ++epoch_;
    // Temporary objects and attached databases would be visible to the next user: such a
    // session is closed rather than cleaned. Attached databases come after main and temp.
    if (sqlite3_db_name(db_, 2) != nullptr) return false;
    // Only a statement that creates something can leave a temporary object behind; one
    // prepared once may run again from the cache without being prepared anew, so a session
    // that ever prepared one looks every time.
    if (mayCreate_ && !tempObjects_) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v3(db_, "SELECT count(*) FROM temp.sqlite_master", -1,
                             SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return false;
      }
      tempObjects_.reset(raw);
    }
    if (mayCreate_) {
      const bool hasTemp = sqlite3_step(tempObjects_.get()) != SQLITE_ROW ||
                           sqlite3_column_int64(tempObjects_.get(), 0) != 0;
      sqlite3_reset(tempObjects_.get());
      if (hasTemp) return false;
    }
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
    bool readOnly;
    {
      std::lock_guard lock(*mu_);
      readOnly = sqlite3_db_readonly(db_, "main") == 1;
    }
    return readOnly == (::faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) != 0);
  }

 private:
  // Callers hold mu_.
  // `kept`, when given, is set to the statement's cache entry when it is kept.
  StatementUse PrepareStatement(std::u16string_view sql, bool translate,
                                StatementCache::Entry** kept = nullptr) {
    StatementCache::Key key{};
    if (StatementCache::Entry* e = cache_.Find(sql, &key)) {
      if (kept) *kept = e;
      return StatementUse(e->st.get());
    }
    const bool keep = cache_.SeenBefore(key);
    // In UTF-8, converted by the platform as bound texts are: SQLite would convert a UTF-16
    // text itself, into a block of its own, on every preparation.
    if (translate) {
      com::Utf16ToUtf8(dialect::TranslateTop(sql), sqlText_);
    } else {
      com::Utf16ToUtf8(sql, sqlText_);
    }
    const std::string& text = sqlText_;
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      Fail(u"The command text is too long.");
    }
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, text.data(), static_cast<int>(text.size()),
                                keep ? SQLITE_PREPARE_PERSISTENT : 0, &raw, &tail);
    StmtPtr st(raw);
    if (rc != SQLITE_OK) Fail(ErrorMessage(db_));
    if (!st) Fail(com::hr(0x80040E0C), u"Command text was not set for the command object.");
    // One statement per command: anything but blanks, ';' and comments after it is refused.
    const char* rest = tail;
    const char* end = text.data() + text.size();
    while (rest && rest < end) {
      sqlite3_stmt* more = nullptr;
      const char* next = nullptr;
      int more_rc = sqlite3_prepare_v2(db_, rest, static_cast<int>(end - rest), &more, &next);
      if (more || more_rc != SQLITE_OK) {
        sqlite3_finalize(more);
        Fail(u"The command text holds more than one statement.");
      }
      if (!next || next == rest) break;
      rest = next;
    }
    if (sqlText_.capacity() > kKeptSqlText) std::string().swap(sqlText_);
    if (!keep) return StatementUse(std::move(st));
    StatementCache::Entry* e = cache_.Put(key, std::move(st));
    if (kept) *kept = e;
    return StatementUse(e->st.get());
  }

  // Reads the long values handed out and still held, before anything else runs.
  void ReadUnread() noexcept {
    if (unread_.empty()) return;
    for (std::weak_ptr<LongBlob>& w : unread_) {
      if (std::shared_ptr<LongBlob> v = w.lock()) v->ReadNow();
    }
    unread_.clear();
  }

  static bool HasLongBytes(const RowSet& rs) {
    for (std::size_t i = 0; i < rs.columns.size(); ++i) {
      if (!IsBinaryType(rs.columns[i].type)) continue;
      for (const auto row : rs.rows) {
        if (row[i].IsByteArray() &&
            static_cast<sqlite3_int64>(row[i].ByteView().size()) >= kLongBlob) {
          return true;
        }
      }
    }
    return false;
  }

  // The lazy form of `translated`, whose statement `st` has just been stepped through (so it
  // describes its columns as they are), with `first` leading columns of its own (a row
  // identity, named by `identity`); null when its columns are not all the table's own.
  std::unique_ptr<LazyPlan> MakePlan(const std::u16string& translated, sqlite3_stmt* st, int first,
                                     const provider::ColumnList& columns,
                                     const std::u16string* identity) {
    std::optional<dialect::SingleTableSelect> shape = dialect::ParseSingleTableSelect(translated);
    if (!shape) return nullptr;
    const int n = sqlite3_column_count(st);
    if (n - first != static_cast<int>(columns.size())) return nullptr;
    auto plan = std::make_unique<LazyPlan>();
    auto source = std::make_shared<BlobSource>();
    std::u16string list;
    std::u16string lengths;
    int lengthAt = n - first + 1;
    for (int i = first; i < n; ++i) {
      // In UTF-8 only: asking in another encoding too would end the first answer's life.
      const char* database = sqlite3_column_database_name(st, i);
      const char* table8 = sqlite3_column_table_name(st, i);
      const char* origin8 = sqlite3_column_origin_name(st, i);
      if (!database || !table8 || !origin8 ||
          !base::EqualsAsciiNoCase(com::Utf8ToUtf16(table8), shape->tableName)) {
        return nullptr;
      }
      const std::u16string origin = com::Utf8ToUtf16(origin8);
      if (i == first) {
        source->database = database;
        source->table = table8;
      } else if (source->database != database || source->table != table8) {
        return nullptr;
      }
      source->columns.emplace_back(origin8);
      plan->origins.emplace_back(origin);
      const Column& c = columns[static_cast<std::size_t>(i - first)];
      const std::u16string column = shape->qualifier + u"." + dialect::QuoteIdentifier(origin);
      list += u", ";
      if (IsBinaryType(c.type)) {
        const std::u16string isLong = u"typeof(" + column + u") = 'blob' AND length(" + column +
                                      u") >= " + com::Utf8ToUtf16(std::to_string(kLongBlob));
        list += u"CASE WHEN " + isLong + u" THEN NULL ELSE " + column + u" END";
        lengths += u", CASE WHEN " + isLong + u" THEN length(" + column + u") END";
        plan->lengthAt.push_back(lengthAt++);
      } else {
        list += column;
        plan->lengthAt.push_back(-1);
      }
      list += u" AS " + dialect::QuoteIdentifier(c.name);
      plan->typed.push_back(sqlite3_column_decltype(st, i) != nullptr);
    }
    const std::u16string id = identity ? *identity : IdentityName(*shape);
    const std::u16string text = u"SELECT " + shape->qualifier + u"." + id + list + lengths + u" " +
                                translated.substr(shape->fromAt);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare16_v3(db_, text.data(), static_cast<int>(text.size() * 2),
                             SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return nullptr;
    }
    plan->st.reset(raw);
    if (sqlite3_column_count(raw) != lengthAt ||
        sqlite3_bind_parameter_count(raw) != sqlite3_bind_parameter_count(st)) {
      return nullptr;
    }
    plan->reprepared = sqlite3_stmt_status(raw, SQLITE_STMTSTATUS_REPREPARE, 0);
    plan->columns = columns;
    plan->source = std::move(source);
    return plan;
  }

  // Runs a lazy plan into `rs` (its row identities into `ids`, when given). False when the
  // plan no longer fits: the statement as written is to be run instead.
  bool ReadPlanned(const LazyPlan& plan, std::span<const Param> params,
                   std::vector<sqlite3_int64>* ids, RowSet& rs) {
    sqlite3_stmt* st = plan.st.get();
    struct Done {
      sqlite3_stmt* st;
      ~Done() {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
      }
    } done{st};
    Bind(st, params);
    int rc = sqlite3_step(st);
    if ((rc != SQLITE_ROW && rc != SQLITE_DONE) ||
        sqlite3_stmt_status(st, SQLITE_STMTSTATUS_REPREPARE, 0) != plan.reprepared) {
      return false;
    }
    rs.columns = plan.columns;
    const std::size_t m = plan.columns.size();
    rs.rows = provider::Rows(m);
    std::u16string text;
    std::vector<std::shared_ptr<LongBlob>> handed;
    for (; rc == SQLITE_ROW; rc = sqlite3_step(st)) {
      const sqlite3_int64 id = sqlite3_column_int64(st, 0);
      const provider::Rows::Row<com::Variant> row = rs.rows.AddRow();
      for (std::size_t k = 0; k < m; ++k) {
        const int length = plan.lengthAt[k];
        if (length >= 0 && sqlite3_column_type(st, length) != SQLITE_NULL) {
          auto v = std::make_shared<LongBlob>(mu_, db_, plan.source, k, id,
                                              static_cast<LONG>(sqlite3_column_int64(st, length)));
          rs.deferred.push_back({rs.rows.size() - 1, k, v});
          handed.push_back(std::move(v));
        } else {
          ReadValue(st, static_cast<int>(k) + 1, text, row[k]);
        }
      }
      if (ids) ids->push_back(id);
    }
    if (rc != SQLITE_DONE) FailStep();
    // As ReadRows does: a column without a declared type takes its type from the first row.
    TypeUntyped(plan.typed, rs);
    for (std::shared_ptr<LongBlob>& v : handed) unread_.push_back(v);
    return true;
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
  // A kept statement's description is reused while its schema is the one it was made under.
  RowSet ReadRows(sqlite3_stmt* st, int first, std::vector<sqlite3_int64>* ids = nullptr,
                  const std::function<void()>& onColumns = {},
                  StatementCache::Entry* kept = nullptr) {
    int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) FailStep();
    if (onColumns) onColumns();
    RowSet rs;
    const int n = sqlite3_column_count(st);
    const auto width = static_cast<std::size_t>(std::max(n - first, 0));
    std::u16string text;  // each text value on its way into its BSTR
    const int reprepared = sqlite3_stmt_status(st, SQLITE_STMTSTATUS_REPREPARE, 0);
    StatementCache::Entry::Described* described = kept ? &kept->described : nullptr;
    MadeColumns* made = nullptr;
    if (!described || described->reprepared != reprepared || described->first != first) {
      made = &Describe(st, first, n);
      rs.columns = made->columns;
      if (described) {
        described->reprepared = reprepared;
        described->first = first;
        described->columns = made->columns;
        described->typed = made->typed;
      }
    } else {
      rs.columns = described->columns;
    }
    const std::vector<bool>& typed = described ? described->typed : made->typed;
    rs.rows = provider::Rows(width);
    for (; rc == SQLITE_ROW; rc = sqlite3_step(st)) {
      const provider::Rows::Row<com::Variant> row = rs.rows.AddRow();
      for (int i = first; i < n; ++i)
        ReadValue(st, i, text, row[static_cast<std::size_t>(i - first)]);
      if (ids) ids->push_back(sqlite3_column_int64(st, 0));
    }
    if (rc != SQLITE_DONE) FailStep();
    TypeUntyped(typed, rs);
    // The next result of the statement most likely shows the same types.
    if (described) {
      described->columns = rs.columns;
    } else {
      made->columns = rs.columns;
    }
    return rs;
  }

  // Columns made from what SQLite says of them, the names and declared types (UTF-8), which
  // is all they are made from: a statement that is not kept (one with literal values in it is
  // new at every call) finds those of an earlier one with the same columns.
  struct MadeColumns {
    std::string key;  // each column's name, NUL, \1 or \2 and the declared type, NUL
    provider::ColumnList columns;
    std::vector<bool> typed;  // the column has a declared type
  };
  MadeColumns& Describe(sqlite3_stmt* st, int first, int n) {
    std::string& key = describing_.key;
    key.clear();
    bool named = true;
    for (int i = first; i < n && named; ++i) {
      const char* name = sqlite3_column_name(st, i);
      const char* declared = sqlite3_column_decltype(st, i);
      named = name != nullptr;
      key.append(name ? name : "").push_back('\0');
      key.push_back(declared ? '\2' : '\1');
      key.append(declared ? declared : "").push_back('\0');
    }
    if (named) {
      for (MadeColumns& m : made_) {
        if (m.key == key) return m;
      }
    }
    std::vector<Column> columns;
    std::vector<bool> typed;
    columns.reserve(static_cast<std::size_t>(std::max(n - first, 0)));
    for (int i = first; i < n; ++i) {
      std::optional<Column> c = FromDeclaredType(sqlite3_column_decltype(st, i));
      typed.push_back(c.has_value());
      columns.push_back(c.value_or(Column{}));
      columns.back().name = ColumnName(st, i);
    }
    // A name SQLite could not give (out of memory) is not remembered by it.
    MadeColumns& m = named ? made_[nextMade_] : describing_;
    if (named) {
      nextMade_ = (nextMade_ + 1) % made_.size();
      m.key = key;
    }
    m.columns = provider::ColumnList(std::move(columns));
    m.typed = std::move(typed);
    return m;
  }

  // A column without a declared type takes the type of its first value; a copy of the list
  // is made only when one differs from what the list says.
  static void TypeUntyped(const std::vector<bool>& typed, RowSet& rs) {
    std::vector<Column>* edited = nullptr;
    for (std::size_t i = 0; i < typed.size(); ++i) {
      if (typed[i]) continue;
      const Column want =
          rs.rows.empty() ? Column{u"", adVarWChar, 4000} : FromValue(rs.rows[0][i]);
      const Column& is = rs.columns[i];
      if (is.type == want.type && is.definedSize == want.definedSize) continue;
      if (!edited) edited = &rs.columns.Edit();
      (*edited)[i].type = want.type;
      (*edited)[i].definedSize = want.definedSize;
    }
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
    auto* session = static_cast<SqliteSession*>(self);
    if (action == SQLITE_PRAGMA && name && sqlite3_stricmp(name, "case_sensitive_like") == 0) {
      session->likeChanged_ = true;
    }
    if ((action >= SQLITE_CREATE_INDEX && action <= SQLITE_CREATE_VIEW) ||
        action == SQLITE_CREATE_VTABLE) {
      session->mayCreate_ = true;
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
      for (const std::u16string& n : names)
        shadowed = shadowed || base::EqualsAsciiNoCase(n, candidate);
      if (!shadowed) return std::u16string(candidate);
    }
    Fail(u"The statement cannot give an updatable row: its table has no row identity.");
  }

  // Every use of db_ and of its statements holds it, from the session's and its long values'
  // threads alike (only Interrupt does not): the connection is opened without SQLite's own
  // mutex, which would take a lock pair on every call into it. Shared with the long values
  // read later.
  const std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  sqlite3* db_;
  std::string path_;
  dev_t dev_;
  ino_t ino_;
  StatementCache cache_;
  std::vector<std::weak_ptr<LongBlob>> unread_;  // long values handed out and not yet read
  std::vector<std::string> bindBuffers_;
  std::array<MadeColumns, 8> made_;  // see Describe; the oldest goes first
  std::size_t nextMade_ = 0;
  MadeColumns describing_;  // Describe's key being made, and columns it does not keep
  // The text of the statement being prepared, kept up to this size.
  static constexpr std::size_t kKeptSqlText = 16384;
  std::string sqlText_;
  StmtPtr tempObjects_;  // the provider's own check, kept for the session's lifetime
  StmtPtr control_[kControlStatements];
  bool likeChanged_ = false;
  bool mayCreate_ = false;  // a statement that creates a table, view, index or trigger was prepared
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
