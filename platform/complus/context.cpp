// Object contexts, activities and the interception of every call on a configured object.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/class_memo.h"
#include "platform/com/error.h"
#include "platform/com/utf.h"
#include "platform/complus/complus.h"
#include "platform/complus/runtime.h"
#include "platform/complus/transaction.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"

namespace complus {

namespace detail {
namespace {

constexpr char16_t kSource[] = u"Orlinde.ObjectContext";
constexpr HRESULT REGDB_E_INVALIDVALUE = com::hr(0x80040153);
constexpr std::uint32_t kCallNotCommittedEvent = 2;
constexpr std::uint32_t kCallRunAgainEvent = 3;

std::atomic<std::uint64_t> g_retries{0};

HRESULT Fail(HRESULT h, std::u16string description) {
  com::SetErrorInfo(kSource, std::move(description));
  return h;
}

// The objects that share one logical thread of work. Calls into an activity are serialized;
// the mutex is recursive because an object calling a sibling in its own activity re-enters
// on the same thread.
struct Activity {
  explicit Activity(std::u16string id) : identity(std::move(id)) {}
  std::recursive_mutex mutex;
  const std::u16string identity;
};

class Context;

// What this thread's calls keep, in one place: each function reaches it once.
struct ThreadCalls {
  // The innermost call's context on this thread, and the context that asked for the creation
  // under way (IObjectContext::CreateInstance), which the activation hook takes.
  std::vector<Context*> current;
  Context* creator = nullptr;
  // The registry as the outermost call on this thread first read it, for the whole call: its
  // nested calls and what it creates see the same version, the next call the file as it is
  // then.
  std::optional<reg::OneReading> reading;
};
thread_local ThreadCalls t_calls;

// Ends the call's reading when it goes out of scope, unless kept for the call under way.
class CallReadingEnd {
 public:
  CallReadingEnd(ThreadCalls& calls, bool armed) : calls_(calls), armed_(armed) {}
  ~CallReadingEnd() {
    if (armed_) calls_.reading.reset();
  }
  void Keep() { armed_ = false; }
  CallReadingEnd(const CallReadingEnd&) = delete;
  CallReadingEnd& operator=(const CallReadingEnd&) = delete;

 private:
  ThreadCalls& calls_;
  bool armed_;
};

class Context final : public com::ComObject<Context, IObjectContext> {
 public:
  Context(std::shared_ptr<const CatalogEntry> entry, std::shared_ptr<Activity> activity,
          std::shared_ptr<TransactionImpl> joined, bool root)
      : entry_(std::move(entry)),
        activity_(std::move(activity)),
        root_(root),
        transaction_(std::move(joined)) {}

  HRESULT CreateInstance(REFCLSID clsid, REFIID riid, void** ppv) override {
    if (!ppv) return com::E_POINTER;
    *ppv = nullptr;
    EnsureInstalled();
    ThreadCalls& calls = t_calls;
    Context* previous = std::exchange(calls.creator, this);
    const HRESULT h = com::CoCreateInstance(clsid, nullptr, com::CLSCTX_INPROC_SERVER, riid, ppv);
    calls.creator = previous;
    return h;
  }
  // A vote outside the object's call would land on no call at all.
  HRESULT SetComplete() override { return Vote(true, true); }
  HRESULT SetAbort() override { return Vote(true, false); }
  HRESULT EnableCommit() override { return Vote(false, true); }
  HRESULT DisableCommit() override { return Vote(false, false); }
  int IsInTransaction() override { return Transaction() || OwnsTransaction() ? 1 : 0; }
  int IsSecurityEnabled() override { return 0; }
  HRESULT GetOriginalCallerName(com::BSTR* out) override {
    if (!out) return com::E_POINTER;
    *out = com::SysAllocStringLen(activity_->identity.data(),
                                  static_cast<std::uint32_t>(activity_->identity.size()));
    return *out ? com::S_OK : com::E_OUTOFMEMORY;
  }

  const std::shared_ptr<Activity>& activity() const { return activity_; }
  const CatalogEntry& entry() const { return *entry_; }
  bool root() const { return root_; }
  // A root whose attribute asks for a transaction begins one at each activation.
  bool OwnsTransaction() const {
    return root_ && (entry_->transaction == TxAttribute::Required ||
                     entry_->transaction == TxAttribute::RequiresNew);
  }
  std::shared_ptr<TransactionImpl> Transaction() const {
    std::lock_guard lock(txMutex_);
    return transaction_;
  }
  // The same, for a thread that holds the activity's mutex: every change is made under it
  // too (by the binding), so the context's own mutex adds nothing there.
  const std::shared_ptr<TransactionImpl>& TransactionInCall() const { return transaction_; }
  // Only under the activity's mutex.
  void SetTransaction(std::shared_ptr<TransactionImpl> tx) {
    std::lock_guard lock(txMutex_);
    transaction_ = std::move(tx);
  }

