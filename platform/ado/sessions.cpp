#include "platform/ado/sessions.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/ado/errors.h"
#include "platform/base/text.h"
#include "platform/com/utf.h"
#include "platform/complus/complus.h"
#include "platform/registry/registry.h"

namespace ado::provider {
namespace {

constexpr std::u16string_view kProvidersKey = u"Software\\Orlinde\\Providers";
constexpr std::u16string_view kDatabasesKey = u"SoftWare\\Tobrenvik\\Vantrel\\";

class Pool {
 public:
  Pool(std::uint64_t id, std::u16string_view provider)
      : id_(id), txKey_("ado:" + com::Utf16ToUtf8(provider) + "#" + std::to_string(id)) {}
  std::uint64_t id() const { return id_; }
  // The key its sessions are enlisted under: the pool stands for the provider and the whole
  // connection string already.
  const std::string& txKey() const { return txKey_; }

  // The session this thread gave back last, if it is idle, else the one given back last: a
  // thread that keeps its session keeps its statements prepared for it, and the memory they
  // hold stays with the thread's allocator instead of being freed from another thread.
  std::unique_ptr<Session> Take() {
    const std::thread::id me = std::this_thread::get_id();
    for (;;) {
      std::unique_ptr<Session> s;
      {
        std::lock_guard lock(mu_);
        if (idle_.empty()) return nullptr;
        auto it = idle_.end() - 1;
        for (auto k = idle_.rbegin(); k != idle_.rend(); ++k) {
          if (k->giver == me) {
            it = std::prev(k.base());
            break;
          }
        }
        s = std::move(it->session);
        idle_.erase(it);
      }
      if (s->StillValid()) return s;
    }
  }
  void Give(std::unique_ptr<Session> s) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdleSessions) {
        idle_.push_back({std::this_thread::get_id(), std::move(s)});
        return;
      }
    }
    s.reset();  // closed outside the lock
  }
  void Drain() {
    std::vector<Idle> gone;
    std::lock_guard lock(mu_);
    gone.swap(idle_);
  }

 private:
  struct Idle {
    std::thread::id giver;
    std::unique_ptr<Session> session;
  };
  const std::uint64_t id_;
  const std::string txKey_;
  std::mutex mu_;
  std::vector<Idle> idle_;  // the last given back last
};

struct Pools {
  std::mutex mu;
  std::unordered_map<std::u16string, std::shared_ptr<Pool>> byKey;
  std::uint64_t nextId = 1;
  // Serializes find-or-enlist, so that two Opens in one transaction share one session.
  std::mutex enlist;
};

Pools& ThePools() {
  static Pools pools;
  return pools;
}

std::shared_ptr<Pool> PoolFor(std::u16string_view provider, const std::u16string& key) {
  Pools& p = ThePools();
  std::lock_guard lock(p.mu);
  std::shared_ptr<Pool>& pool = p.byKey[key];
  if (!pool) pool = std::make_shared<Pool>(p.nextId++, provider);
  return pool;
}

std::shared_ptr<Session> Lease(const std::shared_ptr<Pool>& pool, std::unique_ptr<Session> s) {
  return std::shared_ptr<Session>(s.release(), [pool](Session* raw) {
    std::unique_ptr<Session> owned(raw);
    if (owned->Reset()) pool->Give(std::move(owned));
  });
}

[[noreturn]] void ThrowEnded() {
  throw com::Error(com::CONTEXT_E_ABORTED, u"ADODB.Connection",
                   u"The transaction this connection takes part in has already ended; open a "
                   u"new connection.");
}

// The session as the connections of one transaction see it. Once the transaction has an
// outcome (possibly from another thread, as a timeout) every statement is refused: run on
// the bare session it would commit on its own, outside the transaction. Each call holds the
// lock throughout, so an outcome waits for a running statement instead of racing it.
class TransactionSession final : public Session {
 public:
  explicit TransactionSession(std::shared_ptr<Session> inner)
      : inner_(std::move(inner)), interruptible_(inner_.get()) {}

