// The runtime's transaction: the resources enlisted by one root object, its doom, its timeout
// and its single outcome. Internal to the object-context runtime.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/complus/complus.h"

namespace complus::detail {

// Why a transaction did not commit. The outcome text a caller sees is built from it.
enum class AbortCause { None, Vote, Doomed, Timeout, PrepareFailed, CommitFailed, Released };

class TransactionImpl final : public Transaction {
 public:
  using Clock = std::chrono::steady_clock;

  // A new active transaction that the reaper rolls back once `timeout` has passed.
  static std::shared_ptr<TransactionImpl> Begin(std::chrono::milliseconds timeout,
                                                bool expectsWrites = true,
                                                CallRun run = CallRun::kOnly);

  explicit TransactionImpl(std::chrono::milliseconds timeout, bool expectsWrites = true,
                           CallRun run = CallRun::kOnly);
  // Rolls back whatever is still enlisted: an outcome is never left to chance.
  ~TransactionImpl() override;
  TransactionImpl(const TransactionImpl&) = delete;
  TransactionImpl& operator=(const TransactionImpl&) = delete;

  std::shared_ptr<TransactionResource> Find(const std::string& key) override;
  void Enlist(const std::string& key, std::shared_ptr<TransactionResource> r) override;
  std::shared_ptr<const void> Recall(const std::string& key) override;
  void Note(const std::string& key, std::shared_ptr<const void> value) override;
  void NoteHeld(std::shared_ptr<const std::string> key, std::shared_ptr<const void> value) override;
  bool IsDoomed() const override;
  bool ExpectsWrites() const override { return expectsWrites_; }
  CallRun Run() const override { return run_; }
  // Whether any resource that took part wrote; known once the transaction has ended.
  bool Wrote() const;
  // Whether a resource failed for contention with another transaction (serialization
  // failure, deadlock), and in its words; known once the transaction has ended.
  bool Conflicted() const;
  std::u16string ConflictText() const;

  void Doom();
  // A member (non-root) object whose current state would not let the transaction commit.
  void SetMemberConsistent(const void* member, bool consistent);

  struct Outcome {
    bool committed = false;
    std::u16string reason;  // why it did not commit; empty when it did
    bool wrote = false;     // Wrote() and Conflicted() as the transaction ended
    bool conflicted = false;
  };
  // Ends the transaction: commits when asked to and nothing dooms it, else rolls back.
  // Called once by the root; a transaction that already ended reports why.
  Outcome Complete(bool commit);
  // Rolls back now (idempotent; the first cause is kept).
  void Abort(AbortCause cause) noexcept;

  bool IsActive() const;
  // Why an ended transaction did not commit, for the error text of the next call.
  std::u16string EndReason() const;
  Clock::time_point Deadline() const override { return deadline_; }

 private:
  enum class State { Active, Ending, Committed, Aborted };
  using Entry = std::pair<std::string, std::shared_ptr<TransactionResource>>;

  std::u16string ReasonLocked() const;
  static void RollbackAll(std::vector<Entry>& entries) noexcept;
  void NoteWrites(const std::vector<Entry>& entries) noexcept;
  void NoteConflict(const TransactionResource& r, const std::u16string& text) noexcept;

  const std::chrono::milliseconds timeout_;
  const bool expectsWrites_;
  const CallRun run_;
  const Clock::time_point deadline_;
  mutable std::mutex mutex_;
  State state_ = State::Active;
  AbortCause cause_ = AbortCause::None;
  std::u16string failure_;  // the resource's own words when prepare or commit failed
  bool doomed_ = false;
  std::set<const void*> inconsistent_;
  std::vector<Entry> resources_;  // in order of enlistment, which is the order of commit
  // While active; a key held by its noter is shared, not copied.
  std::vector<std::pair<std::shared_ptr<const std::string>, std::shared_ptr<const void>>> notes_;
  bool wrote_ = false;
  bool conflicted_ = false;
  std::u16string conflictText_;
  bool rollingBack_ = false;  // Abort's rollback is under way, outside the mutex
  std::condition_variable rolledBack_;
};

}  // namespace complus::detail