  // The flags are set and read in the object's call, under its activity's mutex: their order
  // needs no more than release and acquire (a full fence on every store costs each call).
  void EnterCall(bool outermost) {
    if (outermost) done_.store(false, std::memory_order_release);
    ++calls_;
  }
  void LeaveCall() { --calls_; }
  void Activated() { consistent_.store(true, std::memory_order_release); }
  bool done() const { return done_.load(std::memory_order_acquire); }
  bool consistent() const { return consistent_.load(std::memory_order_acquire); }

 private:
  HRESULT Vote(bool done, bool consistent) {
    if (calls_.load() == 0) {
      return Fail(com::CONTEXT_E_NOCONTEXT,
                  u"The object is not in a call: there is nothing to vote on.");
    }
    consistent_.store(consistent, std::memory_order_release);
    done_.store(done, std::memory_order_release);
    return com::S_OK;
  }

  const std::shared_ptr<const CatalogEntry> entry_;  // never null
  const std::shared_ptr<Activity> activity_;
  const bool root_;
  mutable std::mutex txMutex_;
  std::shared_ptr<TransactionImpl> transaction_;
  std::atomic<int> calls_{0};
  std::atomic<bool> done_{false};
  std::atomic<bool> consistent_{true};
};

class CurrentScope {
 public:
  explicit CurrentScope(Context* ctx) : current_(t_calls.current) { current_.push_back(ctx); }
  ~CurrentScope() { current_.pop_back(); }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  std::vector<Context*>& current_;
};

class Binding final : public ObjectBinding {
 public:
  Binding(com::ComPtr<Context> ctx, com::ComPtr<com::IClassFactory> factory)
      : ctx_(std::move(ctx)), factory_(std::move(factory)) {}

  ~Binding() override {
    std::lock_guard lock(ctx_->activity()->mutex);
    ReleaseInstance();
    const std::shared_ptr<TransactionImpl> tx = ctx_->TransactionInCall();
    if (!tx) return;
    if (ctx_->root()) {
      // Released without a vote: what it did was never confirmed, so it does not stand.
      ctx_->SetTransaction(nullptr);
      tx->Abort(AbortCause::Released);
    } else {
      if (!ctx_->consistent()) tx->Doom();
      if (markedInconsistent_) tx->SetMemberConsistent(ctx_.get(), true);
    }
  }

 protected:
  HRESULT Enter(com::IUnknown** instance, CallHistory& history) override {
    return EnterAs(instance, history, kNeverAgain);
  }
  HRESULT EnterRun(com::IUnknown** instance, CallHistory& history, int attempt) override {
    return EnterAs(instance, history, attempt);
  }
  // Only a first run that Finish would run again may let its writes go beside others'. Asked
  // only when a transaction begins, under the call's reading: the catalog is read once a call.
  static CallRun RunOf(int attempt) {
    return attempt == kNeverAgain          ? CallRun::kOnly
           : attempt > 0                   ? CallRun::kAgain
           : attempt < TransactionRetries() ? CallRun::kFirst
                                            : CallRun::kOnly;
  }
  static constexpr int kNeverAgain = -1;  // a call made without its method
  HRESULT EnterAs(com::IUnknown** instance, CallHistory& history, int attempt) {
    if (!instance) return com::E_POINTER;
    *instance = nullptr;
    ThreadCalls& calls = t_calls;
    const bool outermostOnThread = calls.current.empty() && !calls.reading;
    if (outermostOnThread) calls.reading.emplace();
    CallReadingEnd readingEnd(calls, outermostOnThread);
    // Held from here to the matching Leave; every early return lets go of it.
    std::unique_lock lock(ctx_->activity()->mutex);
    const bool outermost = depth_ == 0;
    std::shared_ptr<TransactionImpl> tx = ctx_->TransactionInCall();
    if (tx && !tx->IsActive()) {
      std::u16string reason = tx->EndReason();
      if (outermost) {
        // The instance's work went with its transaction; a root starts over at its next call.
        ReleaseInstance();
        if (ctx_->root()) ctx_->SetTransaction(nullptr);
      }
      return Fail(com::CONTEXT_E_ABORTED, std::move(reason));
    }
    if (!tx && ctx_->OwnsTransaction()) {
      const HRESULT h = com::Guard([&] {
        ctx_->SetTransaction(
            TransactionImpl::Begin(TransactionTimeout(), history.ExpectsWrites(), RunOf(attempt)));
        return com::S_OK;
      });
      if (com::FAILED(h)) return h;
    }
    ++depth_;
    if (outermost) history_ = &history;
    ctx_->EnterCall(outermost);
    calls.current.push_back(ctx_.get());
    if (!instance_) {
      ctx_->Activated();
      HRESULT h = com::Guard(
          [&] { return factory_->CreateInstance(nullptr, com::IUnknown::iid, instance_.out()); });
      if (com::SUCCEEDED(h) && !instance_) h = com::E_UNEXPECTED;
      if (com::FAILED(h)) {
        instance_.Reset();
        calls.current.pop_back();
        ctx_->LeaveCall();
        --depth_;
        return h;
      }
    }
    *instance = instance_.get();
    lock.release();
    readingEnd.Keep();
    return com::S_OK;
  }

