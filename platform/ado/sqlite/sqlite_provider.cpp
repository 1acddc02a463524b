#include "platform/ado/sqlite/sqlite_provider.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ado/dialect.h"
#include "platform/ado/errors.h"
#include "platform/base/dates.h"
#include "platform/com/error.h"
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

constexpr std::u16string_view kSource = u"Orlinde SQLite Provider";

// SQLite's allocation statistics take one process-wide mutex on every malloc and free, which
// serializes connections on different threads. Nothing here reads them. Set while the library
// loads, before anything in the process can initialize SQLite; later it could not be changed.
[[maybe_unused]] const int kNoMemoryStatistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
constexpr int kBusyTimeoutMs = 5000;
constexpr std::size_t kStatementCacheSize = 32;

[[noreturn]] void Fail(std::u16string_view message) {
  throw com::Error(com::E_FAIL, std::u16string(kSource), std::u16string(message));
}
[[noreturn]] void Fail(com::HRESULT h, std::u16string_view message) {
  throw com::Error(h, std::u16string(kSource), std::u16string(message));
}

std::u16string ErrorMessage(sqlite3* db) {
  const void* m = sqlite3_errmsg16(db);
  return m ? std::u16string(static_cast<const char16_t*>(m)) : u"unknown error";
}

struct StmtDeleter {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Prepared statements by their text, least recently used dropped first. Looked up by the
// caller's text as it is; only a statement new to the cache copies it.
class StatementCache {
 public:
  sqlite3_stmt* Find(std::u16string_view sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second.get();
  }
  sqlite3_stmt* Put(std::u16string_view sql, StmtPtr st) {
    lru_.emplace_front(std::u16string(sql), std::move(st));
    index_[lru_.front().first] = lru_.begin();
    if (lru_.size() > kStatementCacheSize) {
      index_.erase(lru_.back().first);
      lru_.pop_back();
    }
    return lru_.front().second.get();
  }
  void Clear() {
    index_.clear();
    lru_.clear();
  }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::u16string_view s) const {
      return std::hash<std::u16string_view>{}(s);
    }
  };
  std::list<std::pair<std::u16string, StmtPtr>> lru_;
  std::unordered_map<std::u16string, std::list<std::pair<std::u16string, StmtPtr>>::iterator,
                     TextHash, std::equal_to<>>
      index_;
};

// Resets a statement when it leaves scope, so that it holds no lock between calls.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* st) : st_(st) {}
  ~StatementUse() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3_stmt* st_;
};

std::string Upper(const char* s) {
  std::string r = s ? s : "";
  for (char& c : r) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return r;
}

// "(n)" after the type name, if any.
std::optional<LONG> DeclaredWidth(const std::string& decl) {
  std::size_t open = decl.find('(');
  if (open == std::string::npos) return std::nullopt;
  LONG n = 0;
  bool any = false;
  for (std::size_t i = open + 1; i < decl.size() && decl[i] >= '0' && decl[i] <= '9'; ++i) {
    if (n > 100000000) return std::nullopt;
    n = n * 10 + (decl[i] - '0');
    any = true;
  }
  return any ? std::optional<LONG>(n) : std::nullopt;
}

constexpr LONG kLongTextSize = 1073741823;
constexpr LONG kLongBinarySize = 2147483647;

// The ADO type of a declared column type, as a SQL Server column of that type would show.
std::optional<Column> FromDeclaredType(const char* declared) {
  if (!declared) return std::nullopt;
  const std::string d = Upper(declared);
  auto has = [&](const char* w) { return d.find(w) != std::string::npos; };
  auto starts = [&](const char* w) { return d.rfind(w, 0) == 0; };
  Column c;
  std::optional<LONG> declaredWidth = DeclaredWidth(d);
  if (has("MAX")) declaredWidth.reset();
  // Plain values: GCC's -Wmaybe-uninitialized misreads an optional's payload under -O2 with
  // ThreadSanitizer.
  const bool width = declaredWidth.has_value();
  const LONG size = width ? *declaredWidth : kLongTextSize;
  if (starts("BIGINT")) {
    c.type = adBigInt, c.definedSize = 8;
  } else if (starts("SMALLINT") || starts("TINYINT")) {
    c.type = adSmallInt, c.definedSize = 2;
  } else if (starts("BIT") || starts("BOOL")) {
    c.type = adBoolean, c.definedSize = 2;
  } else if (has("INT")) {
    c.type = adInteger, c.definedSize = 4;
  } else if (starts("NVARCHAR") || starts("NATIONAL")) {
    c.type = width ? adVarWChar : adLongVarWChar, c.definedSize = size;
  } else if (starts("NCHAR")) {
    c.type = width ? adWChar : adLongVarWChar, c.definedSize = size;
  } else if (starts("VARCHAR")) {
    c.type = width ? adVarChar : adLongVarChar, c.definedSize = size;
  } else if (starts("CHAR")) {
    c.type = width ? adChar : adLongVarChar, c.definedSize = size;
  } else if (has("TEXT") || has("CLOB")) {
    c.type = adLongVarWChar, c.definedSize = kLongTextSize;
  } else if (has("BLOB") || has("IMAGE") || has("BINARY")) {
    c.type = adLongVarBinary, c.definedSize = kLongBinarySize;
  } else if (has("REAL") || has("FLOA") || has("DOUB") || has("NUMERIC") || has("DECIMAL") ||
             has("MONEY")) {
    c.type = adDouble, c.definedSize = 8;
  } else if (has("DATE") || has("TIME")) {
    c.type = adDate, c.definedSize = 8;
  } else {
    return std::nullopt;
  }
  return c;
}

