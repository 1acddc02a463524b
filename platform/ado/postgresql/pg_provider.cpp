#include "platform/ado/postgresql/pg_provider.h"

#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/ado/dialect.h"
#include "platform/ado/errors.h"
#include "platform/ado/postgresql/pg_connect.h"
#include "platform/ado/postgresql/pg_sql.h"
#include "platform/ado/postgresql/pg_values.h"
#include "platform/com/error.h"
#include "platform/com/utf.h"

namespace ado::postgresql {
namespace {

using provider::Column;
using provider::ColumnChange;
using provider::ExecResult;
using provider::Param;
using provider::RowSet;
using provider::UpdatableResult;
using provider::UpdateTarget;

constexpr std::u16string_view kSource = u"Orlinde PostgreSQL Provider";
constexpr int kDefaultConnectTimeout = 15;
constexpr const char* kBegin = "BEGIN ISOLATION LEVEL SERIALIZABLE";
// The advisory lock key of the writers' turn on a database ("Orlinde" in ASCII).
constexpr const char* kWriterTurn = "22362333111018597";
// Fixed session settings the value conversions and the statement lexer rely on.
constexpr const char* kSessionOptions =
    "-c DateStyle=ISO,MDY -c IntervalStyle=postgres -c bytea_output=hex "
    "-c standard_conforming_strings=on -c extra_float_digits=3";

std::atomic<std::uint64_t> g_roundTrips{0};
void RoundTrip() noexcept {
  g_roundTrips.fetch_add(1, std::memory_order_relaxed);
}

[[noreturn]] void Fail(std::u16string_view message) {
  throw com::Error(com::E_FAIL, std::u16string(kSource), std::u16string(message));
}
[[noreturn]] void Fail(com::HRESULT h, std::u16string_view message) {
  throw com::Error(h, std::u16string(kSource), std::u16string(message));
}

// libpq's messages run over several lines; an error text is one.
std::string OneLine(const char* text) {
  std::string out;
  bool blank = false;
  for (const char* p = text ? text : ""; *p; ++p) {
    const bool ws = *p == '\n' || *p == '\r' || *p == '\t' || *p == ' ';
    if (ws) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += *p;
  }
  return out.empty() ? "unknown error" : out;
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

struct WireParams {
  std::vector<WireParam> params;
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;

  void Add(WireParam p) { params.push_back(std::move(p)); }
  // Empties it for the next statement; the arrays keep their room.
  void Clear() noexcept {
    params.clear();
    types.clear();
    values.clear();
    lengths.clear();
    formats.clear();
  }
  void Seal() {
    types.clear();
    values.clear();
    lengths.clear();
    formats.clear();
    types.reserve(params.size());
    values.reserve(params.size());
    lengths.reserve(params.size());
    formats.reserve(params.size());
    for (const WireParam& p : params) {
      types.push_back(p.type);
      // A text value is sent as a C string: bytes keeps its terminator.
      values.push_back(p.null ? nullptr : p.lent.data() ? p.lent.data() : p.bytes.c_str());
      lengths.push_back(static_cast<int>(p.Data().size()));
      formats.push_back(p.binary ? 1 : 0);
    }
  }
};

// Statement texts as keys, looked up by a view without a copy and compared as bytes.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::u16string_view s) const noexcept {
    return std::hash<std::u16string_view>{}(s);
  }
};
struct TextEqual {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const noexcept {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
  }
};

// What SelectForUpdate and the ordering rule need to know of a table.
struct TableInfo {
  Oid oid = 0;
  char kind = 0;                          // pg_class.relkind
  std::map<int, std::u16string> columns;  // attnum -> name
  std::u16string identity;                // first identity or serial column, or empty
  // Read or confirmed against the catalog since the session's last reset.
  bool checked = true;

  bool SameFacts(const TableInfo& o) const {
    return oid == o.oid && kind == o.kind && columns == o.columns && identity == o.identity;
  }
};

// What the catalog says of a table (see TableInfo), by its name as written ($1).
constexpr const char* kTableQuery =
    "SELECT c.oid, c.relkind::text, a.attnum, a.attname, "
    "       (a.attidentity <> '' OR COALESCE(pg_catalog.pg_get_expr(d.adbin, d.adrelid) "
    "        LIKE 'nextval(%', false)) "
    "FROM pg_catalog.pg_class c "
    "LEFT JOIN pg_catalog.pg_attribute a "
    "  ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
    "LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
    "WHERE c.oid = pg_catalog.to_regclass($1) ORDER BY a.attnum";

// The facts in an answer to kTableQuery; null when there is no such table.
std::unique_ptr<TableInfo> ReadTableInfo(const PGresult* r) {
  std::unique_ptr<TableInfo> info;
  for (int row = 0; row < PQntuples(r); ++row) {
    if (!info) {
      info = std::make_unique<TableInfo>();
      info->oid = static_cast<Oid>(std::stoul(PQgetvalue(r, row, 0)));
      info->kind = PQgetvalue(r, row, 1)[0];
    }
    if (PQgetisnull(r, row, 2)) continue;
    std::u16string name = com::Utf8ToUtf16(PQgetvalue(r, row, 3));
    if (info->identity.empty() && PQgetvalue(r, row, 4)[0] == 't') info->identity = name;
    info->columns[std::stoi(PQgetvalue(r, row, 2))] = std::move(name);
  }
  return info;
}

// A statement was made from kept table facts that the catalog no longer confirms; nothing of
// it ran, and it is made again from the facts as they are.
struct StaleFacts {};

class PgSession;

class PgTarget final : public UpdateTarget {
 public:
  bool IsUpdatable(std::size_t column) const override {
    return column < baseColumns.size() && !baseColumns[column].empty();
  }

  const PgSession* owner = nullptr;
  std::uint64_t epoch = 0;
  std::u16string table;                     // as written in the statement
  std::vector<std::u16string> baseColumns;  // empty for an expression column
  std::vector<Oid> types;
  // The row versions fetched: a (ctid, xmin) pair names exactly one version of one row, so a
  // write through it changes that row or, when anyone changed it since, nothing.
  struct Version {
    std::string ctid;
    std::string xmin;
  };
  mutable std::vector<Version> rows;
};

// Global transaction identifiers: this host and process, a random start and a counter, so
// that no two prepared transactions anywhere share one.
std::string NewGid() {
  static const std::string prefix = [] {
    char host[65] = {};
    if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "host");
    std::random_device rd;
    return "orlinde:" + std::string(host) + ":" + std::to_string(::getpid()) + ":" +
           std::to_string((static_cast<std::uint64_t>(rd()) << 32) | rd()) + ":";
  }();
  static std::atomic<std::uint64_t> counter{0};
  std::string gid = prefix + std::to_string(++counter);
  for (char& c : gid) {
    if (c == '\'' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  return gid;
}

// Whether a statement only reads, as far as its first word tells: Select, Values, Show and
// Table. (A Select can call a function that writes; what is said here is only a hint for
// how the method's next transactions begin.)
bool IsPlainRead(std::u16string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && (sql[i] == u' ' || sql[i] == u'\t' || sql[i] == u'\r' ||
                            sql[i] == u'\n' || sql[i] == u'(')) {
    ++i;
  }
  std::u16string word;
  for (; i < sql.size() && word.size() < 7; ++i) {
    const char16_t c = sql[i];
    if (c >= u'a' && c <= u'z') {
      word += static_cast<char16_t>(c - 32);
    } else if (c >= u'A' && c <= u'Z') {
      word += c;
    } else {
      break;
    }
  }
  return word == u"SELECT" || word == u"VALUES" || word == u"SHOW" || word == u"TABLE";
}

class PgSession;

// Byte values from this length on, of an updatable row, are read only when asked for.
constexpr int kLongBytes = 32768;

// A long bytea value of an updatable row, read again by the row version's ctid when asked for.
// The session reads it itself before it runs anything else (a statement, a transaction's
// end, a reset), inside the serializable transaction that fetched the row: its snapshot still
// holds that version, so the value read is the value the row had. Guarded by the session's
// mutex, which it shares.
class LongBytes final : public provider::LongValue {
 public:
  LongBytes(std::shared_ptr<std::mutex> mu, PgSession* session, std::string query,
            PgTarget::Version version, LONG size)
      : mu_(std::move(mu)),
        session_(session),
        query_(std::move(query)),
        version_(std::move(version)),
        size_(size) {}
  com::Variant Take() override;
  LONG Size() const override { return size_; }
  // Under the session's mutex. Once; a failure is kept for Take.
  void ReadNow() noexcept;