  // Only a root that owns its transaction is ever run again (see Finish).
  bool MayRunAgain() const override { return ctx_->OwnsTransaction(); }

  HRESULT Leave(HRESULT h) override { return Finish(h, nullptr, 0).result; }
  CallEnd Leave(HRESULT h, const Method& method, int attempt) override {
    return Finish(h, &method, attempt);
  }

 private:
  CallEnd Finish(HRESULT h, const Method* method, int attempt) {
    std::unique_lock lock(ctx_->activity()->mutex, std::adopt_lock);
    // The outermost call's reading lasts through its commit and what it reports.
    ThreadCalls& calls = t_calls;
    CallReadingEnd readingEnd(calls, calls.current.size() == 1);
    --depth_;
    ctx_->LeaveCall();
    if (depth_ > 0) {
      calls.current.pop_back();
      return {h};
    }
    const bool done = ctx_->done();
    const bool consistent = ctx_->consistent();
    // Deactivation: the instance goes while its context is still current.
    if (done) instance_.Reset();
    calls.current.pop_back();
    const std::shared_ptr<TransactionImpl> tx = ctx_->TransactionInCall();
    if (!tx) return {h};
    if (!ctx_->root()) {
      if (done && !consistent) tx->Doom();
      // Only this binding marks its context; unmarked, there is nothing to clear.
      const bool inconsistent = !(done || consistent);
      if (inconsistent || markedInconsistent_) {
        tx->SetMemberConsistent(ctx_.get(), !inconsistent);
        markedInconsistent_ = inconsistent;
      }
      return {h};
    }
    if (!done) return {h};
    ctx_->SetTransaction(nullptr);
    TransactionImpl::Outcome outcome;
    if (HRESULT failed = com::Guard([&] {
          outcome = tx->Complete(consistent);
          return com::S_OK;
        });
        com::FAILED(failed)) {
      tx->Abort(AbortCause::CommitFailed);
      outcome = {false, u"The transaction failed to complete and was rolled back.", tx->Wrote(),
                 tx->Conflicted()};
    }
    history_->Record(outcome.wrote, outcome.committed);
    // Work undone by contention alone, with nothing of it kept: the same call again, on a
    // fresh instance and transaction, is what the caller asked for. The instance of a call
    // that did not vote may hold state, so such a call is never repeated.
    if (method && !outcome.committed && outcome.conflicted && ctx_->OwnsTransaction()) {
      const int limit = TransactionRetries();
      if (attempt < limit) {
        ++g_retries;
        Report(eventlog::EVENTLOG_WARNING_TYPE, kCallRunAgainEvent, *method,
               u"The call was run again (" + Count(attempt + 1) + u" of " + Count(limit) +
                   u"): its transaction failed for contention with another and was rolled "
                   u"back (" +
                   tx->ConflictText() + u").");
        return {h, true, false};
      }
    }
    if (!consistent || outcome.committed) return {h};
    if (method) {
      Report(eventlog::EVENTLOG_ERROR_TYPE, kCallNotCommittedEvent, *method,
             u"The call voted to commit, but its transaction did not commit: " + outcome.reason);
    }
    return {Fail(com::CONTEXT_E_ABORTED, outcome.reason), false, true};
  }

  void Report(std::uint16_t type, std::uint32_t id, const Method& method,
              const std::u16string& what) noexcept {
    try {
      std::u16string text = u"Class: " + ClassName() + u"\r\n Method: " +
                            std::u16string(method.name) + u"\r\n " + what;
      eventlog::ReportEvent(kSource, type, id, text);
    } catch (...) {
    }
  }
  std::u16string ClassName() const {
    const CatalogEntry& e = ctx_->entry();
    return e.progId.empty() ? com::FormatGuidW(e.clsid) : e.progId;
  }
  static std::u16string Count(int n) { return com::Utf8ToUtf16(std::to_string(n)); }

  void ReleaseInstance() {
    if (!instance_) return;
    CurrentScope current(ctx_.get());
    instance_.Reset();
  }

