#include "platform/complus/transaction.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "platform/com/error.h"
#include "platform/com/utf.h"

namespace complus::detail {

namespace {

constexpr char16_t kSource[] = u"Orlinde.Transaction";

// One background thread rolls back transactions that outlive their timeout, so that an idle
// or stuck root cannot hold database locks forever. It holds only weak references: a
// transaction's lifetime stays with its objects.
class Reaper {
 public:
  static Reaper& Instance() {
    static Reaper reaper;
    return reaper;
  }

  // The reaper is woken only when the new deadline comes before the one it waits for; the
  // list is pruned here as it grows, so transactions that ended leave nothing behind.
  void Watch(const std::shared_ptr<TransactionImpl>& tx) {
    std::vector<std::shared_ptr<TransactionImpl>> pruned;  // released after the lock
    std::lock_guard lock(mutex_);
    if (watched_.size() >= pruneAt_) {
      std::erase_if(watched_, [&](const std::weak_ptr<TransactionImpl>& w) {
        std::shared_ptr<TransactionImpl> t = w.lock();
        const bool gone = !t || !t->IsActive();
        if (t) pruned.push_back(std::move(t));
        return gone;
      });
      pruneAt_ = std::max<std::size_t>(kFirstPrune, 2 * watched_.size());
    }
    watched_.push_back(tx);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    if (tx->Deadline() < waitingUntil_) wake_.notify_one();
  }

  ~Reaper() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Reaper() = default;

  void Run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      const auto now = TransactionImpl::Clock::now();
      std::vector<std::shared_ptr<TransactionImpl>> expired;
      auto next = TransactionImpl::Clock::time_point::max();
      std::erase_if(watched_, [&](const std::weak_ptr<TransactionImpl>& w) {
        std::shared_ptr<TransactionImpl> tx = w.lock();
        if (!tx || !tx->IsActive()) return true;
        if (tx->Deadline() <= now) {
          expired.push_back(std::move(tx));
          return true;
        }
        next = std::min(next, tx->Deadline());
        return false;
      });
      if (!expired.empty()) {
        // A rollback may wait for a statement in progress; never under our lock.
        lock.unlock();
        for (auto& tx : expired) tx->Abort(AbortCause::Timeout);
        expired.clear();  // the last reference may go here, outside the lock too
        lock.lock();
        continue;
      }
      waitingUntil_ = next;
      if (next == TransactionImpl::Clock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, next);
      }
      waitingUntil_ = TransactionImpl::Clock::time_point::min();
    }
  }

  static constexpr std::size_t kFirstPrune = 64;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::weak_ptr<TransactionImpl>> watched_;
  std::size_t pruneAt_ = kFirstPrune;
  // What Run waits for; min while it is not waiting (it looks at the whole list next anyway).
  TransactionImpl::Clock::time_point waitingUntil_ = TransactionImpl::Clock::time_point::min();
  std::thread thread_;
  bool stop_ = false;
};

std::u16string Seconds(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return com::Utf8ToUtf16(std::to_string(ms / 1000) + " s");
  return com::Utf8ToUtf16(std::to_string(ms) + " ms");
}

}  // namespace

std::shared_ptr<TransactionImpl> TransactionImpl::Begin(std::chrono::milliseconds timeout,
                                                        bool expectsWrites, CallRun run) {
  auto tx = std::make_shared<TransactionImpl>(timeout, expectsWrites, run);
  Reaper::Instance().Watch(tx);
  return tx;
}

TransactionImpl::TransactionImpl(std::chrono::milliseconds timeout, bool expectsWrites, CallRun run)
    : timeout_(timeout),
      expectsWrites_(expectsWrites),
      run_(run),
      deadline_(Clock::now() + timeout) {}

TransactionImpl::~TransactionImpl() {
  Abort(AbortCause::Released);
}

std::shared_ptr<TransactionResource> TransactionImpl::Find(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (state_ != State::Active) return nullptr;
  for (const Entry& e : resources_) {
    if (e.first == key) return e.second;
  }
  return nullptr;
}