 private:
  const std::shared_ptr<std::mutex> mu_;
  PgSession* session_;  // null once read
  const std::string query_;
  const PgTarget::Version version_;  // the row version fetched
  const LONG size_;
  com::Variant value_;
  bool failed_ = false;
  std::u16string error_;
};

class PgSession final : public provider::Session {
 public:
  PgSession(PGconn* conn, bool canPrepare)
      : conn_(conn), canPrepare_(canPrepare), cancel_(PQgetCancel(conn)) {}
  ~PgSession() override {
    {
      std::lock_guard lock(*mu_);
      ReadUnread();
    }
    RollbackLocked();
    if (cancel_) PQfreeCancel(cancel_);
    PQfinish(conn_);
  }

  bool Conflicted() const noexcept override {
    std::lock_guard lock(*mu_);
    return conflicted_;
  }
  bool Wrote() const noexcept override {
    std::lock_guard lock(*mu_);
    return wrote_;
  }
  // Asks the server to end the statement it runs for this session, if any; an idle session is
  // left as it is. PQcancel is made for use from another thread.
  void Interrupt() noexcept override {
    if (!cancel_) return;
    char why[256];
    (void)PQcancel(cancel_, why, sizeof why);
  }

  // Runs `statement` under the session's lock once the session is ready. One made from table
  // facts that the server's catalog no longer confirms is made once more from the fresh ones.
  template <class Statement>
  auto RunReady(Statement&& statement) {
    std::lock_guard lock(*mu_);
    ReadUnread();
    Ready();
    auto attempt = [&] {
      pendingCheck_.reset();
      describeNext_ = false;
      return statement();
    };
    try {
      return attempt();
    } catch (const StaleFacts&) {
      return attempt();
    }
  }

  ExecResult Execute(std::u16string_view sql, std::span<const Param> params) override {
    return RunReady([&] { return ExecuteLocked(sql, params); });
  }

  ExecResult ExecuteLocked(std::u16string_view sql, std::span<const Param> params) {
    Analysis* a = Known(sql);
    Analysis fresh;
    std::u16string translated;
    if (!a) {
      translated = Translate(sql);
      fresh = Analyze(translated);
      a = &fresh;
    }
    if (!IsPlainRead(sql)) {
      wrote_ = true;  // also when it fails: it tried
      ownSnapshot_ = false;
    }
    // A Top over one plain table (whose facts its translation read) can leave its long bytea
    // values to be read when asked for, as an updatable row does.
    LazyForm lazy;
    std::optional<dialect::SingleTableSelect> shape;
    const TableInfo* info = nullptr;
    if (a == &fresh && MayDefer()) {
      shape = dialect::ParseSingleTableSelect(translated);
      info = shape ? Table(shape->table) : nullptr;
    }
    Result r;
    if (info && info->kind == 'r') {
      const Rewrite rewrite = [&](const PGresult* described) {
        return LazyStatement(described, 0, *info, *shape, translated, a->markers, lazy);
      };
      r = Run(*a, params, &rewrite);
    } else {
      r = Run(*a, params);
    }
    ExecResult out;
    switch (PQresultStatus(r.get())) {
      case PGRES_TUPLES_OK:
        out.returnsRows = true;
        if (lazy.bases.empty()) {
          out.rowset = ReadRows(r.get(), 0, a->items, -1, a == &fresh ? nullptr : &a->columns);
        } else {
          out.rowset = ReadRows(r.get(), 2, a->items, PQnfields(r.get()) - lazy.lengths);
          Defer(r.get(), lazy, shape->table, out.rowset);
        }
        break;
      case PGRES_COMMAND_OK: {
        const char* n = PQcmdTuples(r.get());
        if (n && *n) out.rowsAffected = std::stoll(n);
        break;
      }
      default:
        FailWith(r.get());
    }
    return out;
  }

  UpdatableResult SelectForUpdate(std::u16string_view sql, std::span<const Param> params) override {
    return RunReady([&] { return SelectForUpdateLocked(sql, params); });
  }

  UpdatableResult SelectForUpdateLocked(std::u16string_view sql, std::span<const Param> params) {
    std::u16string statement(sql);
    std::optional<dialect::SingleTableSelect> shape =
        dialect::ParseSingleTableSelect(dialect::TranslateTop(statement));
    if (!shape) {
      Fail(
          u"The statement cannot give an updatable row: it must select columns from one table "
          u"(Select ... From <table> [Where ...]).");
    }
    const TableInfo* info = Table(shape->table);
    if (info && info->kind != 'r' && !info->checked) {  // a refusal only on facts read now
      tables_.erase(shape->table);
      pendingCheck_.reset();
      info = Table(shape->table);
    }
    if (!info) Fail(u"The statement cannot give an updatable row: no such table.");
    if (info->kind != 'r') {
      Fail(u"The statement cannot give an updatable row: its table is not a plain table.");
    }
    statement = WithIdentityOrder(statement, *shape, *info);
    const std::u16string translated = dialect::TranslateTop(statement);
    shape = dialect::ParseSingleTableSelect(translated);
    if (!shape) Fail(u"The statement cannot give an updatable row.");
    const std::u16string withVersion = translated.substr(0, shape->selectListAt) +
                                       shape->qualifier + u".ctid, " + shape->qualifier +
                                       u".xmin, " + translated.substr(shape->selectListAt);
    Analysis a = Analyze(withVersion);
    a.items = SelectList(translated);  // the columns shown, and the hint, leave out the version
    a.hint = HintKey(a.items);
    LazyForm lazy;
    const Rewrite rewrite = [&](const PGresult* described) {
      return LazyStatement(described, 2, *info, *shape, translated, a.markers, lazy);
    };
    Result r = Run(a, params, MayDefer() ? &rewrite : nullptr);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) FailWith(r.get());

    auto target = std::make_shared<PgTarget>();
    target->owner = this;
    target->epoch = epoch_;
    target->table = shape->table;
    const int n = PQnfields(r.get()) - lazy.lengths;
    for (int i = 2; i < n; ++i) {
      std::u16string base;
      if (!lazy.bases.empty()) {
        base = lazy.bases[static_cast<std::size_t>(i - 2)];  // as described before the rewrite
      } else if (PQftable(r.get(), i) == info->oid) {
        auto it = info->columns.find(PQftablecol(r.get(), i));
        if (it != info->columns.end()) base = it->second;
      }
      target->baseColumns.push_back(std::move(base));
      target->types.push_back(PQftype(r.get(), i));
    }
    for (int row = 0; row < PQntuples(r.get()); ++row) {
      target->rows.push_back({ValueText(r.get(), row, 0), ValueText(r.get(), row, 1)});
    }
    UpdatableResult out;
    out.rowset = ReadRows(r.get(), 2, a.items, n);
    Defer(r.get(), lazy, shape->table, out.rowset);
    out.target = std::move(target);
    return out;
  }