  ExecResult Execute(std::u16string_view sql, std::span<const Param> params) override {
    std::lock_guard lock(mu_);
    Session& s = Active();
    return Noting(s, [&] { return s.Execute(sql, params); });
  }
  UpdatableResult SelectForUpdate(std::u16string_view sql, std::span<const Param> params) override {
    std::lock_guard lock(mu_);
    Session& s = Active();
    return Noting(s, [&] { return s.SelectForUpdate(sql, params); });
  }
  void WriteRow(const UpdateTarget& target, std::size_t row,
                std::span<const ColumnChange> changes) override {
    std::lock_guard lock(mu_);
    Session& s = Active();
    Noting(s, [&] {
      s.WriteRow(target, row, changes);
      return 0;
    });
  }
  void Begin() override { ThrowEnded(); }  // the transaction's outcome belongs to its owner
  void Commit() override { ThrowEnded(); }
  void Rollback() noexcept override {}
  bool InTransaction() const override {
    std::lock_guard lock(mu_);
    return state_ == State::kActive && inner_ && inner_->InTransaction();
  }
  bool Wrote() const noexcept override {
    std::lock_guard lock(mu_);
    return !inner_ || inner_->Wrote();
  }
  bool Conflicted() const noexcept override {
    std::lock_guard lock(mu_);
    return inner_ ? inner_->Conflicted() : conflicted_;
  }
  std::u16string ConflictText() const {
    std::lock_guard lock(mu_);
    return conflictText_;
  }
  bool Reset() noexcept override { return false; }
  bool StillValid() noexcept override { return false; }

  // The timeout, from the reaper's thread, while a statement may hold mu_: the statement is
  // ended and no further one starts, so that the rollback comes at once.
  void Interrupt() noexcept override {
    interrupted_ = true;
    std::lock_guard lock(interruptMu_);
    if (interruptible_) interruptible_->Interrupt();
  }

  // The outcome, from the transaction.
  bool CanPrepareTransaction() const {
    std::lock_guard lock(mu_);
    return inner_ && inner_->CanPrepare();
  }
  void PrepareTransaction() {
    std::lock_guard lock(mu_);
    Session& s = Active();
    try {
      s.Prepare();
    } catch (...) {
      Check(s);
      throw;
    }
  }
  void CommitTransaction() {
    std::lock_guard lock(mu_);
    if (state_ == State::kCommitted) return;
    if (state_ != State::kActive || !inner_->InTransaction()) {
      throw com::Error(com::CONTEXT_E_ABORTED, u"ADODB.Connection",
                       u"The database transaction ended before its outcome: its work was not "
                       u"kept.");
    }
    Noting(*inner_, [&] {
      // Held by nothing else, the session goes back to its pool right after.
      if (inner_.use_count() == 1) {
        inner_->CommitLast();
      } else {
        inner_->Commit();
      }
      return 0;
    });
    state_ = State::kCommitted;
    Release();  // back to the pool once no connection holds it
  }
  void RollbackTransaction() noexcept {
    std::lock_guard lock(mu_);
    if (inner_) {
      inner_->Rollback();
      Release();
    }
    if (state_ != State::kCommitted) state_ = State::kRolledBack;
  }

 private:
  enum class State { kActive, kLost, kCommitted, kRolledBack };

  // The words of a failure for contention, for the report of the call's next run.
  template <class F>
  auto Noting(Session& s, F&& f) -> decltype(f()) {
    try {
      return f();
    } catch (const com::Error& e) {
      if (conflictText_.empty() && s.Conflicted()) conflictText_ = e.description();
      throw;
    }
  }

  void Release() noexcept {
    conflicted_ = inner_->Conflicted();
    {
      std::lock_guard lock(interruptMu_);
      interruptible_ = nullptr;
    }
    inner_.reset();
  }

  // A statement that ended the transaction (a COMMIT in the text, a failure the database
  // answers with a rollback) leaves nothing to commit: the outcome must not report success,
  // and no later statement may run outside the transaction. The database is asked once per
  // statement, before it: the outcome asks again for itself.
  Session& Active() {
    if (interrupted_) ThrowEnded();
    if (state_ == State::kActive && inner_ && !inner_->InTransaction()) state_ = State::kLost;
    if (state_ != State::kActive || !inner_) ThrowEnded();
    return *inner_;
  }
  void Check(Session& s) {
    if (!s.InTransaction()) state_ = State::kLost;
  }

  mutable std::mutex mu_;
  std::shared_ptr<Session> inner_;
  State state_ = State::kActive;
  bool conflicted_ = false;  // the inner session's answer, once it has gone
  std::u16string conflictText_;
  std::atomic<bool> interrupted_{false};
  std::mutex interruptMu_;            // taken without mu_, never the other way round
  Session* interruptible_ = nullptr;  // inner_, while it is held
};

class EnlistedSession final : public complus::TransactionResource {
 public:
  explicit EnlistedSession(std::shared_ptr<TransactionSession> s) : session_(std::move(s)) {}
  // An outcome is never left to chance: without one, the work is rolled back.
  ~EnlistedSession() override { session_->RollbackTransaction(); }