  const com::ComPtr<Context> ctx_;
  const com::ComPtr<com::IClassFactory> factory_;
  com::ComPtr<com::IUnknown> instance_;  // null while deactivated
  int depth_ = 0;                        // calls in progress, under the activity's mutex
  CallHistory* history_ = nullptr;       // the outermost call's method
  bool markedInconsistent_ = false;      // this member holds its transaction back
};

HRESULT Activate(REFCLSID clsid, com::IClassFactory* factory, REFIID riid, void** ppv) {
  ThreadCalls& calls = t_calls;
  Context* creator = std::exchange(calls.creator, nullptr);
  CatalogLookup found = LookupClass(clsid);
  if (found.status == CatalogLookup::NotConfigured) return com::S_FALSE;
  if (!ppv) return com::E_POINTER;
  *ppv = nullptr;
  if (found.status == CatalogLookup::Invalid) return Fail(REGDB_E_INVALIDVALUE, found.problem);
  if (!factory) return com::E_POINTER;
  if (!found.entry) return com::E_UNEXPECTED;
  com::ComPtr<IInterceptorFactory> interceptors;
  if (com::FAILED(factory->QueryInterface(IInterceptorFactory::iid, interceptors.out())) ||
      !interceptors) {
    const std::u16string& progId = found.entry->progId;
    return Fail(com::E_NOINTERFACE, u"The class " +
                                        (progId.empty() ? com::FormatGuidW(clsid) : progId) +
                                        u" is configured, but its server cannot intercept calls "
                                        u"(its class factory has no IInterceptorFactory).");
  }
  return com::Guard([&] {
    // An independent object created during a call still acts for that call's caller.
    std::shared_ptr<Activity> activity =
        creator ? creator->activity()
                : std::make_shared<Activity>(calls.current.empty()
                                                 ? CurrentCallerIdentity()
                                                 : calls.current.back()->activity()->identity);
    std::shared_ptr<TransactionImpl> joined;
    bool root = false;
    switch (found.entry->transaction) {
      case TxAttribute::Required:
        if (creator) joined = creator->Transaction();
        root = !joined;
        break;
      case TxAttribute::Supported:
        if (creator) joined = creator->Transaction();
        break;
      case TxAttribute::RequiresNew:
        root = true;
        break;
      case TxAttribute::NotSupported:
      case TxAttribute::Disabled:
        break;
    }
    com::ComPtr<Context> ctx =
        com::MakeObject<Context>(std::move(found.entry), std::move(activity), joined, root);
    auto binding =
        std::make_shared<Binding>(std::move(ctx), com::ComPtr<com::IClassFactory>(factory));
    return interceptors->CreateInterceptor(std::move(binding), riid, ppv);
  });
}

}  // namespace

void EnsureInstalled() {
  // Asked at every call; once installed, one load instead of call_once's thread-local set-up.
  static std::atomic<bool> installed{false};
  if (installed.load(std::memory_order_acquire)) return;
  static std::once_flag once;
  std::call_once(once, [] { com::SetActivationHook(&Activate); });
  installed.store(true, std::memory_order_release);
}

namespace {
// Installed with the library, before any creation a program can make.
const struct Installer {
  Installer() { EnsureInstalled(); }
} g_installer;
}  // namespace

}  // namespace detail

std::uint64_t ContentionRetries() {
  return detail::g_retries.load();
}

HRESULT GetObjectContext(IObjectContext** out) {
  if (!out) return com::E_POINTER;
  *out = nullptr;
  detail::EnsureInstalled();
  const std::vector<detail::Context*>& current = detail::t_calls.current;
  if (current.empty()) return com::CONTEXT_E_NOCONTEXT;
  detail::Context* ctx = current.back();
  ctx->AddRef();
  *out = ctx;
  return com::S_OK;
}

std::shared_ptr<Transaction> CurrentTransaction() {
  const std::vector<detail::Context*>& current = detail::t_calls.current;
  if (current.empty()) return nullptr;
  // A current context is in a call on this thread, which holds its activity's mutex.
  return current.back()->TransactionInCall();
}

void CheckCreateIn(IObjectContext* ctx, std::u16string_view progIdOrClsid, REFIID riid,
                   void** ppv) {
  if (!ppv) com::check(com::E_POINTER);
  *ppv = nullptr;
  if (!ctx) {
    throw com::Error(
        com::CONTEXT_E_NOCONTEXT, u"Orlinde.ObjectContext",
        u"There is no object context to create " + std::u16string(progIdOrClsid) + u" in.");
  }
  reg::OneReading reading;  // the name and the class it names, from one version of the file
  com::CLSID clsid{};
  com::check(com::ClassIdFromText(progIdOrClsid, &clsid));
  com::check(ctx->CreateInstance(clsid, riid, ppv));
}

}  // namespace complus