  void WriteRow(const UpdateTarget& t, std::size_t row,
                std::span<const ColumnChange> changes) override {
    std::lock_guard lock(*mu_);
    ReadUnread();
    Ready();
    const auto* target = dynamic_cast<const PgTarget*>(&t);
    if (!target || target->owner != this || target->epoch != epoch_ || row >= target->rows.size()) {
      Fail(kDbRowNotFound, u"The row no longer belongs to this connection.");
    }
    if (changes.empty()) return;
    wrote_ = true;
    std::u16string sql = u"UPDATE " + target->table + u" SET ";
    WireParams wire;
    for (std::size_t k = 0; k < changes.size(); ++k) {
      const std::size_t c = changes[k].first;
      if (!target->IsUpdatable(c)) ThrowAdo(adErrFeatureNotAvailable, u"Field");
      if (k) sql += u", ";
      sql += dialect::QuoteIdentifier(target->baseColumns[c]) + u" = $" +
             com::Utf8ToUtf16(std::to_string(k + 1));
      wire.Add(EncodeForColumn(target->types[c], changes[k].second, true));
    }
    const std::u16string ctid = com::Utf8ToUtf16(std::to_string(changes.size() + 1));
    const std::u16string xmin = com::Utf8ToUtf16(std::to_string(changes.size() + 2));
    sql += u" WHERE ctid = $" + ctid + u"::tid AND xmin = $" + xmin + u"::xid RETURNING ctid, xmin";
    const PgTarget::Version& version = target->rows[row];
    wire.Add(WireParam{pgtype::kUnspecified, false, false, version.ctid, {}});
    wire.Add(WireParam{pgtype::kUnspecified, false, false, version.xmin, {}});
    Result r = RunWire(com::Utf16ToUtf8(sql), wire, true, nullptr);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) FailWith(r.get());
    if (PQntuples(r.get()) != 1) {
      Fail(kDbRowNotFound,
           u"Row cannot be located for updating. Some values may have been changed since it was "
           u"last read.");
    }
    target->rows[row] = {PQgetvalue(r.get(), 0, 0), PQgetvalue(r.get(), 0, 1)};
  }

  // The BEGIN goes out with the transaction's first statement, in one round trip: the server
  // takes a serializable transaction's snapshot at its first statement anyway.
  void Begin() override {
    std::lock_guard lock(*mu_);
    ReadUnread();
    Ready();
    ownSnapshot_ = true;
    conflicted_ = false;
    wrote_ = false;
    if (beginPending_ || !prepared_.empty() || PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      beginPending_ = false;
      Command(kBegin);  // inside a transaction the server only warns
      return;
    }
    beginPending_ = true;
  }

  // A deferred BEGIN that cannot wait for a statement to go with it. Callers hold mu_.
  void SendPendingBegin() {
    if (beginPending_) {
      beginPending_ = false;
      Command(kBegin);
    }
  }

  // Transactions expected to write take turns on the database, as on the embedded backend,
  // before their snapshot is taken: the serializable checks then never meet two writers at
  // once, where the server's coarse predicate locks (whole pages, whole tables while they are
  // small) would fail one of them, often though they touched different articles. Readers and
  // the writers' own checks stay serializable as ever. The turn is a session-level advisory
  // lock, waited for as long as the transaction may last; it goes with the transaction's end,
  // and with the connection, should the process die.
  void BeginForWrites() override { BeginWithTurn(false); }
  // First runs that are run again should they lose share the turn: they write side by side
  // and mostly pass. A run again takes it alone; the server queues later shared requests
  // behind its waiting one, so it waits only for the writers already under way, and with no
  // writer beside it the serializable checks cannot fail it.
  void BeginForWritesBeside() override { BeginWithTurn(true); }
  void BeginAgain(bool) override { BeginWithTurn(false); }

  void BeginWithTurn(bool shared) {
    std::lock_guard lock(*mu_);
    ReadUnread();
    Ready();
    ownSnapshot_ = true;
    conflicted_ = false;
    wrote_ = false;
    if (!holdsTurn_ && prepared_.empty() && PQtransactionStatus(conn_) == PQTRANS_IDLE &&
        !beginPending_) {
      // RESET gives lock_timeout back the value the session started with, as a reset would.
      const std::string take = std::string(resetDue_ ? "DISCARD SEQUENCES; " : "") +
                               "SET lock_timeout = " + std::to_string(waitLimit_.count()) +
                               "; SELECT pg_advisory_lock" + (shared ? "_shared(" : "(") +
                               kWriterTurn + "); RESET lock_timeout";
      RoundTrip();
      Result r(PQexec(conn_, take.c_str()));
      if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        RoundTrip();
        const Result reset(PQexec(conn_, "RESET lock_timeout"));
        if (r && PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) &&
            std::strcmp(PQresultErrorField(r.get(), PG_DIAG_SQLSTATE), "55P03") == 0) {
          Fail(
              u"The transaction could not take its turn to write within its time-out: other "
              u"writers held the database all along.");
        }
        if (!r) Fail(com::Utf8ToUtf16(OneLine(PQerrorMessage(conn_))));
        FailWith(r.get());
      }
      resetDue_ = false;
      holdsTurn_ = true;
      sharedTurn_ = shared;
    }
    beginPending_ = true;
  }

  void LimitWaits(std::chrono::milliseconds limit) override {
    std::lock_guard lock(*mu_);
    waitLimit_ = std::clamp<std::chrono::milliseconds>(limit, std::chrono::milliseconds(1),
                                                       std::chrono::hours(24));
  }

  void Commit() override {
    std::lock_guard lock(*mu_);
    ReadUnread();
    CommitLocked();
  }

  // The COMMIT, the writer's turn given back and the reset's DISCARD go out together; the
  // COMMIT's answer is read and reported exactly as Commit's.
  void CommitLast() override {
    std::lock_guard lock(*mu_);
    ReadUnread();
    const PGTransactionStatusType status = PQtransactionStatus(conn_);
    if (beginPending_ || !prepared_.empty() || statePossible_ ||
        (status != PQTRANS_INTRANS && status != PQTRANS_INERROR)) {
      CommitLocked();
      return;
    }
    ownSnapshot_ = false;
    const bool failed = status == PQTRANS_INERROR;
    Result r = EndWithReset(true);
    if (!r) Fail(com::Utf8ToUtf16(OneLine(PQerrorMessage(conn_))));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) FailWith(r.get());
    if (std::strcmp(PQcmdStatus(r.get()), "COMMIT") != 0 || failed) {
      Fail(u"The transaction was rolled back: a statement in it failed.");
    }
  }

  void CommitLocked() {
    ownSnapshot_ = false;
    TurnEnd turnEnd{*this};
    if (beginPending_) {  // nothing ran: there is nothing to commit
      beginPending_ = false;
      return;
    }
    if (!prepared_.empty()) {
      Command("COMMIT PREPARED '" + prepared_ + "'");
      prepared_.clear();
      return;
    }
    if (PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
    const bool failed = PQtransactionStatus(conn_) == PQTRANS_INERROR;
    // COMMIT of a failed transaction rolls it back without an error: that is no commit.
    if (Command("COMMIT") != "COMMIT" || failed) {
      Fail(u"The transaction was rolled back: a statement in it failed.");
    }
  }

  void Rollback() noexcept override {
    std::lock_guard lock(*mu_);
    ReadUnread();
    RollbackLocked();
  }

  bool InTransaction() const override {
    std::lock_guard lock(*mu_);
    if (beginPending_ || !prepared_.empty()) return true;
    return PQtransactionStatus(conn_) != PQTRANS_IDLE;
  }

  // A prepared transaction survives this connection; only COMMIT PREPARED or ROLLBACK
  // PREPARED of its identifier ends it. The server must allow prepared transactions.
  bool CanPrepare() const override {
    std::lock_guard lock(*mu_);
    return canPrepare_;
  }
  void Prepare() override {
    std::lock_guard lock(*mu_);
    ReadUnread();
    resetSent_ = false;
    ownSnapshot_ = false;
    if (!prepared_.empty()) return;
    SendPendingBegin();
    const bool failed = PQtransactionStatus(conn_) == PQTRANS_INERROR;
    if (PQtransactionStatus(conn_) == PQTRANS_IDLE) {
      Fail(u"There is no transaction to prepare on this connection.");
    }
    const std::string gid = NewGid();
    // Like COMMIT, PREPARE TRANSACTION of a failed transaction rolls it back silently.
    if (Command("PREPARE TRANSACTION '" + gid + "'") != "PREPARE TRANSACTION" || failed) {
      Fail(u"The transaction was rolled back: a statement in it failed.");
    }
    prepared_ = gid;
  }

  bool Reset() noexcept override {
    std::lock_guard lock(*mu_);
    ReadUnread();
    if (!Settle()) return false;
    // A transaction left open (a failed call) is rolled back together with the reset's start.
    if (!resetSent_ && !statePossible_ && prepared_.empty() && !beginPending_ &&
        PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      ownSnapshot_ = false;
      (void)EndWithReset(false);
    }
    const bool sent = resetSent_;
    resetSent_ = false;
    RollbackLocked();
    waitLimit_ = std::chrono::minutes(1);
    if (!prepared_.empty() || holdsTurn_ || turnLost_ || PQstatus(conn_) != CONNECTION_OK ||
        PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      return false;
    }
    // The tables' facts stay, to be confirmed in the round trip of their next use.
    if (tables_.size() > kMaxTables) tables_.clear();
    for (auto& [name, info] : tables_) info->checked = false;
    ++epoch_;
    if (sent) {
      statePossible_ = false;
      resetDue_ = false;
      return true;
    }
    // Settings, temporary tables, prepared statements, advisory locks and listeners of the
    // last user go; the connection's own startup settings stay. Plain statements (see
    // NumberedStatement) can have left only what sequences remember of this session
    // (currval, lastval), so after them only that goes, and it goes out ahead of the next
    // user's first statement, in the same round trip (see resetDue_). (The writer's turn
    // leaves lock_timeout as the session began with it.)
    const bool wait = statePossible_;
    statePossible_ = false;
    if (wait) {
      RoundTrip();
      Result r(PQexec(conn_, "DISCARD ALL"));
      resetDue_ = false;
      return r && PQresultStatus(r.get()) == PGRES_COMMAND_OK;
    }
    resetDue_ = true;
    return true;
  }

  bool StillValid() noexcept override {
    std::lock_guard lock(*mu_);
    if (!Settle()) return false;
    if (PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      return false;
    }
    // An idle connection that has something to read was closed or told off by the server.
    pollfd p{PQsocket(conn_), POLLIN, 0};
    if (p.fd < 0) return false;
    if (::poll(&p, 1, 0) > 0) {
      if (!PQconsumeInput(conn_)) return false;
      while (PGnotify* note = PQnotifies(conn_)) PQfreemem(note);
    }
    return PQstatus(conn_) == CONNECTION_OK;
  }

 private:
  // Callers hold mu_.

  // The statement PostgreSQL runs: TOP becomes LIMIT, after a TOP without an order on a
  // table with an identity column has been ordered by it.
  std::u16string Translate(std::u16string_view sql) {
    std::u16string s(sql);
    if (HasTop(s)) {
      if (std::optional<dialect::SingleTableSelect> shape =
              dialect::ParseSingleTableSelect(dialect::TranslateTop(s))) {
        if (const TableInfo* info = Table(shape->table)) s = WithIdentityOrder(s, *shape, *info);
      }
    }
    return dialect::TranslateTop(s);
  }

  // The heap returns rows in no stable order (an updated row moves), so "the first row" of
  // an unordered single-table Select is made the one with the lowest identity.
  static std::u16string WithIdentityOrder(const std::u16string& s,
                                          const dialect::SingleTableSelect& shape,
                                          const TableInfo& info) {
    if (info.identity.empty()) return s;
    std::optional<std::size_t> end = UnorderedSelectEnd(s);
    if (!end) return s;
    return s.substr(0, *end) + u" ORDER BY " + shape.qualifier + u"." +
           dialect::QuoteIdentifier(info.identity) + s.substr(*end);
  }

  // The facts of a table, read now or kept from before the last reset: kept ones are
  // confirmed by the next statement's round trip (see RunPipelined), before it runs.
  const TableInfo* Table(const std::u16string& written) {
    if (auto it = tables_.find(written); it != tables_.end()) {
      if (!it->second->checked) pendingCheck_ = written;
      return it->second.get();
    }
    WireParams wire;
    wire.Add(WireParam{pgtype::kText, false, false, com::Utf16ToUtf8(written), {}});
    Result r = RunWire(kTableQuery, wire, true, nullptr);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) FailWith(r.get());
    std::unique_ptr<TableInfo> info = ReadTableInfo(r.get());
    const TableInfo* raw = info.get();
    if (info) tables_[written] = std::move(info);
    // The statement over the table is described before it runs, so that its first fetch on
    // this connection can be binary too.
    describeNext_ = raw != nullptr;
    return raw;
  }

  // Whether the catalog's answer `r` still says what the facts kept of `written` say; if not,
  // the facts become the answer's.
  bool Confirm(const std::u16string& written, const PGresult* r) {
    std::unique_ptr<TableInfo> now = ReadTableInfo(r);
    auto it = tables_.find(written);
    if (it != tables_.end() && now && it->second->SameFacts(*now)) {
      it->second->checked = true;
      return true;
    }
    if (now) {
      tables_[written] = std::move(now);
    } else {
      tables_.erase(written);
    }
    return false;
  }

  // The result columns made for a statement, and what the server said of them then: their
  // names, types and type modifiers.
  struct ColumnMemo {
    std::vector<std::string> names;
    std::vector<std::pair<Oid, int>> types;
    provider::ColumnList columns;

    bool Matches(const PGresult* r, int first, int n) const {
      if (n - first != static_cast<int>(names.size()) || names.empty()) return false;
      for (int i = first; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i - first);
        if (types[k] != std::pair<Oid, int>(PQftype(r, i), PQfmod(r, i))) return false;
        if (std::strcmp(names[k].c_str(), PQfname(r, i)) != 0) return false;
      }
      return true;
    }
    void Keep(const PGresult* r, int first, int n, const provider::ColumnList& made) {
      names.clear();
      types.clear();
      for (int i = first; i < n; ++i) {
        names.emplace_back(PQfname(r, i));
        types.emplace_back(PQftype(r, i), PQfmod(r, i));
      }
      columns = made;
    }
  };

  // What a statement's text alone decides: pure, so kept per session by that text.
  struct Analysis {
    std::string numbered;  // UTF-8, markers numbered
    std::size_t markers = 0;
    bool plain = false;
    bool single = false;
    std::vector<SelectItem> items;
    std::u16string hint;  // empty when the statement is no Select
    ColumnMemo columns;   // of its last result
    std::u16string seen;  // kept by shape: the last text of that shape
  };
  static Analysis Analyze(const std::u16string& translated) {
    Analysis a;
    ExaminedStatement examined = Examine(translated);
    a.numbered = com::Utf16ToUtf8(examined.numbered.text);
    a.markers = examined.numbered.markers;
    a.plain = examined.numbered.plain;
    a.single = examined.numbered.single;
    a.items = std::move(examined.items);
    if (!a.items.empty()) a.hint = HintKey(a.items);
    return a;
  }
  // The analysis of a statement without Top (whose translation does not depend on the
  // table's facts), or null for one with Top. A text with number literals is kept by its shape
  // (see Shape) only: texts that embed their values are mostly seen once, and would crowd out
  // the others.
  Analysis* Known(std::u16string_view sql) {
    if (auto it = analyses_.find(sql); it != analyses_.end()) return &it->second;
    ShapedStatement& shaped = shaped_;
    Shape(sql, shaped);
    if (shaped.top) return nullptr;
    if (!shaped.shape.empty()) {
      auto it = shapes_.find(shaped.shape);
      if (it != shapes_.end() && it->second.markers == shaped.markers) {
        Analysis& a = it->second;
        a.numbered.assign(shaped.numbered);  // this text's literals
        if (!TextEqual{}(a.seen, sql)) {
          a.seen.assign(sql);
          return &a;
        }
        // A text seen twice in a row is kept by itself too.
        if (analyses_.size() >= kMaxAnalyses) analyses_.clear();
        Analysis& kept = analyses_.emplace(std::u16string(sql), a).first->second;
        kept.seen.clear();
        return &kept;
      }
      if (shapes_.size() >= kMaxAnalyses) shapes_.clear();
      Analysis& a = shapes_[shaped.shape] = Analyze(std::u16string(sql));
      a.seen.assign(sql);
      return &a;
    }
    if (analyses_.size() >= kMaxAnalyses) analyses_.clear();
    std::u16string key(sql);
    Analysis a = Analyze(dialect::TranslateTop(key));
    return &analyses_.emplace(std::move(key), std::move(a)).first->second;
  }

  // `rewrite`: see RunPipelined.
  using Rewrite = std::function<std::string(const PGresult* shape)>;
  Result Run(const Analysis& a, std::span<const Param> params, const Rewrite* rewrite = nullptr) {
    if (a.markers > params.size()) {
      Fail(kDbParamsMissing, u"No value given for one or more required parameters.");
    }
    if (a.markers != 0 && a.markers < params.size()) {
      Fail(u"More parameters were given than the command text has markers for.");
    }
    if (!a.plain) statePossible_ = true;
    // The session's own arrays, reused from statement to statement; emptied after each, so
    // that nothing lent outlives its statement.
    struct Emptied {
      WireParams& w;
      ~Emptied() { w.Clear(); }
    } emptied{wire_};
    wire_.Clear();
    wire_.params.reserve(params.size());
    for (const Param& p : params) wire_.Add(EncodeParam(p.type, p.value, true));
    return RunWire(a.numbered, wire_, a.plain, a.hint.empty() ? nullptr : &a.hint, rewrite,
                   a.single);
  }

  // Runs one statement. `plain`: see NumberedStatement (only such a statement goes out
  // together with a deferred BEGIN). `hint`: the key under which a Select remembers that its
  // rows held bytea; such a Select is described first and, when every column has a binary
  // form read here, fetched in binary: half the bytes of hex text and no decoding.
  // `single`: see NumberedStatement; such a statement without parameters goes in the simple
  // protocol (see RunSimple).
  Result RunWire(const std::string& sql, WireParams& wire, bool plain, const std::u16string* hint,
                 const Rewrite* rewrite = nullptr, bool single = false) {
    wire.Seal();
    const std::optional<std::u16string> check = std::move(pendingCheck_);
    pendingCheck_.reset();
    const bool fresh = std::exchange(describeNext_, false);
    const bool describe = (hint && binaryHints_.contains(*hint)) || check || fresh;
    if (!plain) SendPendingBegin();
    Result r;
    if (single && wire.params.empty() && !describe && !resetDue_) {
      r = RunSimple(sql);
    } else if (beginPending_ || describe || resetDue_) {
      r = RunPipelined(sql, wire, describe, rewrite, check ? &*check : nullptr);
    } else {
      RoundTrip();
      r.reset(PQexecParams(conn_, sql.c_str(), static_cast<int>(wire.params.size()),
                           wire.types.data(), wire.values.data(), wire.lengths.data(),
                           wire.formats.data(), 0));
    }
    if (!r) Fail(com::Utf8ToUtf16(OneLine(PQerrorMessage(conn_))));
    switch (PQresultStatus(r.get())) {
      case PGRES_EMPTY_QUERY:
        Fail(kDbCommandTextNotSet, u"Command text was not set for the command object.");
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        EndCopy(PQresultStatus(r.get()));
        Fail(u"COPY is not supported through this provider.");
      case PGRES_TUPLES_OK:
        if (hint) Learn(*hint, r.get());
        return r;
      default:
        return r;
    }
  }

  // The deferred BEGIN (if due) and the statement in one pipeline. With `describe`, the
  // statement is parsed and described first, before any Sync, so that the locks its parse took
  // are still held when it runs: its columns cannot change between the look and the fetch.
  // Null when libpq could not send; the answer is the first failure, else the statement's.
  // With `rewrite` too, the described columns can change the statement that runs: `rewrite`
  // gives the statement to run instead (with the same parameters), or an empty text.
  // With `check` (and `describe`), the kept facts of that table are confirmed in the same
  // round trip: the catalog is read before the statement is parsed; inside a transaction a
  // savepoint keeps a parse that fails from ending it. When the facts no longer hold, nothing
  // is run and StaleFacts is thrown, with the facts as they are now kept.
  Result RunPipelined(const std::string& sql, WireParams& wire, bool describe,
                      const Rewrite* rewrite, const std::u16string* check = nullptr) {
    if (!PQenterPipelineMode(conn_)) return nullptr;
    const bool begin = beginPending_;
    const bool guard = check && (begin || PQtransactionStatus(conn_) == PQTRANS_INTRANS);
    auto sendPlain = [&](const char* text) {
      return PQsendQueryParams(conn_, text, 0, nullptr, nullptr, nullptr, nullptr, 0) != 0;
    };
    WireParams facts;
    if (check) {
      facts.Add(WireParam{pgtype::kText, false, false, com::Utf16ToUtf8(*check), {}});
      facts.Seal();
    }
    beginPending_ = false;
    const int n = static_cast<int>(wire.params.size());
    // The session's own list, kept for its room; emptied however this ends.
    std::vector<Result>& results = results_;
    results.clear();
    struct Emptied {
      std::vector<Result>& r;
      ~Emptied() { r.clear(); }
    } emptied{results};
    // One command's result and the null that ends it; null when it did not succeed.
    auto take = [&]() -> const PGresult* {
      Result r(PQgetResult(conn_));
      if (!r) return nullptr;
      PQclear(PQgetResult(conn_));  // the null that ends the command
      const bool ok = PQresultStatus(r.get()) == PGRES_COMMAND_OK;
      results.push_back(std::move(r));
      return ok ? results.back().get() : nullptr;
    };
    // The reset due goes first, in a segment of its own.
    const bool reset = resetDue_;
    resetDue_ = false;
    bool sent = !reset || (PQsendQueryParams(conn_, "DISCARD SEQUENCES", 0, nullptr, nullptr,
                                             nullptr, nullptr, 0) &&
                           PQpipelineSync(conn_));
    bool resetRead = !reset;
    auto readReset = [&] {
      if (resetRead) return;
      resetRead = true;
      Result r = UpToSync();
      if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) discardFailed_ = true;
    };
    sent = sent &&
           (!begin || PQsendQueryParams(conn_, kBegin, 0, nullptr, nullptr, nullptr, nullptr, 0));
    bool go = sent;
    int format = 0;
    std::string instead;
    if (sent && describe) {
      RoundTrip();
      if (check) {
        sent = PQsendQueryParams(conn_, kTableQuery, 1, facts.types.data(), facts.values.data(),
                                 facts.lengths.data(), facts.formats.data(), 0) &&
               (!guard || sendPlain("SAVEPOINT orlinde_facts"));
      }
      sent = sent && PQsendPrepare(conn_, "", sql.c_str(), n, wire.types.data()) &&
             PQsendDescribePrepared(conn_, "") && PQsendFlushRequest(conn_) && PQflush(conn_) == 0;
      if (sent) readReset();
      go = sent && (!begin || take());
      bool stale = false;
      if (go && check) {
        Result rows(PQgetResult(conn_));
        go = rows && PQresultStatus(rows.get()) == PGRES_TUPLES_OK;
        if (rows) PQclear(PQgetResult(conn_));
        stale = go && !Confirm(*check, rows.get());
        if (rows) results.push_back(std::move(rows));
        go = go && (!guard || take());
      }
      go = go && take();
      const PGresult* shape = go ? take() : nullptr;
      go = shape != nullptr;
      if (stale) {
        // Back to before the parse, which may have failed on the facts of before.
        bool undone = !guard;
        RoundTrip();
        if (guard) {
          undone = PQpipelineSync(conn_) && sendPlain("ROLLBACK TO SAVEPOINT orlinde_facts") &&
                   sendPlain("RELEASE SAVEPOINT orlinde_facts");
        }
        undone = PQpipelineSync(conn_) && undone;
        if (guard) {
          (void)UpToSync();
          Result u = UpToSync();
          undone = undone && u && PQresultStatus(u.get()) == PGRES_COMMAND_OK;
        } else {
          (void)UpToSync();
        }
        undone = PQexitPipelineMode(conn_) && undone;
        if (!undone) {
          Fail(u"The table changed while the statement was being made; run it again.");
        }
        throw StaleFacts{};
      }
      if (go && guard) go = sendPlain("RELEASE SAVEPOINT orlinde_facts");
      if (go && WorthBinary(shape)) format = 1;
      if (go && rewrite) instead = (*rewrite)(shape);
    }
    if (go) {
      sent = describe && instead.empty()
                 ? PQsendQueryPrepared(conn_, "", n, wire.values.data(), wire.lengths.data(),
                                       wire.formats.data(), format)
                 : PQsendQueryParams(conn_, instead.empty() ? sql.c_str() : instead.c_str(), n,
                                     wire.types.data(), wire.values.data(), wire.lengths.data(),
                                     wire.formats.data(), format);
    }
    RoundTrip();
    sent = PQpipelineSync(conn_) && sent;
    if (sent) readReset();
    // The rest up to the Sync; a few nulls in a row without it mean the connection is gone.
    for (int nulls = 0; nulls < 4;) {
      Result r(PQgetResult(conn_));
      if (!r) {
        ++nulls;
        continue;
      }
      nulls = 0;
      const ExecStatusType st = PQresultStatus(r.get());
      if (st == PGRES_PIPELINE_SYNC) break;
      if (st != PGRES_PIPELINE_ABORTED) results.push_back(std::move(r));
    }
    if (!PQexitPipelineMode(conn_)) sent = false;
    if (!resetRead) discardFailed_ = true;
    if (!sent || !resetRead) return nullptr;
    if (discardFailed_) {
      Fail(u"The connection could not be reset for its next user; open a new one.");
    }
    for (Result& r : results) {
      const ExecStatusType st = PQresultStatus(r.get());
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return std::move(r);
    }
    if (results.empty()) return nullptr;
    return std::move(results.back());
  }

  // One statement without parameters in the simple protocol, which parses, plans and answers
  // it in fewer messages than the extended one, with the deferred BEGIN ahead of it in the same
  // query string: the server runs them in order and stops at the first that fails. Only for a
  // single statement, which both protocols run alike (the extended one refuses a second
  // statement; this is never given one), and never with a reset due, which would share the
  // BEGIN's transaction. The answer is the first failure, else the statement's; null when
  // libpq could not send.
  Result RunSimple(const std::string& sql) {
    const bool begin = std::exchange(beginPending_, false);
    RoundTrip();
    if (!begin) return Result(PQexec(conn_, sql.c_str()));
    simple_.assign(kBegin).append("; ").append(sql);
    if (!PQsendQuery(conn_, simple_.c_str())) return nullptr;
    Result out;
    bool failed = false;
    while (Result r{PQgetResult(conn_)}) {
      const ExecStatusType st = PQresultStatus(r.get());
      if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
        return r;  // RunWire leaves the COPY state
      }
      if (failed) continue;
      out = std::move(r);
      failed = st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK;
    }
    return out;
  }

  // Whether a described result is better fetched in binary: it has a bytea column, and every
  // column has a binary form read here. A hint that no longer holds is forgotten.
  bool WorthBinary(const PGresult* shape) {
    bool bytea = false;
    for (int i = 0; i < PQnfields(shape); ++i) {
      if (!BinaryDecodable(PQftype(shape, i))) return false;
      bytea = bytea || PQftype(shape, i) == pgtype::kBytea;
    }
    return bytea;
  }
  void Learn(const std::u16string& hint, const PGresult* r) {
    if (WorthBinary(r)) {
      if (binaryHints_.size() >= kMaxHints) binaryHints_.clear();
      binaryHints_.insert(hint);
    } else {
      binaryHints_.erase(hint);
    }
  }
  // Selects of the same columns (by name) share a hint: the key holds no literal values.
  static std::u16string HintKey(const std::vector<SelectItem>& items) {
    std::u16string key;
    for (const SelectItem& it : items) {
      key += it.star ? u"*" : it.quoted ? it.name : FoldCase(it.name);
      key += u'\n';
    }
    return key;
  }

  // A text-format value of a result, whichever format the result came in.
  static std::string ValueText(const PGresult* r, int row, int col) {
    const std::string_view v(PQgetvalue(r, row, col),
                             static_cast<std::size_t>(PQgetlength(r, row, col)));
    if (PQfformat(r, col) == 0) return std::string(v);
    return BinaryAsText(PQftype(r, col), v);
  }

  // Whether a row fetched now can be read again as it was: inside this session's own
  // serializable transaction, which has run only plain reads.
  bool MayDefer() const {
    return ownSnapshot_ && (beginPending_ || PQtransactionStatus(conn_) == PQTRANS_INTRANS);
  }

  // What LazyStatement rewrote: per column shown, its length column (or -1) and its name in
  // the table; how many length columns follow the columns.
  struct LazyForm {
    std::vector<int> lengthAt;
    std::vector<std::u16string> bases;
    int lengths = 0;
  };
  // For the single-table Select `translated` on the table of `info`, whose columns from
  // `first` on are `described`: the same Select that fetches the row version first (ctid,
  // xmin), each column as the table's own, a bytea only when it is short and the lengths of
  // the long ones after the columns; empty when a column is not the table's own or none is a
  // bytea.
  static std::string LazyStatement(const PGresult* described, int first, const TableInfo& info,
                                   const dialect::SingleTableSelect& shape,
                                   const std::u16string& translated, std::size_t markers,
                                   LazyForm& form) {
    const int n = PQnfields(described);
    LazyForm made;
    std::u16string list;
    std::u16string lengths;
    int next = n - first + 2;
    for (int i = first; i < n; ++i) {
      if (PQftable(described, i) != info.oid) return {};
      auto it = info.columns.find(PQftablecol(described, i));
      if (it == info.columns.end()) return {};
      made.bases.push_back(it->second);
      const std::u16string column = shape.qualifier + u"." + dialect::QuoteIdentifier(it->second);
      const std::u16string as =
          u" AS " + dialect::QuoteIdentifier(com::Utf8ToUtf16(PQfname(described, i)));
      if (PQftype(described, i) == pgtype::kBytea) {
        const std::u16string isLong =
            u"octet_length(" + column + u") >= " + com::Utf8ToUtf16(std::to_string(kLongBytes));
        list += u", CASE WHEN " + isLong + u" THEN NULL ELSE " + column + u" END" + as;
        lengths += u", CASE WHEN " + isLong + u" THEN octet_length(" + column + u") END";
        made.lengthAt.push_back(next++);
        ++made.lengths;
      } else {
        list += u", " + column + as;
        made.lengthAt.push_back(-1);
      }
    }
    if (made.lengths == 0) return {};
    const NumberedStatement numbered =
        NumberMarkers(u"SELECT " + shape.qualifier + u".ctid, " + shape.qualifier + u".xmin" +
                      list + lengths + u" " + translated.substr(shape.fromAt));
    if (numbered.markers != markers) return {};
    form = std::move(made);
    return com::Utf16ToUtf8(numbered.text);
  }

  // The long values of a result of a LazyStatement (its columns already in `rs`), left Empty
  // in their rows and handed out to be read when asked for.
  void Defer(const PGresult* r, const LazyForm& form, const std::u16string& table, RowSet& rs) {
    for (std::size_t k = 0; k < form.lengthAt.size(); ++k) {
      if (form.lengthAt[k] < 0) continue;
      const std::string query =
          "SELECT " + com::Utf16ToUtf8(dialect::QuoteIdentifier(form.bases[k])) + " FROM " +
          com::Utf16ToUtf8(table) + " WHERE ctid = $1::tid AND xmin = $2::xid";
      for (int row = 0; row < PQntuples(r); ++row) {
        if (PQgetisnull(r, row, form.lengthAt[k])) continue;
        auto v = std::make_shared<LongBytes>(
            mu_, this, query, PgTarget::Version{ValueText(r, row, 0), ValueText(r, row, 1)},
            static_cast<LONG>(std::stoll(ValueText(r, row, form.lengthAt[k]))));
        rs.rows[static_cast<std::size_t>(row)][k] = com::Variant();
        rs.deferred.push_back({static_cast<std::size_t>(row), k, v});
        unread_.push_back(v);
      }
    }
  }

  // Reads the long values handed out and still held, before anything else runs.
  void ReadUnread() noexcept {
    if (unread_.empty()) return;
    for (std::weak_ptr<LongBytes>& w : unread_) {
      if (std::shared_ptr<LongBytes> v = w.lock()) v->ReadNow();
    }
    unread_.clear();
  }

 public:
  // For LongBytes, under mu_: the one value `query` selects for that row version.
  com::Variant ReadLong(const std::string& query, const PgTarget::Version& version) {
    SendDueReset();
    const char* values[2] = {version.ctid.c_str(), version.xmin.c_str()};
    RoundTrip();
    Result r(PQexecParams(conn_, query.c_str(), 2, nullptr, values, nullptr, nullptr, 1));
    if (!r) Fail(com::Utf8ToUtf16(OneLine(PQerrorMessage(conn_))));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) FailWith(r.get());
    if (PQntuples(r.get()) != 1 || PQnfields(r.get()) != 1 || PQgetisnull(r.get(), 0, 0)) {
      Fail(u"The row's value could not be read again.");
    }
    return DecodeBinaryValue(
        PQftype(r.get(), 0),
        std::string_view(PQgetvalue(r.get(), 0, 0),
                         static_cast<std::size_t>(PQgetlength(r.get(), 0, 0))));
  }

 private:
  // Makes sure the last reset is complete; throws when it failed.
  void Ready() {
    resetSent_ = false;
    pendingCheck_.reset();
    describeNext_ = false;
    if (!Settle()) Fail(u"The connection could not be reset for its next user; open a new one.");
  }

  // Ends the open transaction (COMMIT, or ROLLBACK when not `commit`), gives the writer's turn back
  // and does what a reset after plain statements does, in one round trip: one query string, whose
  // later statements run only when the end succeeded (a failed end gives the turn back on its
  // own). The answer is the end's (null when it could not be sent); resetSent_ says whether the
  // reset's part succeeded.
  Result EndWithReset(bool commit) {
    resetSent_ = false;
    beginPending_ = false;
    const bool give = holdsTurn_;
    // Made once: this string goes out at every pool return.
    static const std::string kTexts[2][3] = {
        {"ROLLBACK; DISCARD SEQUENCES", "ROLLBACK; " + GiveTurn(false) + "; DISCARD SEQUENCES",
         "ROLLBACK; " + GiveTurn(true) + "; DISCARD SEQUENCES"},
        {"COMMIT; DISCARD SEQUENCES", "COMMIT; " + GiveTurn(false) + "; DISCARD SEQUENCES",
         "COMMIT; " + GiveTurn(true) + "; DISCARD SEQUENCES"}};
    const std::string& sql = kTexts[commit][give ? 1 + sharedTurn_ : 0];
    RoundTrip();
    if (!PQsendQuery(conn_, sql.c_str())) return nullptr;
    Result ended(PQgetResult(conn_));
    const bool endOk = ended && PQresultStatus(ended.get()) == PGRES_COMMAND_OK;
    bool given = !give;
    bool discarded = false;
    if (endOk) {
      if (give) {
        const Result r(PQgetResult(conn_));
        given = r && PQresultStatus(r.get()) == PGRES_TUPLES_OK;
      }
      const Result r(PQgetResult(conn_));
      discarded = r && PQresultStatus(r.get()) == PGRES_COMMAND_OK;
    }
    while (PGresult* more = PQgetResult(conn_)) {
      discarded = false;
      PQclear(more);
    }
    if (give && !endOk && PQtransactionStatus(conn_) == PQTRANS_IDLE) {
      RoundTrip();
      const Result r(PQexec(conn_, GiveTurn(sharedTurn_).c_str()));
      given = r && PQresultStatus(r.get()) == PGRES_TUPLES_OK;
    }
    if (give) {
      // Should that fail, the connection is in no state to be reused, and closing it ends the
      // lock too.
      holdsTurn_ = false;
      turnLost_ = !given;
    }
    resetSent_ = discarded;
    return ended;
  }

  // In pipeline mode: the answers up to the next Sync; the first that failed, else the last,
  // or null when the connection gave none.
  Result UpToSync() {
    Result out;
    bool failed = false;
    for (int nulls = 0; nulls < 4;) {
      Result r(PQgetResult(conn_));
      if (!r) {
        ++nulls;
        continue;
      }
      nulls = 0;
      const ExecStatusType st = PQresultStatus(r.get());
      if (st == PGRES_PIPELINE_SYNC) return out;
      if (st == PGRES_PIPELINE_ABORTED || failed) continue;
      failed = st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK;
      out = std::move(r);
    }
    return nullptr;
  }
  // False once a reset failed.
  bool Settle() const noexcept { return !discardFailed_; }

  // The reset due from the last user, in a round trip of its own: before a command that
  // cannot take it along.
  void SendDueReset() {
    if (!resetDue_) return;
    RoundTrip();
    Result r(PQexec(conn_, "DISCARD SEQUENCES"));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
      discardFailed_ = true;
      Fail(u"The connection could not be reset for its next user; open a new one.");
    }
    resetDue_ = false;
  }

  // Leaves the COPY state a statement put the connection in.
  void EndCopy(ExecStatusType status) {
    if (status != PGRES_COPY_OUT) PQputCopyEnd(conn_, "COPY is not supported");
    if (status != PGRES_COPY_IN) {
      char* buf = nullptr;
      while (PQgetCopyData(conn_, &buf, 0) > 0) PQfreemem(buf);
    }
    while (PGresult* more = PQgetResult(conn_)) PQclear(more);
  }

  // Runs a command without parameters; returns its command tag.
  std::string Command(const std::string& sql) {
    SendDueReset();
    RoundTrip();
    Result r(PQexec(conn_, sql.c_str()));
    if (!r) Fail(com::Utf8ToUtf16(OneLine(PQerrorMessage(conn_))));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) FailWith(r.get());
    return PQcmdStatus(r.get());
  }

  // The server's own words: its message and SQLSTATE (40001 for a serialization failure,
  // 40P01 for a deadlock), or libpq's when the connection itself failed.
  [[noreturn]] void FailWith(const PGresult* r) {
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    std::string text = primary ? OneLine(primary) : OneLine(PQresultErrorMessage(r));
    if (text == "unknown error") text = OneLine(PQerrorMessage(conn_));
    if (state && *state) text += std::string(" (SQLSTATE ") + state + ")";
    if (state && (std::strcmp(state, "40001") == 0 || std::strcmp(state, "40P01") == 0)) {
      conflicted_ = true;
    }
    Fail(com::Utf8ToUtf16(text));
  }

  // Columns from `first` up to `end` (all of them when negative). `memo`: the columns as
  // last described for the same statement text, used again while the server describes them
  // the same way.
  RowSet ReadRows(const PGresult* r, int first, const std::vector<SelectItem>& items, int end = -1,
                  ColumnMemo* memo = nullptr) {
    RowSet rs;
    const int n = end < 0 ? PQnfields(r) : end;
    const std::size_t count = static_cast<std::size_t>(std::max(n - first, 0));
    if (memo && memo->Matches(r, first, n)) {
      rs.columns = memo->columns;
    } else {
      std::vector<std::u16string> server;
      server.reserve(count);
      std::vector<Column> columns;
      columns.reserve(count);
      for (int i = first; i < n; ++i) {
        server.push_back(com::Utf8ToUtf16(PQfname(r, i)));
        columns.push_back(DescribeColumn(PQftype(r, i), PQfmod(r, i)));
      }
      std::vector<std::u16string> names = SpelledColumnNames(items, server);
      for (std::size_t i = 0; i < names.size(); ++i) columns[i].name = std::move(names[i]);
      rs.columns = provider::ColumnList(std::move(columns));
      if (memo) memo->Keep(r, first, n, rs.columns);
    }
    // What each column's values need, found once for all rows.
    struct Field {
      Oid type;
      bool binary;
    };
    Field local[16];
    std::vector<Field> many;
    Field* fields = local;
    if (count > std::size(local)) {
      many.resize(count);
      fields = many.data();
    }
    for (std::size_t k = 0; k < count; ++k) {
      const int i = first + static_cast<int>(k);
      fields[k] = {PQftype(r, i), PQfformat(r, i) != 0};
    }
    const int rows = PQntuples(r);
    rs.rows = provider::Rows(count);
    rs.rows.reserve(static_cast<std::size_t>(rows));
    std::u16string scratch;
    for (int row = 0; row < rows; ++row) {
      const provider::Rows::Row<com::Variant> cells = rs.rows.AddRow();
      for (std::size_t k = 0; k < count; ++k) {
        const int i = first + static_cast<int>(k);
        com::Variant& cell = cells[k];
        if (PQgetisnull(r, row, i)) {
          cell.raw().vt = com::VT_NULL;
          continue;
        }
        const Field& f = fields[k];
        const std::string_view v(PQgetvalue(r, row, i),
                                 static_cast<std::size_t>(PQgetlength(r, row, i)));
        if (f.binary) {
          cell.raw() = DecodeBinaryValue(f.type, v).Detach();
        } else {
          DecodeValueInto(f.type, v, scratch, cell);
        }
      }
    }
    return rs;
  }

  void RollbackLocked() noexcept {
    TurnEnd turnEnd{*this};
    ownSnapshot_ = false;
    beginPending_ = false;
    if (!prepared_.empty()) {
      const std::string sql = "ROLLBACK PREPARED '" + prepared_ + "'";
      RoundTrip();
      Result r(PQexec(conn_, sql.c_str()));
      if (r && PQresultStatus(r.get()) == PGRES_COMMAND_OK) prepared_.clear();
      return;
    }
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      RoundTrip();
      Result(PQexec(conn_, "ROLLBACK"));
    }
  }

  static std::string GiveTurn(bool shared) {
    return std::string("SELECT pg_advisory_unlock") + (shared ? "_shared(" : "(") + kWriterTurn +
           ")";
  }

  // Gives the writer's turn back once the transaction is over (a prepared one is not).
  struct TurnEnd {
    PgSession& s;
    ~TurnEnd() {
      if (!s.holdsTurn_ || !s.prepared_.empty() || s.beginPending_ ||
          PQtransactionStatus(s.conn_) != PQTRANS_IDLE) {
        return;
      }
      RoundTrip();
      Result r(PQexec(s.conn_, GiveTurn(s.sharedTurn_).c_str()));
      // Should that fail, the connection is in no state to be reused, and closing it ends the
      // lock too.
      s.holdsTurn_ = false;
      s.turnLost_ = !r || PQresultStatus(r.get()) != PGRES_TUPLES_OK;
    }
  };

  static constexpr std::size_t kMaxHints = 256;
  static constexpr std::size_t kMaxTables = 64;
  static constexpr std::size_t kMaxAnalyses = 256;

  // Shared with the long values read later, which read under it.
  const std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  PGconn* conn_;
  const bool canPrepare_;
  std::string prepared_;       // the gid of this session's prepared transaction
  bool beginPending_ = false;  // Begin was called; the BEGIN goes with the next statement
  // Reset left a DISCARD SEQUENCES to go out ahead of the next user's first statement: the
  // server runs it before anything else of that user, and nobody else can see the state it
  // drops in the meantime.
  bool resetDue_ = false;
  bool discardFailed_ = false;
  bool statePossible_ = false;  // a statement since the last reset may have kept session state
  bool resetSent_ = false;      // EndWithReset did the reset's work, and nothing ran since
  bool conflicted_ = false;     // the open or last transaction failed for contention
  // The open transaction is one Begin started (serializable) and ran only plain reads since:
  // a row it fetched can be read again as it was.
  bool ownSnapshot_ = false;
  std::vector<std::weak_ptr<LongBytes>> unread_;  // long values handed out and not yet read
  bool wrote_ = true;        // ... or ran anything but a plain read (see IsPlainRead)
  bool holdsTurn_ = false;   // the writer's turn (see BeginForWrites)
  bool sharedTurn_ = false;  // ... taken beside other writers (see BeginForWritesBeside)
  bool turnLost_ = false;    // giving it back failed: the session must not be reused
  std::chrono::milliseconds waitLimit_{std::chrono::minutes(1)};
  PGcancel* const cancel_;  // null when libpq could not make one
  // Select-list keys whose rows held bytea (a performance hint only; kept across resets).
  std::unordered_set<std::u16string> binaryHints_;
  std::unordered_map<std::u16string, Analysis, TextHash, TextEqual>
      analyses_;  // kept across resets
  // By shape, for texts with number literals; an entry's numbered text is its last text's.
  std::unordered_map<std::u16string, Analysis, TextHash, TextEqual> shapes_;
  WireParams wire_;              // the parameters of the statement Run sends
  ShapedStatement shaped_;       // Known's, kept for its room
  std::string simple_;           // RunSimple's query string, kept for its room
  std::vector<Result> results_;  // RunPipelined's answers, kept for their room
  std::uint64_t epoch_ = 0;
  std::unordered_map<std::u16string, std::unique_ptr<TableInfo>> tables_;  // kept across resets
  std::optional<std::u16string> pendingCheck_;  // a kept table's facts the next statement confirms
  bool describeNext_ = false;                   // the next statement uses table facts read just now
};