std::shared_ptr<const void> TransactionImpl::Recall(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (state_ != State::Active) return nullptr;
  for (const auto& [k, v] : notes_) {
    if (*k == key) return v;
  }
  return nullptr;
}

void TransactionImpl::Note(const std::string& key, std::shared_ptr<const void> value) {
  NoteHeld(std::make_shared<const std::string>(key), std::move(value));
}

void TransactionImpl::NoteHeld(std::shared_ptr<const std::string> key,
                               std::shared_ptr<const void> value) {
  if (!key) return;
  std::lock_guard lock(mutex_);
  if (state_ != State::Active) return;
  for (auto& [k, v] : notes_) {
    if (*k == *key) {
      v = std::move(value);
      return;
    }
  }
  notes_.emplace_back(std::move(key), std::move(value));
}

void TransactionImpl::Enlist(const std::string& key, std::shared_ptr<TransactionResource> r) {
  if (!r) return;
  std::u16string reason;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Active) {
      resources_.emplace_back(key, std::move(r));
      return;
    }
    reason = ReasonLocked();
  }
  // Too late to take part: the session must not keep work that nobody will commit.
  r->Rollback();
  throw com::Error(com::CONTEXT_E_ABORTED, kSource, reason);
}

bool TransactionImpl::IsDoomed() const {
  std::lock_guard lock(mutex_);
  return doomed_ || !inconsistent_.empty() || state_ != State::Active;
}

bool TransactionImpl::Wrote() const {
  std::lock_guard lock(mutex_);
  return wrote_;
}

bool TransactionImpl::Conflicted() const {
  std::lock_guard lock(mutex_);
  return conflicted_;
}

std::u16string TransactionImpl::ConflictText() const {
  std::lock_guard lock(mutex_);
  return conflictText_.empty() ? failure_ : conflictText_;
}

void TransactionImpl::NoteConflict(const TransactionResource& r,
                                   const std::u16string& text) noexcept {
  if (!r.Conflicted()) return;
  std::lock_guard lock(mutex_);
  conflicted_ = true;
  if (conflictText_.empty()) {
    try {
      conflictText_ = text;
    } catch (...) {
    }
  }
}

void TransactionImpl::Doom() {
  std::lock_guard lock(mutex_);
  doomed_ = true;
}

void TransactionImpl::SetMemberConsistent(const void* member, bool consistent) {
  std::lock_guard lock(mutex_);
  if (consistent) {
    inconsistent_.erase(member);
  } else {
    inconsistent_.insert(member);
  }
}

bool TransactionImpl::IsActive() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Active;
}

std::u16string TransactionImpl::EndReason() const {
  std::lock_guard lock(mutex_);
  return ReasonLocked();
}

std::u16string TransactionImpl::ReasonLocked() const {
  switch (state_) {
    case State::Active:
      return {};
    case State::Ending:
      return u"The transaction is ending.";
    case State::Committed:
      return u"The transaction has already committed.";
    case State::Aborted:
      break;
  }
  switch (cause_) {
    case AbortCause::Timeout:
      return u"The transaction timed out after " + Seconds(timeout_) + u" and was rolled back.";
    case AbortCause::Doomed:
      return u"The transaction was rolled back: an object taking part in it voted to abort.";
    case AbortCause::PrepareFailed:
      return u"The transaction was rolled back: a resource could not prepare to commit (" +
             failure_ + u").";
    case AbortCause::CommitFailed:
      return u"The transaction failed to commit (" + failure_ + u").";
    case AbortCause::Released:
      return u"The transaction was rolled back: its root object was released without a vote.";
    case AbortCause::Vote:
    case AbortCause::None:
      break;
  }
  return u"The transaction was rolled back.";
}

void TransactionImpl::RollbackAll(std::vector<Entry>& entries) noexcept {
  for (Entry& e : entries) e.second->Rollback();
  entries.clear();
}