  bool CanPrepare() const override { return session_->CanPrepareTransaction(); }
  void Prepare() override { session_->PrepareTransaction(); }
  void Commit() override { session_->CommitTransaction(); }
  void Rollback() noexcept override { session_->RollbackTransaction(); }
  bool Wrote() const noexcept override { return session_->Wrote(); }
  bool Conflicted() const noexcept override { return session_->Conflicted(); }
  std::u16string ConflictText() const override { return session_->ConflictText(); }
  void Interrupt() noexcept override { session_->Interrupt(); }
  const std::shared_ptr<TransactionSession>& session() const { return session_; }

 private:
  const std::shared_ptr<TransactionSession> session_;
};

}  // namespace

namespace {

// What the key of the database named by the connection string's Initial Catalog adds.
struct DatabaseKey {
  reg::LSTATUS status = reg::ERROR_FILE_NOT_FOUND;
  std::u16string path, catalog, backend;
};

DatabaseKey ReadDatabaseKey(const ConnectionString& cs) {
  DatabaseKey k;
  const std::u16string catalog = cs.GetOr(u"Initial Catalog");
  if (catalog.empty()) return k;
  k.path = std::u16string(kDatabasesKey) + catalog;
  reg::StringRead values[] = {{u"Initial Catalog", &k.catalog}, {u"Backend", &k.backend}};
  k.status = reg::GetStrings(reg::HKEY_LOCAL_MACHINE, k.path, values);
  for (const reg::StringRead& v : values) {
    if (v.status != reg::ERROR_SUCCESS) v.out->clear();
  }
  return k;
}

Provider& ResolveProvider(const ConnectionString& cs, std::u16string_view databaseBackend) {
  std::optional<std::u16string> name = cs.Get(u"Provider");
  if (!name || name->empty()) ThrowAdo(adErrProviderNotFound, u"Connection");
  std::u16string backend(databaseBackend);
  if (backend.empty() && reg::GetString(reg::HKEY_LOCAL_MACHINE, kProvidersKey, *name, &backend) !=
                             reg::ERROR_SUCCESS) {
    ThrowAdo(adErrProviderNotFound, u"Connection");
  }
  Provider* p = FindBuiltInProvider(base::Trim(backend));
  if (!p) ThrowAdo(adErrProviderNotFound, u"Connection");
  return *p;
}

}  // namespace

Provider& ResolveProvider(const ConnectionString& cs) {
  return ResolveProvider(cs, ReadDatabaseKey(cs).backend);
}

OpenedSession OpenSession(const ConnectionString& cs) {
  return OpenSession(cs, complus::CurrentTransaction());
}

