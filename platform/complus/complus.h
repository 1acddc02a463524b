// The object-context runtime: a catalog of configured classes, object contexts with their
// votes, interception of every call, and transactions over real database sessions.
// Thread-safe. Calls into one activity are serialized; activities run in parallel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/com/bstr.h"
#include "platform/com/error.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

namespace complus {

using com::HRESULT;
using com::REFCLSID;
using com::REFIID;

enum class TxAttribute { Disabled, NotSupported, Supported, Required, RequiresNew };
std::u16string_view ToString(TxAttribute a);
std::optional<TxAttribute> ParseTxAttribute(std::u16string_view s);  // any case

struct IObjectContext : com::IUnknown {
  static constexpr com::IID iid = com::MakeGuid("51372AE0-CAE7-11CF-BE81-00AA00A2FA25");
  // Creates a class in this context's activity; a class whose attribute is Required or
  // Supported joins this context's transaction.
  virtual HRESULT CreateInstance(REFCLSID clsid, REFIID riid, void** ppv) = 0;
  virtual HRESULT SetComplete() = 0;
  virtual HRESULT SetAbort() = 0;
  virtual HRESULT EnableCommit() = 0;
  virtual HRESULT DisableCommit() = 0;
  virtual int IsInTransaction() = 0;  // BOOL
  virtual int IsSecurityEnabled() = 0;
  // The identity of the original caller of the activity.
  virtual HRESULT GetOriginalCallerName(com::BSTR* out) = 0;

 protected:
  ~IObjectContext() = default;
};

// The current call's context (AddRef'd), or CONTEXT_E_NOCONTEXT with *out null outside one.
HRESULT GetObjectContext(IObjectContext** out);

// Creates by ProgID (or "{clsid}") through ctx->CreateInstance. Throws com::Error.
template <class T>
com::ComPtr<T> CreateInstanceIn(IObjectContext* ctx, std::u16string_view progIdOrClsid);
void CheckCreateIn(IObjectContext* ctx, std::u16string_view progIdOrClsid, REFIID riid, void** ppv);
template <class T>
com::ComPtr<T> CreateInstanceIn(IObjectContext* ctx, std::u16string_view progIdOrClsid) {
  com::ComPtr<T> p;
  CheckCreateIn(ctx, progIdOrClsid, T::iid, p.out());
  return p;
}

// ---- Identity ---------------------------------------------------------------------------
// The identity given to activities created on this thread while the scope lives (a host that
// authenticates its own callers). Without one, the operating-system account of the process.
class CallerIdentityScope {
 public:
  explicit CallerIdentityScope(std::u16string name);
  ~CallerIdentityScope();
  CallerIdentityScope(const CallerIdentityScope&) = delete;
  CallerIdentityScope& operator=(const CallerIdentityScope&) = delete;

 private:
  std::optional<std::u16string> previous_;
};
std::u16string ProcessAccountName();

// ---- Catalog (kept in the registry under HKLM\Software\Orlinde\Catalog) -----------------
struct CatalogEntry {
  com::CLSID clsid;
  std::u16string progId;
  std::u16string application;
  TxAttribute transaction;
};
// Reads the transaction attribute from the class's type information (the server's type
// library); no attribute means NotSupported.
HRESULT InstallClass(std::u16string_view progIdOrClsid, std::u16string_view application);
HRESULT UninstallClass(std::u16string_view progIdOrClsid);
std::optional<CatalogEntry> FindConfiguredClass(REFCLSID clsid);
// Transaction timeout in seconds: HKLM\Software\Orlinde\Catalog "TransactionTimeout",
// default 60; the override is for tests (0 restores the registry's value).
void SetTransactionTimeoutOverride(std::chrono::milliseconds timeout);

// ---- Interception (used by servers of configurable classes) ------------------------------
class ObjectBinding;

// Implemented by the class factory of every class that can be configured.
struct IInterceptorFactory : com::IUnknown {
  static constexpr com::IID iid = com::MakeGuid("6E3C5A1F-2B7D-4C11-9E0A-4F5D8B1C2A70");
  // Creates the interceptor for a configured object; it forwards each call through binding.
  virtual HRESULT CreateInterceptor(std::shared_ptr<ObjectBinding> binding, REFIID riid,
                                    void** ppv) = 0;

 protected:
  ~IInterceptorFactory() = default;
};

// How the calls of one method use the database, as its interceptor declares it: kReads for a
// method that never writes, kWrites for one that can. Undeclared, the runtime learns it.
enum class MethodAccess { kLearned, kReads, kWrites };

// A method as its interceptor names it: for the event-log reports of its calls, and for how
// its transactions begin. An interceptor that names its method also hands over the call's out
// and in/out arguments (see ObjectBinding::Call), which lets the runtime run the call again.
struct Method {
  std::u16string_view name;
  MethodAccess access = MethodAccess::kLearned;
};

// What the calls made through one method of an interceptor have done with their transactions:
// a backend that locks whole databases starts the transaction of a method known to write with
// the write lock already taken, so that such calls wait for each other instead of failing each
// other, while the transactions of methods that only read run side by side. Until a call has
// ended, a method counts as writing; once one of its transactions wrote (or tried to), it
// always does. Only a call that voted to commit and committed can show that a method reads: a
// refused call shows nothing.
class CallHistory {
 public:
  CallHistory() = default;
  explicit CallHistory(MethodAccess declared)
      : state_(declared == MethodAccess::kReads    ? kReads
               : declared == MethodAccess::kWrites ? kWrites
                                                   : kUnknown) {}
  bool ExpectsWrites() const { return state_.load(std::memory_order_relaxed) != kReads; }
  void Record(bool wrote, bool committed = true) {
    if (wrote) {
      state_.store(kWrites, std::memory_order_relaxed);
    } else if (committed) {
      int unknown = kUnknown;
      state_.compare_exchange_strong(unknown, kReads, std::memory_order_relaxed);
    }
  }