// An expression column takes its type from the value it gave in the first row.
Column FromValue(const com::Variant& v) {
  Column c;
  switch (v.vt()) {
    case com::VT_I4:
      c.type = adInteger, c.definedSize = 4;
      break;
    case com::VT_I8:
      c.type = adBigInt, c.definedSize = 8;
      break;
    case com::VT_R8:
      c.type = adDouble, c.definedSize = 8;
      break;
    case com::VT_ARRAY | com::VT_UI1:
      c.type = adLongVarBinary, c.definedSize = kLongBinarySize;
      break;
    default:
      c.type = adVarWChar, c.definedSize = 4000;
  }
  return c;
}

// SQLite reads U+FFFE and U+FFFF as U+FFFD; every other well-formed character it keeps.
bool HasFffeOrFfff(std::string_view utf8) {
  for (std::size_t at = utf8.find("\xEF\xBF"); at != std::string_view::npos;
       at = utf8.find("\xEF\xBF", at + 1)) {
    if (at + 2 < utf8.size() && (utf8[at + 2] == '\xBE' || utf8[at + 2] == '\xBF')) return true;
  }
  return false;
}

com::Variant ReadValue(sqlite3_stmt* st, int i, std::u16string& scratch) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: {
      sqlite3_int64 n = sqlite3_column_int64(st, i);
      if (n >= INT32_MIN && n <= INT32_MAX) return com::Variant::I4(static_cast<std::int32_t>(n));
      return com::Variant::I8(n);
    }
    case SQLITE_FLOAT:
      return com::Variant::R8(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
      // Well-formed UTF-8, as everything written through the platform is, is converted by
      // the platform, into a buffer kept for the whole result: SQLite's own conversion would
      // allocate one per value under its mutex. Anything else goes through SQLite's
      // conversion, as it always has, so that what it makes of such text stays the same.
      const auto* u8 = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      const std::string_view text(u8 ? u8 : "",
                                  u8 ? static_cast<std::size_t>(sqlite3_column_bytes(st, i)) : 0);
      if (u8 && !HasFffeOrFfff(text) && com::Utf8ToUtf16IfValid(text, scratch)) {
        return com::Variant::Text(scratch);
      }
      const auto* p = static_cast<const char16_t*>(sqlite3_column_text16(st, i));
      std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes16(st, i)) / 2;
      return com::Variant::Text(std::u16string_view(p ? p : u"", p ? n : 0));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
      std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
      return com::Variant::Bytes(std::span<const std::uint8_t>(p, p ? n : 0));
    }
    default:
      return com::Variant::Null();
  }
}

// A DATE as 'yyyy-mm-dd hh:nn:ss'.
std::u16string DateText(double date) {
  const base::DateParts p = base::SplitDate(date, 86400);
  char buf[128];
  std::snprintf(
      buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(p.date.year),
      p.date.month, p.date.day, static_cast<long long>(p.timeUnits / 3600),
      static_cast<long long>(p.timeUnits / 60 % 60), static_cast<long long>(p.timeUnits % 60));
  return com::Utf8ToUtf16(buf);
}

bool IsIntegerType(DataTypeEnum t) {
  return t == adInteger || t == adSmallInt || t == adBigInt || t == adBoolean;
}

// Texts up to this length are converted into a buffer the session keeps for the parameter's
// position and bound without a copy; longer ones are handed to SQLite to copy, so that no
// session holds on to a large buffer.
constexpr std::size_t kKeptTextBuffer = 16384;