namespace {

// What a connection string stands for: its backend, the string the backend is given and the
// pool of its sessions.
struct Resolved {
  Provider* provider = nullptr;
  ConnectionString cs;
  std::shared_ptr<Pool> pool;
};

Resolved Resolve(const ConnectionString& given) {
  const DatabaseKey database = ReadDatabaseKey(given);
  Resolved r;
  r.cs = given;
  if (!database.catalog.empty()) r.cs.Set(u"Initial Catalog", database.catalog);
  r.provider = &ResolveProvider(r.cs, database.backend);
  if (database.status == reg::ERROR_FILE_NOT_FOUND && !database.path.empty() &&
      r.cs.GetOr(u"Data Source").empty() && r.cs.GetOr(u"Server").empty()) {
    throw com::Error(com::E_FAIL, std::u16string(r.provider->ErrorSource()),
                     u"No settings for database " + r.cs.GetOr(u"Initial Catalog") +
                         u": the registry has no key HKEY_LOCAL_MACHINE\\" + database.path +
                         u", so no Data Source was given.");
  }
  // The pool key holds the password (a session is only reused for the same credentials); it
  // never leaves this file.
  r.pool =
      PoolFor(r.provider->Name(), std::u16string(r.provider->Name()) + u"\n" + r.cs.Normalized());
  return r;
}

// The connection string exactly as given (keys and values with their lengths), as the key
// under which a transaction keeps what it resolved to. Held only by the transaction.
std::string NoteKey(const ConnectionString& given) {
  std::string key = "ado:open";
  auto add = [&](std::u16string_view text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    key.append(reinterpret_cast<const char*>(&n), sizeof n);
    key.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
  };
  for (const auto& [k, v] : given.entries()) {
    add(k);
    add(v);
  }
  return key;
}

// What a connection string resolved to, while the registry reads the same: the resolution
// reads nothing else, and pools are never dropped. A string that failed is resolved anew.
// Mostly found by the key the connection made once and passes again.
std::shared_ptr<const Resolved> ResolveKept(const ConnectionString& given,
                                            const std::shared_ptr<const std::string>& key) {
  using Memo =
      reg::ReadingMemo<std::shared_ptr<const Resolved>, std::shared_ptr<const std::string>, 16>;
  const reg::OneReading oneReading;
  thread_local Memo kept;
  if (const std::shared_ptr<const Resolved>* r = kept.Find(reg::CurrentReadingId(), key)) {
    return *r;
  }
  const reg::Reading reading = reg::CurrentReading();
  auto fresh = std::make_shared<const Resolved>(Resolve(given));
  kept.Keep(reading, key, fresh);
  return fresh;
}

OpenedSession Open(const ConnectionString& given, const std::shared_ptr<const std::string>& noteKey,
                   const std::shared_ptr<complus::Transaction>& tx) {
  OpenedSession out;
  if (!tx) {
    const std::shared_ptr<const Resolved> r = ResolveKept(given, noteKey);
    out.provider = r->provider;
    std::unique_ptr<Session> s = r->pool->Take();
    if (!s) s = r->provider->Connect(r->cs);
    out.session = Lease(r->pool, std::move(s));
    return out;
  }
  // The registry is read once per transaction for a connection string: the later Opens of the
  // same call mostly join the session the first one enlisted.
  std::shared_ptr<const Resolved> r =
      std::static_pointer_cast<const Resolved>(tx->Recall(*noteKey));
  if (!r) {
    r = ResolveKept(given, noteKey);
    tx->NoteHeld(noteKey, r);
  }
  out.provider = r->provider;
  auto joined = [&]() -> bool {
    std::shared_ptr<complus::TransactionResource> found = tx->Find(r->pool->txKey());
    if (!found) return false;
    auto enlisted = std::dynamic_pointer_cast<EnlistedSession>(found);
    if (!enlisted || !enlisted->session()->InTransaction()) ThrowEnded();
    out.session = enlisted->session();
    return true;
  };
  {
    std::lock_guard lock(ThePools().enlist);
    if (joined()) return out;
  }
  // Begin may wait for the database's write lock, held by another transaction that may itself
  // be about to open a connection: never wait under the lock that every Open takes.
  std::unique_ptr<Session> taken = r->pool->Take();
  if (!taken) taken = r->provider->Connect(r->cs);
  std::shared_ptr<Session> s = Lease(r->pool, std::move(taken));
  // The locks of others are waited for as long as the transaction may last, and no longer.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      tx->Deadline() - std::chrono::steady_clock::now());
  if (tx->Deadline() != std::chrono::steady_clock::time_point::max()) {
    s->LimitWaits(std::max(left, std::chrono::milliseconds(1)));
  }
  if (tx->Run() == complus::CallRun::kAgain) {
    s->BeginAgain(tx->ExpectsWrites());
  } else if (!tx->ExpectsWrites()) {
    s->Begin();
  } else if (tx->Run() == complus::CallRun::kFirst) {
    s->BeginForWritesBeside();
  } else {
    s->BeginForWrites();
  }
  std::lock_guard lock(ThePools().enlist);
  if (joined()) {  // another Open of this transaction came first; this session goes back
    s->Rollback();
    return out;
  }
  auto view = std::make_shared<TransactionSession>(std::move(s));
  tx->Enlist(r->pool->txKey(), std::make_shared<EnlistedSession>(view));
  out.session = std::move(view);
  return out;
}

}  // namespace

OpenedSession OpenSession(const ConnectionString& given,
                          const std::shared_ptr<complus::Transaction>& tx) {
  return Open(given, std::make_shared<const std::string>(NoteKey(given)), tx);
}

std::string OpenKey(const ConnectionString& cs) {
  return NoteKey(cs);
}

OpenedSession OpenKeyedSession(const ConnectionString& cs,
                               const std::shared_ptr<const std::string>& openKey) {
  return Open(cs, openKey, complus::CurrentTransaction());
}

void DrainPools() {
  std::vector<std::shared_ptr<Pool>> all;
  {
    std::lock_guard lock(ThePools().mu);
    for (auto& [k, p] : ThePools().byKey) all.push_back(p);
  }
  for (auto& p : all) p->Drain();
}

}  // namespace ado::provider