void TransactionImpl::NoteWrites(const std::vector<Entry>& entries) noexcept {
  const bool wrote =
      std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.second->Wrote(); });
  for (const Entry& e : entries) {
    if (e.second->Conflicted()) NoteConflict(*e.second, e.second->ConflictText());
  }
  std::lock_guard lock(mutex_);
  wrote_ = wrote_ || wrote;
}

void TransactionImpl::Abort(AbortCause cause) noexcept {
  std::vector<Entry> entries;
  decltype(notes_) notes;  // released outside the lock
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Active) return;
    state_ = State::Aborted;
    cause_ = cause;
    rollingBack_ = true;
    entries.swap(resources_);
    notes.swap(notes_);
  }
  // A statement still running (waiting for a lock, say) holds its session: it is ended first,
  // so that the rollback, and the locks' release, come now rather than when it is done.
  if (cause == AbortCause::Timeout) {
    for (Entry& e : entries) e.second->Interrupt();
  }
  NoteWrites(entries);
  RollbackAll(entries);
  {
    std::lock_guard lock(mutex_);
    rollingBack_ = false;
  }
  rolledBack_.notify_all();
}

TransactionImpl::Outcome TransactionImpl::Complete(bool commit) {
  std::vector<Entry> entries;
  decltype(notes_) notes;  // released outside the lock
  bool doomed = false;
  {
    // Rolled back by another thread (the time-out): the call ends once its locks are gone.
    std::unique_lock lock(mutex_);
    rolledBack_.wait(lock, [&] { return !rollingBack_; });
    if (state_ != State::Active) {
      return {state_ == State::Committed, ReasonLocked(), wrote_, conflicted_};
    }
    doomed = doomed_ || !inconsistent_.empty();
    state_ = State::Ending;  // no enlistment, no reaper from here on
    entries.swap(resources_);
    notes.swap(notes_);
  }
  NoteWrites(entries);
  auto finish = [&](State s, AbortCause cause, std::u16string failure) {
    std::lock_guard lock(mutex_);
    state_ = s;
    cause_ = cause;
    failure_ = std::move(failure);
    if (s == State::Committed) return Outcome{true, {}, wrote_, conflicted_};
    return Outcome{false, ReasonLocked(), wrote_, conflicted_};
  };
  if (!commit || doomed) {
    RollbackAll(entries);
    return finish(State::Aborted, doomed ? AbortCause::Doomed : AbortCause::Vote, {});
  }
  // Two phases only when every resource can prepare; otherwise each commits in turn.
  const bool twoPhase =
      entries.size() > 1 && std::all_of(entries.begin(), entries.end(),
                                        [](const Entry& e) { return e.second->CanPrepare(); });
  if (twoPhase) {
    try {
      for (Entry& e : entries) e.second->Prepare();
    } catch (const com::Error& e) {
      for (const Entry& r : entries) NoteConflict(*r.second, e.description());
      RollbackAll(entries);
      return finish(State::Aborted, AbortCause::PrepareFailed, e.description());
    } catch (const std::exception& e) {
      RollbackAll(entries);
      return finish(State::Aborted, AbortCause::PrepareFailed, com::Utf8ToUtf16(e.what()));
    }
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::u16string failure;
    try {
      entries[i].second->Commit();
      continue;
    } catch (const com::Error& e) {
      failure = e.description();
    } catch (const std::exception& e) {
      failure = com::Utf8ToUtf16(e.what());
    }
    // Run again only while nothing of it has committed.
    if (i == 0) NoteConflict(*entries[i].second, failure);
    // What committed before stays committed; everything from here on is rolled back.
    if (i > 0) {
      failure += u"; " + com::Utf8ToUtf16(std::to_string(i)) + u" of " +
                 com::Utf8ToUtf16(std::to_string(entries.size())) +
                 u" resources had already committed";
    }
    std::vector<Entry> rest(std::make_move_iterator(entries.begin() + static_cast<long>(i)),
                            std::make_move_iterator(entries.end()));
    RollbackAll(rest);
    return finish(State::Aborted, AbortCause::CommitFailed, failure);
  }
  return finish(State::Committed, AbortCause::None, {});
}

}  // namespace complus::detail