// `buffer`, when given, must outlive the binding (StatementUse clears it).
void BindText(sqlite3_stmt* st, int i, std::u16string_view text, std::string* buffer = nullptr) {
  // Through the platform's converter, as on every backend: an unpaired surrogate becomes
  // U+FFFD. SQLite's own UTF-16 reading paired it with the next unit, losing that character.
  if (buffer && text.size() <= kKeptTextBuffer) {
    com::Utf16ToUtf8(text, *buffer);
    sqlite3_bind_text64(st, i, buffer->data(), buffer->size(), SQLITE_STATIC, SQLITE_UTF8);
    return;
  }
  const std::string u8 = com::Utf16ToUtf8(text);
  sqlite3_bind_text64(st, i, u8.data(), u8.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int BindByValue(sqlite3_stmt* st, int i, const com::VARIANT& v, std::string* buffer) {
  switch (v.vt) {
    case com::VT_EMPTY:
    case com::VT_NULL:
      return sqlite3_bind_null(st, i);
    case com::VT_I2:
      return sqlite3_bind_int(st, i, v.iVal);
    case com::VT_I4:
      return sqlite3_bind_int(st, i, v.lVal);
    case com::VT_I8:
      return sqlite3_bind_int64(st, i, v.llVal);
    case com::VT_UI1:
      return sqlite3_bind_int(st, i, v.bVal);
    case com::VT_BOOL:
      return sqlite3_bind_int(st, i, v.boolVal ? 1 : 0);
    case com::VT_R8:
      return sqlite3_bind_double(st, i, v.dblVal);
    case com::VT_DATE:
      BindText(st, i, DateText(v.date), buffer);
      return SQLITE_OK;
    case com::VT_BSTR:
      BindText(st, i, com::BstrView(v.bstrVal), buffer);
      return SQLITE_OK;
    case com::VT_ARRAY | com::VT_UI1: {
      // Bound in place: the caller's value outlives the step, and StatementUse clears the
      // bindings before it returns.
      const com::SAFEARRAY* sa = v.parray;
      const bool vector = sa && sa->cDims == 1 && sa->cbElements == 1;
      const sqlite3_uint64 size = vector ? sa->rgsabound[0].cElements : 0;
      if (size == 0) return sqlite3_bind_zeroblob(st, i, 0);  // empty, not Null
      return sqlite3_bind_blob64(st, i, sa->pvData, size, SQLITE_STATIC);
    }
    default:
      Fail(com::DISP_E_TYPEMISMATCH, u"A parameter value has a type the provider cannot send.");
  }
}

// Sends `value` the way a column of ADO type `type` receives it.
void BindParam(sqlite3_stmt* st, int i, DataTypeEnum type, const com::Variant& value,
               std::string* buffer) {
  const com::VARIANT& v = value.raw();
  int rc = SQLITE_OK;
  if (v.vt == com::VT_EMPTY || v.vt == com::VT_NULL) {
    rc = sqlite3_bind_null(st, i);
  } else if (IsTextType(type) || type == adDate) {
    if (v.vt == com::VT_BSTR || v.vt == com::VT_DATE) {
      rc = BindByValue(st, i, v, buffer);
    } else {
      BindText(st, i, value.ToText(), buffer);
    }
  } else if (IsIntegerType(type)) {
    if (v.vt == com::VT_I8 || v.vt == com::VT_BOOL) {
      rc = BindByValue(st, i, v, buffer);  // a Boolean as 1 or 0
    } else {
      rc = sqlite3_bind_int(st, i, value.ToI4());
    }
  } else if (type == adDouble) {
    com::Variant d;
    com::check(com::VariantChangeType(d.out(), &v, 0, com::VT_R8));
    rc = sqlite3_bind_double(st, i, d.raw().dblVal);
  } else if (IsBinaryType(type)) {
    rc = BindByValue(st, i, v, buffer);  // a byte array as a blob; text stays text
  } else {
    rc = BindByValue(st, i, v, buffer);
  }
  if (rc != SQLITE_OK) Fail(u"A parameter could not be bound.");
}

// SQLite hands its write lock to whichever waiter polls first, so under load a thread can lose
// every round until its busy time-out runs out. Transactions of this process on one database
// file therefore queue here first, in arrival order; only other processes meet SQLite's own
// busy handling.
class WriterQueue {
 public:
  static std::shared_ptr<WriterQueue> For(dev_t dev, ino_t ino) {
    static std::mutex mu;
    static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<WriterQueue>> queues;
    std::lock_guard lock(mu);
    std::weak_ptr<WriterQueue>& slot = queues[{dev, ino}];
    std::shared_ptr<WriterQueue> q = slot.lock();
    if (!q) {
      q = std::make_shared<WriterQueue>();
      slot = q;
    }
    return q;
  }

  // False when the turn did not come within the time-out.
  bool Acquire(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    const std::uint64_t me = next_++;
    waiting_.push_back(me);
    const bool got = cv_.wait_for(lock, timeout, [&] { return !held_ && waiting_.front() == me; });
    if (got) {
      held_ = true;
      waiting_.pop_front();
    } else {
      std::erase(waiting_, me);
      cv_.notify_all();
    }
    return got;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::uint64_t> waiting_;
  std::uint64_t next_ = 0;
  bool held_ = false;
};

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
  sqlite3_stmt* PrepareStatement(std::u16string_view sql, bool translate) {
    if (sqlite3_stmt* st = cache_.Find(sql)) return st;
    const std::u16string text = translate ? dialect::TranslateTop(sql) : std::u16string(sql);
    sqlite3_stmt* raw = nullptr;
    const void* tail = nullptr;
    int rc = sqlite3_prepare16_v3(db_, text.data(), static_cast<int>(text.size() * 2),
                                  SQLITE_PREPARE_PERSISTENT, &raw, &tail);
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
    return cache_.Put(sql, std::move(st));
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
    // Never SQLITE_OPEN_CREATE: a missing database is an error, not a new empty one.
    int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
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
    return std::make_unique<SqliteSession>(raw, std::move(path), fs.st_dev, fs.st_ino);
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
