#include "platform/ado/sessions.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ado/errors.h"
#include "platform/ado/sqlite/sqlite_provider.h"
#include "platform/com/utf.h"
#include "platform/complus/complus.h"
#include "platform/registry/registry.h"

namespace ado::provider {
namespace {

constexpr std::u16string_view kProvidersKey = u"Software\\Orlinde\\Providers";

class Pool {
 public:
  explicit Pool(std::uint64_t id) : id_(id) {}
  std::uint64_t id() const { return id_; }

  std::unique_ptr<Session> Take() {
    for (;;) {
      std::unique_ptr<Session> s;
      {
        std::lock_guard lock(mu_);
        if (idle_.empty()) return nullptr;
        s = std::move(idle_.back());
        idle_.pop_back();
      }
      if (s->StillValid()) return s;
    }
  }
  void Give(std::unique_ptr<Session> s) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdleSessions) {
        idle_.push_back(std::move(s));
        return;
      }
    }
    s.reset();  // closed outside the lock
  }
  void Drain() {
    std::vector<std::unique_ptr<Session>> gone;
    std::lock_guard lock(mu_);
    gone.swap(idle_);
  }

 private:
  const std::uint64_t id_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Session>> idle_;
};

struct Pools {
  std::mutex mu;
  std::map<std::u16string, std::shared_ptr<Pool>> byKey;
  std::uint64_t nextId = 1;
  // Serializes find-or-enlist, so that two Opens in one transaction share one session.
  std::mutex enlist;
};

Pools& ThePools() {
  static Pools pools;
  return pools;
}

std::shared_ptr<Pool> PoolFor(const std::u16string& key) {
  Pools& p = ThePools();
  std::lock_guard lock(p.mu);
  std::shared_ptr<Pool>& pool = p.byKey[key];
  if (!pool) pool = std::make_shared<Pool>(p.nextId++);
  return pool;
}

std::shared_ptr<Session> Lease(const std::shared_ptr<Pool>& pool, std::unique_ptr<Session> s) {
  return std::shared_ptr<Session>(s.release(), [pool](Session* raw) {
    std::unique_ptr<Session> owned(raw);
    if (owned->Reset()) pool->Give(std::move(owned));
  });
}

class EnlistedSession final : public complus::TransactionResource {
 public:
  explicit EnlistedSession(std::shared_ptr<Session> s) : session_(std::move(s)) {}
  ~EnlistedSession() override { Rollback(); }

  // A write transaction holds the database's write lock from its first write on, so once the
  // statements ran, only an I/O failure can stop the commit.
  bool CanPrepare() const override { return true; }
  void Prepare() override {
    std::lock_guard lock(mu_);
    if (!session_) Ended();
  }
  void Commit() override {
    std::lock_guard lock(mu_);
    if (committed_) return;
    if (!session_) Ended();
    session_->Commit();
    committed_ = true;
    session_.reset();
  }
  void Rollback() noexcept override {
    std::lock_guard lock(mu_);
    if (session_) {
      session_->Rollback();
      session_.reset();
    }
  }
  std::shared_ptr<Session> session() const {
    std::lock_guard lock(mu_);
    return session_;
  }

 private:
  [[noreturn]] static void Ended() {
    throw com::Error(com::CONTEXT_E_ABORTED, u"ADODB.Connection",
                     u"The transaction of this connection has already ended.");
  }

  mutable std::mutex mu_;
  std::shared_ptr<Session> session_;
  bool committed_ = false;
};

std::u16string Trimmed(std::u16string s) {
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.pop_back();
  std::size_t b = 0;
  while (b < s.size() && (s[b] == u' ' || s[b] == u'\t')) ++b;
  return s.substr(b);
}

}  // namespace

struct BuiltIns {
  std::mutex mu;
  std::vector<Provider*> all;
};
BuiltIns& TheBuiltIns() {
  static BuiltIns b;
  return b;
}

ProviderRegistration::ProviderRegistration(Provider& p) {
  std::lock_guard lock(TheBuiltIns().mu);
  TheBuiltIns().all.push_back(&p);
}

Provider* FindBuiltInProvider(std::u16string_view name) {
  // The embedded backend is always there, whatever the order of static initialization.
  Provider& sqlite = sqlite::EmbeddedProvider();
  if (EqualsNoCase(name, sqlite.Name())) return &sqlite;
  std::lock_guard lock(TheBuiltIns().mu);
  for (Provider* p : TheBuiltIns().all) {
    if (EqualsNoCase(name, p->Name())) return p;
  }
  return nullptr;
}

Provider& ResolveProvider(const ConnectionString& cs) {
  std::optional<std::u16string> name = cs.Get(u"Provider");
  if (!name || name->empty()) ThrowAdo(adErrProviderNotFound, u"Connection");
  std::u16string backend;
  if (reg::GetString(reg::HKEY_LOCAL_MACHINE, kProvidersKey, *name, &backend) !=
      reg::ERROR_SUCCESS) {
    ThrowAdo(adErrProviderNotFound, u"Connection");
  }
  Provider* p = FindBuiltInProvider(Trimmed(backend));
  if (!p) ThrowAdo(adErrProviderNotFound, u"Connection");
  return *p;
}

OpenedSession OpenSession(const ConnectionString& cs) {
  OpenedSession out;
  out.provider = &ResolveProvider(cs);
  // The pool key holds the password (a session is only reused for the same credentials); it
  // never leaves this file. The transaction's key carries a pool number in its place.
  std::u16string key = std::u16string(out.provider->Name()) + u"\n" + cs.Normalized();
  std::shared_ptr<Pool> pool = PoolFor(key);

  auto take = [&] {
    std::unique_ptr<Session> s = pool->Take();
    if (!s) s = out.provider->Connect(cs);
    return Lease(pool, std::move(s));
  };

  std::shared_ptr<complus::Transaction> tx = complus::CurrentTransaction();
  if (!tx) {
    out.session = take();
    return out;
  }
  const std::string txKey = "ado:" + com::Utf16ToUtf8(out.provider->Name()) + ":" +
                            com::Utf16ToUtf8(cs.Normalized({u"Password", u"PWD"})) + "#" +
                            std::to_string(pool->id());
  std::lock_guard lock(ThePools().enlist);
  if (std::shared_ptr<complus::TransactionResource> found = tx->Find(txKey)) {
    auto enlisted = std::dynamic_pointer_cast<EnlistedSession>(found);
    std::shared_ptr<Session> s = enlisted ? enlisted->session() : nullptr;
    if (!s) {
      throw com::Error(com::CONTEXT_E_ABORTED, u"ADODB.Connection",
                       u"The transaction of this connection has already ended.");
    }
    out.session = std::move(s);
    return out;
  }
  std::shared_ptr<Session> s = take();
  s->Begin();
  auto resource = std::make_shared<EnlistedSession>(s);
  tx->Enlist(txKey, resource);
  out.session = std::move(s);
  return out;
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