 private:
  static constexpr int kUnknown = 0, kReads = 1, kWrites = 2;
  std::atomic<int> state_{kUnknown};
};

namespace detail {
// The caller's value of one out or in/out argument, put back when a call is run again: a text,
// a Boolean, a VARIANT or an interface pointer.
class SavedArgument {
 public:
  explicit SavedArgument(com::BSTR* p);
  explicit SavedArgument(com::VARIANT_BOOL* p);
  explicit SavedArgument(com::VARIANT* p);
  explicit SavedArgument(com::IUnknown** p);
  ~SavedArgument();
  SavedArgument(const SavedArgument&) = delete;
  SavedArgument& operator=(const SavedArgument&) = delete;
  // Keeps the caller's value, before the first attempt, for a call that may be run again.
  void Capture();
  // Undoes what the attempt made of the argument (nothing, unless captured).
  void Restore() noexcept;
  // A Boolean result that must not read True (its call's transaction did not commit).
  void SetFalse() noexcept;

 private:
  enum class Kind { kNone, kText, kBool, kVariant, kInterface } kind_ = Kind::kNone;
  void* where_ = nullptr;
  bool captured_ = false;
  com::BSTR text_ = nullptr;      // a copy of the caller's text
  com::BSTR original_ = nullptr;  // the caller's own text, as passed
  com::VARIANT_BOOL flag_ = 0;
  com::VARIANT variant_{};            // a copy of the caller's VARIANT
  com::IUnknown* pointer_ = nullptr;  // the caller's interface pointer, not AddRef'd
};

template <class T>
SavedArgument Save(T* p) {
  if constexpr (std::is_pointer_v<T> && !std::is_same_v<T, com::BSTR>) {
    // An interface pointer argument (T is X* with X an interface).
    static_assert(std::is_base_of_v<com::IUnknown, std::remove_pointer_t<T>>);
    return SavedArgument(reinterpret_cast<com::IUnknown**>(p));
  } else {
    return SavedArgument(p);
  }
}
}  // namespace detail

// What ended a call, for the runtime to decide whether to run it again.
struct CallEnd {
  HRESULT result = com::S_OK;
  bool again = false;         // its transaction failed for contention: run it again
  bool notCommitted = false;  // it voted to commit, but its transaction did not commit
};

// Runs of a root call again after a serialization failure or deadlock, in this process so far
// (each one is also reported in the event log).
std::uint64_t ContentionRetries();

// Which run of its call a transaction serves, for a backend whose writers may run side by side.
enum class CallRun {
  kOnly,   // the call is not run again should its transaction lose to contention
  kFirst,  // the first run of a call that is run again should it lose
  kAgain,  // a run again, after a loss to contention
};

// One configured object: its context, its current instance (created just in time) and the
// rules run around each call.
class ObjectBinding {
 public:
  virtual ~ObjectBinding() = default;
  // Runs one call: serializes on the activity, makes the context current on this thread
  // (restoring the previous one afterwards), activates a fresh instance when the last one was
  // deactivated, and afterwards deactivates after a vote and completes the transaction at the
  // root. Returns the call's HRESULT, or CONTEXT_E_ABORTED when the root voted SetComplete but
  // the transaction could not commit.
  //
  // With a Method, `outs` are the call's out and in/out arguments (BSTR*, VARIANT_BOOL*,
  // VARIANT*, interface pointers), its result last. A root call whose transaction failed for
  // contention (a serialization failure or a deadlock) is then run again, up to the catalog's
  // "TransactionRetries" times (default 3), each argument first put back as the caller passed
  // it: the call is stateless and its effects were rolled back. A Boolean result of a call whose
  // transaction did not commit after it voted to reads False.
  template <class I, class F>
  HRESULT Call(F&& f) {
    static CallHistory history;  // one for each method: each passes its own lambda
    return Run<I>(history, Method{}, f, nullptr, 0);
  }
  template <class I, class F, class... Out>
  HRESULT Call(const Method& method, F&& f, Out*... outs) {
    static CallHistory history(method.access);  // one for each method, as above
    detail::SavedArgument saved[] = {detail::Save(outs)...,
                                     detail::SavedArgument(static_cast<com::BSTR*>(nullptr))};
    if (MayRunAgain()) {
      for (std::size_t i = 0; i < sizeof...(Out); ++i) saved[i].Capture();
    }
    return Run<I>(history, method, f, saved, sizeof...(Out));
  }