com::Variant LongBytes::Take() {
  std::lock_guard lock(*mu_);
  ReadNow();
  if (failed_) Fail(error_);
  return std::move(value_);
}

void LongBytes::ReadNow() noexcept {
  if (!session_) return;
  PgSession* session = session_;
  session_ = nullptr;
  try {
    value_ = session->ReadLong(query_, version_);
    if (value_.ByteView().size() != static_cast<std::size_t>(size_)) {
      value_ = com::Variant();
      failed_ = true;
      error_ = u"The row's value could not be read again.";
    }
  } catch (const com::Error& e) {
    failed_ = true;
    error_ = e.description();
  } catch (...) {
    failed_ = true;
    error_ = u"out of memory";
  }
}

// Overwrites a copy of the password when it is no longer needed.
class Secret {
 public:
  explicit Secret(std::string s) : s_(std::move(s)) {}
  ~Secret() {
    volatile char* p = s_.data();
    for (std::size_t i = 0; i < s_.size(); ++i) p[i] = 0;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  const std::string& get() const { return s_; }

 private:
  std::string s_;
};

std::optional<std::u16string> FirstOf(const ConnectionString& cs,
                                      std::initializer_list<std::u16string_view> keys) {
  for (std::u16string_view k : keys) {
    if (std::optional<std::u16string> v = cs.Get(k)) return v;
  }
  return std::nullopt;
}

class PostgresProvider final : public provider::Provider {
 public:
  std::u16string_view Name() const override { return u"postgresql"; }
  std::u16string_view ErrorSource() const override { return kSource; }