 protected:
  // Whether a call through this binding can ever be run again: only then are its arguments
  // copied before it runs.
  virtual bool MayRunAgain() const { return true; }
  virtual HRESULT Enter(com::IUnknown** instance, CallHistory& history) = 0;
  // The same, for a call that can be run again; `attempt` counts from 0.
  virtual HRESULT EnterRun(com::IUnknown** instance, CallHistory& history, int attempt) {
    (void)attempt;
    return Enter(instance, history);
  }
  virtual HRESULT Leave(HRESULT callResult) = 0;
  // The same, for a call that can be run again; `attempt` counts from 0.
  virtual CallEnd Leave(HRESULT callResult, const Method& method, int attempt) {
    (void)method, (void)attempt;
    return {Leave(callResult), false, false};
  }

 private:
  template <class I, class F>
  HRESULT Run(CallHistory& history, const Method& method, F& f, detail::SavedArgument* saved,
              std::size_t count) {
    for (int attempt = 0;; ++attempt) {
      com::IUnknown* unk = nullptr;
      HRESULT h = saved ? EnterRun(&unk, history, attempt) : Enter(&unk, history);
      if (com::FAILED(h)) return h;
      I* p = nullptr;
      h = unk->QueryInterface(I::iid, reinterpret_cast<void**>(&p));
      if (com::SUCCEEDED(h)) {
        h = f(p);
        p->Release();
      }
      if (!saved) return Leave(h);
      const CallEnd end = Leave(h, method, attempt);
      if (end.again) {
        for (std::size_t i = 0; i < count; ++i) saved[i].Restore();
        continue;
      }
      if (end.notCommitted && count > 0) saved[count - 1].SetFalse();
      return end.result;
    }
  }
};

// ---- Transactions (used by data-access providers) ----------------------------------------
// A backend session enlisted in a transaction. Rollback may come from another thread (the
// timeout) while the session is in use; once it has been rolled back or committed, the
// session must refuse further statements of the transaction rather than run them on its own.
// A resource must not hold its transaction (the transaction owns its resources).
class TransactionResource {
 public:
  virtual ~TransactionResource() = default;
  virtual bool CanPrepare() const = 0;
  virtual void Prepare() = 0;  // throws com::Error
  virtual void Commit() = 0;   // throws com::Error
  virtual void Rollback() noexcept = 0;
  // Whether the transaction's work on this resource wrote anything (or may have).
  virtual bool Wrote() const noexcept { return true; }
  // Whether the transaction's work on this resource failed for contention with another
  // transaction (a serialization failure, a deadlock), so that running it again can succeed.
  virtual bool Conflicted() const noexcept { return false; }
  // The failure's own words, when known.
  virtual std::u16string ConflictText() const { return {}; }
  // Called from another thread (the timeout) before Rollback: ends a statement that is
  // waiting, for a lock or anything else, so that the rollback need not wait for it.
  virtual void Interrupt() noexcept {}
};

class Transaction {
 public:
  virtual ~Transaction() = default;
  // The resource enlisted under key (provider and connection string), or null (also once the
  // transaction has ended).
  virtual std::shared_ptr<TransactionResource> Find(const std::string& key) = 0;
  // Resources commit in the order they enlisted. A transaction that has already ended (timed
  // out, rolled back, committed) rolls r back at once and throws com::Error CONTEXT_E_ABORTED.
  virtual void Enlist(const std::string& key, std::shared_ptr<TransactionResource> r) = 0;
  // True once anything decided that it cannot commit (a member's SetAbort, a timeout).
  virtual bool IsDoomed() const = 0;
  // Whether the transaction is expected to write (see CallHistory); only a hint for how a
  // backend locks, never for what it does.
  virtual bool ExpectsWrites() const { return true; }
  // Which run of its call the transaction serves: also only a hint for how a backend locks.
  virtual CallRun Run() const { return CallRun::kOnly; }
  // When the reaper rolls the transaction back; a resource may wait for locks until then.
  virtual std::chrono::steady_clock::time_point Deadline() const {
    return std::chrono::steady_clock::time_point::max();
  }
  // What a resource manager worked out once in this transaction (which resource a connection
  // string stands for, say), so that later uses in it need not work it out again: kept under
  // `key` while the transaction is active and dropped when it ends, so no other transaction
  // ever sees it. Recall gives null for an unknown key and once the transaction has ended.
  virtual std::shared_ptr<const void> Recall(const std::string& key) {
    (void)key;
    return nullptr;
  }
  virtual void Note(const std::string& key, std::shared_ptr<const void> value) {
    (void)key, (void)value;
  }
  // Note, the key held instead of copied: a caller that notes under one long key again and
  // again keeps it made. The key must never change.
  virtual void NoteHeld(std::shared_ptr<const std::string> key, std::shared_ptr<const void> value) {
    Note(*key, std::move(value));
  }
};

// The transaction of the current context (it exists from the root's activation on; resources
// enlist on first use); null outside a transactional context.
std::shared_ptr<Transaction> CurrentTransaction();

}  // namespace complus