  std::unique_ptr<provider::Session> Connect(const ConnectionString& cs) override {
    const std::u16string dataSource = FirstOf(cs, {u"Data Source", u"Server"}).value_or(u"");
    const std::u16string catalog = FirstOf(cs, {u"Initial Catalog", u"Database"}).value_or(u"");
    if (dataSource.empty()) {
      Fail(
          u"No Data Source was given: the PostgreSQL provider needs the server's host name or "
          u"socket directory.");
    }
    std::optional<ServerAddress> address = ParseDataSource(dataSource);
    if (!address) {
      Fail(
          u"The Data Source is not valid: give a host, host,port, host:port or an absolute "
          u"socket directory.");
    }
    if (catalog.empty()) Fail(u"No Initial Catalog was given: name the database to connect to.");
    const std::string database = com::Utf16ToUtf8(catalog);
    const std::string user = com::Utf16ToUtf8(FirstOf(cs, {u"User ID", u"UID"}).value_or(u""));
    const Secret password(com::Utf16ToUtf8(FirstOf(cs, {u"Password", u"PWD"}).value_or(u"")));
    const std::string timeout = ConnectTimeout(cs);

    ConnectKeywords keywords;
    keywords.Add(*address)
        .Add("dbname", database)
        .Add("user", user)
        .Add("password", password.get())
        .Add("connect_timeout", timeout)
        .Add("client_encoding", "UTF8")
        .Add("options", kSessionOptions)
        .Add("application_name", "Orlinde");
    PGconn* conn = keywords.Connect();
    if (!conn) Fail(com::E_OUTOFMEMORY, u"Cannot connect to the PostgreSQL server: out of memory.");
    if (PQstatus(conn) != CONNECTION_OK) {
      std::string why = OneLine(PQerrorMessage(conn));
      PQfinish(conn);
      // libpq does not repeat a password, but a message that holds it is not shown at all.
      if (!password.get().empty() && why.find(password.get()) != std::string::npos) {
        why = "the server's message is withheld because it repeats the password";
      }
      Fail(u"Cannot connect to the PostgreSQL server: " + com::Utf8ToUtf16(why));
    }
    // Notices (and the server's last words on a connection it ends) are not for stderr.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    bool canPrepare = false;
    {
      Result r(PQexec(conn, "SHOW max_prepared_transactions"));
      if (r && PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) == 1) {
        canPrepare = std::atoi(PQgetvalue(r.get(), 0, 0)) > 0;
      }
    }
    return std::make_unique<PgSession>(conn, canPrepare);
  }

 private:
  static std::string ConnectTimeout(const ConnectionString& cs) {
    std::optional<std::u16string> v = FirstOf(cs, {u"Connect Timeout", u"Connection Timeout"});
    if (!v || v->empty()) return std::to_string(kDefaultConnectTimeout);
    long n = 0;
    for (char16_t c : *v) {
      if (c < u'0' || c > u'9' || n > 100000) {
        Fail(u"The Connect Timeout is not valid: give a number of seconds.");
      }
      n = n * 10 + (c - u'0');
    }
    // 0 waits for ever, as ADO's 0 does.
    return std::to_string(n);
  }
};

}  // namespace

std::uint64_t RoundTrips() noexcept {
  return g_roundTrips.load(std::memory_order_relaxed);
}

provider::Provider& ServerProvider() {
  static PostgresProvider provider;
  return provider;
}

}  // namespace ado::postgresql
