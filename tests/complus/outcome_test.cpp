// The outcome of a transaction over resources that record what was asked of them and fail
// where told: two phases only when every resource can prepare, commit in enlistment order,
// and a rollback that reaches every resource whatever happened before.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/error.h"
#include "platform/com/utf.h"
#include "platform/complus/transaction.h"

namespace {

using complus::detail::AbortCause;
using complus::detail::TransactionImpl;
using Log = std::vector<std::string>;

// Checks how a transaction ends, using stand-alone resources that log each request, count
// rollbacks or claim to have written, so no database is needed. A test enlists such resources in a
// TransactionImpl, ends it by Complete, Abort, destruction or timeout, and then compares what
// reached the resources with what the transaction reports. The log or counter is shared between
// test and resource, so it can still be read once the transaction is gone. The last test covers
// CallHistory, which predicts from earlier calls whether a method will write.
struct Behaviour {
  // The cases fill these fields by position, so their order matters: {"b", true, true} can prepare
  // but fails at it, and {"b", false, false, true} cannot prepare and fails to commit.
  std::string name;
  bool canPrepare = true;
  bool failPrepare = false;
  bool failCommit = false;
};

class Recorder final : public complus::TransactionResource {
 public:
  Recorder(Behaviour b, std::shared_ptr<Log> log) : b_(std::move(b)), log_(std::move(log)) {}
  bool CanPrepare() const override { return b_.canPrepare; }
  void Prepare() override {
    // Logged before the throw, so a failed step still shows in the log; Commit does the same.
    log_->push_back("prepare:" + b_.name);
    // The description must surface in the outcome's reason, where the cases look for "cannot
    // prepare" or "cannot commit".
    if (b_.failPrepare) throw com::Error(com::E_FAIL, u"test", u"cannot prepare");
  }
  void Commit() override {
    log_->push_back("commit:" + b_.name);
    if (b_.failCommit) throw com::Error(com::E_FAIL, u"test", u"cannot commit");
  }
  void Rollback() noexcept override { log_->push_back("rollback:" + b_.name); }

 private:
  Behaviour b_;
  std::shared_ptr<Log> log_;
};

// Enlists the resources in vector order, each under its own name; the expected logs depend on that
// order. The five-minute timeout is far longer than a test runs, so expiry does not interfere.
std::shared_ptr<TransactionImpl> WithResources(const std::vector<Behaviour>& resources,
                                               const std::shared_ptr<Log>& log) {
  auto tx = std::make_shared<TransactionImpl>(std::chrono::minutes(5));
  for (const Behaviour& b : resources) tx->Enlist(b.name, std::make_shared<Recorder>(b, log));
  return tx;
}

struct OutcomeCase {
  const char* what;
  std::vector<Behaviour> resources;
  // What the root asks for; `committed` is what comes of it. They differ when a resource fails a
  // commit that was asked for.
  bool commit;
  bool committed;
  Log log;
  const char* reasonHas;  // a part of the reason when it did not commit
};

// Named by what it shows, not by its bytes.
void PrintTo(const OutcomeCase& c, std::ostream* os) {
  *os << c.what;
}

class Outcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(Outcome, FollowsTheProtocol) {
  const OutcomeCase& c = GetParam();
  auto log = std::make_shared<Log>();
  std::shared_ptr<TransactionImpl> tx = WithResources(c.resources, log);
  const TransactionImpl::Outcome outcome = tx->Complete(c.commit);
  EXPECT_EQ(outcome.committed, c.committed);
  EXPECT_EQ(*log, c.log);
  // A committed outcome's reason is not looked at, which is why those cases leave reasonHas empty.
  if (!c.committed) {
    EXPECT_NE(com::Utf16ToUtf8(outcome.reason).find(c.reasonHas), std::string::npos)
        << com::Utf16ToUtf8(outcome.reason);
  }
  // Ended once: nothing further reaches the resources, not even the destructor.
  EXPECT_FALSE(tx->IsActive());
  // Drops the test's reference so that the destructor can run; a second rollback there would
  // lengthen the log compared next.
  tx.reset();
  EXPECT_EQ(*log, c.log);
}

// A lone resource is committed without a prepare. With several, one that cannot prepare switches
// the first phase off for all: a could prepare, yet the log starts with commit:a. A failed prepare
// rolls back the failing resource and also c, which was never asked to prepare. When b's commit
// fails after a's, a gets no rollback because it is already committed, b and c do, and the reason
// counts 1 of 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, Outcome,
    ::testing::Values(OutcomeCase{"one resource commits", {{"a"}}, true, true, {"commit:a"}, ""},
                      OutcomeCase{"nothing enlisted commits", {}, true, true, {}, ""},
                      OutcomeCase{"two preparable resources go through two phases",
                                  {{"a"}, {"b"}},
                                  true,
                                  true,
                                  {"prepare:a", "prepare:b", "commit:a", "commit:b"},
                                  ""},
                      OutcomeCase{"one that cannot prepare: commit in enlistment order",
                                  {{"a"}, {"b", false}},
                                  true,
                                  true,
                                  {"commit:a", "commit:b"},
                                  ""},
                      OutcomeCase{
                          "a failed prepare rolls everything back",
                          {{"a"}, {"b", true, true}, {"c"}},
                          true,
                          false,
                          {"prepare:a", "prepare:b", "rollback:a", "rollback:b", "rollback:c"},
                          "cannot prepare"},
                      OutcomeCase{"a failed first commit rolls the rest back",
                                  {{"a", false, false, true}, {"b", false}},
                                  true,
                                  false,
                                  {"commit:a", "rollback:a", "rollback:b"},
                                  "cannot commit"},
                      OutcomeCase{"a failed later commit says what had committed",
                                  {{"a", false}, {"b", false, false, true}, {"c", false}},
                                  true,
                                  false,
                                  {"commit:a", "commit:b", "rollback:b", "rollback:c"},
                                  "1 of 3 resources had already committed"},
                      OutcomeCase{"a rollback reaches every resource",
                                  {{"a"}, {"b"}},
                                  false,
                                  false,
                                  {"rollback:a", "rollback:b"},
                                  "rolled back"}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) {
      // Test names may hold only letters, digits and underscores, so "one resource commits"
      // becomes one_resource_commits. The names must also stay distinct after this replacement.
      std::string name;
      for (const char* p = info.param.what; *p; ++p) {
        // The cast matters because isalnum is undefined for negative char values.
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return name;
    });

TEST(Transaction, DoomedOrInconsistentMemberRollsBackAnAskedCommit) {
  auto log = std::make_shared<Log>();
  auto doomed = WithResources({{"a"}}, log);
  doomed->Doom();
  EXPECT_TRUE(doomed->IsDoomed());
  // Asks for a commit, yet the doomed transaction goes straight to rollback: the log shows neither
  // a prepare nor a commit.
  const TransactionImpl::Outcome o = doomed->Complete(true);
  EXPECT_FALSE(o.committed);
  EXPECT_NE(com::Utf16ToUtf8(o.reason).find("voted to abort"), std::string::npos);
  EXPECT_EQ(*log, (Log{"rollback:a"}));

  log->clear();
  // Only its address is used, as the identity under which this member's state is kept; both calls
  // must pass the same one.
  int member = 0;
  auto tx = WithResources({{"b"}}, log);
  tx->SetMemberConsistent(&member, false);
  EXPECT_TRUE(tx->IsDoomed());
  tx->SetMemberConsistent(&member, true);  // it changed its mind before the root finished
  EXPECT_FALSE(tx->IsDoomed());
  EXPECT_TRUE(tx->Complete(true).committed);
  EXPECT_EQ(*log, (Log{"commit:b"}));
}

TEST(Transaction, DestructionWithoutOutcomeRollsBackEveryResource) {
  auto log = std::make_shared<Log>();
  // Resetting the returned temporary destroys the transaction with no Complete or Abort, so the
  // destructor has to roll back, in enlistment order.
  WithResources({{"a"}, {"b"}}, log).reset();
  EXPECT_EQ(*log, (Log{"rollback:a", "rollback:b"}));
}

TEST(Transaction, AnEndedTransactionTakesNoResource) {
  auto log = std::make_shared<Log>();
  auto tx = WithResources({{"a"}}, log);
  // Rolls back a and fixes the cause that the later enlistment error reports.
  tx->Abort(AbortCause::Timeout);
  EXPECT_EQ(tx->Find("a"), nullptr);
  try {
    // Enlist on an ended transaction does two things: it rolls the new resource back, so its work
    // is not left open, and it throws. The catch checks the error and the log below checks the
    // rollback.
    tx->Enlist("late", std::make_shared<Recorder>(Behaviour{"late"}, log));
    ADD_FAILURE() << "a late enlistment was accepted";
  } catch (const com::Error& e) {
    EXPECT_EQ(e.hresult(), com::CONTEXT_E_ABORTED);
    EXPECT_NE(com::Utf16ToUtf8(e.description()).find("timed out"), std::string::npos);
  }
  // The late session was rolled back at once; the first abort's rollback is not repeated.
  EXPECT_EQ(*log, (Log{"rollback:a", "rollback:late"}));
  // Ending it again, with another cause or by asking for a commit, must add nothing to the two log
  // entries.
  tx->Abort(AbortCause::Released);
  EXPECT_FALSE(tx->Complete(true).committed);
  EXPECT_EQ(log->size(), 2u);
}

// What a resource manager notes lasts as long as the transaction is active, whichever way it
// ends, and is released when it ends.
TEST(Transaction, NotesLastWhileTheTransactionIsActive) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "aborted");
    auto tx = std::make_shared<TransactionImpl>(std::chrono::minutes(5));
    EXPECT_EQ(tx->Recall("k"), nullptr);
    auto value = std::make_shared<const int>(7);
    tx->Note("k", value);
    tx->Note("other", std::make_shared<const int>(8));
    EXPECT_EQ(tx->Recall("k"), value);
    tx->Note("k", std::make_shared<const int>(9));  // a later note replaces the earlier one
    EXPECT_EQ(*std::static_pointer_cast<const int>(tx->Recall("k")), 9);
    // Only the test's own reference remains, so the replaced note was really dropped and not just
    // hidden.
    EXPECT_EQ(value.use_count(), 1);
    // A second reference taken on purpose: when the transaction releases its own, the count falls
    // to 1 and the value stays alive to be checked.
    auto kept = tx->Recall("other");
    if (commit) {
      EXPECT_TRUE(tx->Complete(true).committed);
    } else {
      tx->Abort(AbortCause::Vote);
    }
    EXPECT_EQ(tx->Recall("other"), nullptr);
    EXPECT_EQ(kept.use_count(), 1);  // the transaction let go of it
    // Unlike Enlist, a late Note does not throw; the value is dropped and its count stays at 1.
    tx->Note("late", value);
    EXPECT_EQ(tx->Recall("late"), nullptr);
    EXPECT_EQ(value.use_count(), 1);
  }
}

// A key noted as held is one note with the same key noted as text, and is let go of with it.
TEST(Transaction, AHeldKeyIsTheSameNoteAsItsText) {
  auto tx = std::make_shared<TransactionImpl>(std::chrono::minutes(5));
  auto key = std::make_shared<const std::string>(std::string(300, 'k'));
  tx->NoteHeld(key, std::make_shared<const int>(1));
  // Found through a different string object with equal text, so look-up goes by content and not by
  // the held pointer.
  EXPECT_EQ(*std::static_pointer_cast<const int>(tx->Recall(std::string(300, 'k'))), 1);
  // One character shorter must miss: the whole key counts, not a prefix.
  EXPECT_EQ(tx->Recall(std::string(299, 'k')), nullptr);
  tx->Note(std::string(300, 'k'), std::make_shared<const int>(2));
  EXPECT_EQ(*std::static_pointer_cast<const int>(tx->Recall(*key)), 2);
  // An equal key in a new object replaces the value but not the stored key, so the count of 2
  // below is the test's reference plus the note's.
  tx->NoteHeld(std::make_shared<const std::string>(*key), std::make_shared<const int>(3));
  EXPECT_EQ(*std::static_pointer_cast<const int>(tx->Recall(*key)), 3);
  EXPECT_EQ(key.use_count(), 2);  // one note, holding the first key
  tx->Abort(AbortCause::Vote);
  EXPECT_EQ(key.use_count(), 1);
  tx->NoteHeld(key, std::make_shared<const int>(4));  // too late: nothing is kept
  EXPECT_EQ(key.use_count(), 1);
}

// Tells, from whichever thread rolls it back, that it was rolled back.
class Flag final : public complus::TransactionResource {
 public:
  // The counter is atomic because the reaper can roll back on its own thread while the test polls
  // it.
  explicit Flag(std::shared_ptr<std::atomic<int>> rollbacks) : rollbacks_(std::move(rollbacks)) {}
  bool CanPrepare() const override { return true; }
  void Prepare() override {}
  void Commit() override {}
  void Rollback() noexcept override { ++*rollbacks_; }

 private:
  std::shared_ptr<std::atomic<int>> rollbacks_;
};

TEST(Transaction, ReaperRollsBackPastTheTimeout) {
  auto rollbacks = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<TransactionImpl> tx = TransactionImpl::Begin(std::chrono::milliseconds(50));
  tx->Enlist("a", std::make_shared<Flag>(rollbacks));
  // Bounds the wait, so a reaper that never acts makes the test fail after 20 seconds instead of
  // hanging.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (rollbacks->load() == 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(rollbacks->load(), 1);
  // Checked as soon as the rollback is seen, so the transaction must already be inactive, with its
  // reason set, when it rolls its resources back.
  EXPECT_FALSE(tx->IsActive());
  EXPECT_NE(com::Utf16ToUtf8(tx->EndReason()).find("timed out"), std::string::npos);
  EXPECT_FALSE(tx->Complete(true).committed);
  tx.reset();
  EXPECT_EQ(rollbacks->load(), 1);
}

// The reaper, already waiting for a far deadline, meets a nearer one in time; transactions
// that ended before are not in its way.
TEST(Transaction, ANearerDeadlineIsReapedWhileAFarOneWaits) {
  auto rollbacks = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<TransactionImpl> far = TransactionImpl::Begin(std::chrono::minutes(10));
  far->Enlist("far", std::make_shared<Flag>(rollbacks));
  // Each of these ends at once, long before its ten-minute deadline, leaving the reaper 500
  // finished transactions to get past.
  for (int i = 0; i < 500; ++i) {
    TransactionImpl::Begin(std::chrono::minutes(10))->Complete(true);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the reaper waits for `far`
  std::shared_ptr<TransactionImpl> near = TransactionImpl::Begin(std::chrono::milliseconds(50));
  // A separate counter tells the near rollback from the far one; with a shared one, reaping the
  // wrong transaction would look like success.
  auto nearRollbacks = std::make_shared<std::atomic<int>>(0);
  near->Enlist("near", std::make_shared<Flag>(nearRollbacks));
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (nearRollbacks->load() == 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(nearRollbacks->load(), 1);
  EXPECT_TRUE(far->IsActive());
  EXPECT_EQ(rollbacks->load(), 0);
  // Ends the far transaction only after the checks, as this rollback raises the counter that had
  // to be 0.
  far->Complete(false);
}

// A resource that wrote, or only read.
class Work final : public complus::TransactionResource {
 public:
  explicit Work(bool wrote) : wrote_(wrote) {}
  bool CanPrepare() const override { return true; }
  void Prepare() override {}
  void Commit() override {}
  void Rollback() noexcept override {}
  // The transaction's own Wrote is built from this answer: {false, true} gives true, because one
  // writer is enough.
  bool Wrote() const noexcept override { return wrote_; }

 private:
  bool wrote_;
};

TEST(Transaction, KnowsWhetherAnyResourceWroteOnceItEnds) {
  struct Case {
    const char* what;
    std::vector<bool> resources;
    bool commit;
    bool wrote;
  } cases[] = {
      {"nothing enlisted", {}, true, false},
      {"only reads", {false, false}, true, false},
      {"one of them wrote", {false, true}, true, true},
      {"wrote, then rolled back", {true}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto tx = std::make_shared<TransactionImpl>(std::chrono::minutes(5));
    for (std::size_t i = 0; i < c.resources.size(); ++i) {
      // The index serves as a distinct name for each resource.
      tx->Enlist(std::to_string(i), std::make_shared<Work>(c.resources[i]));
    }
    tx->Complete(c.commit);
    // Read after the end, and independent of the outcome: a resource that wrote and was rolled
    // back still gives true.
    EXPECT_EQ(tx->Wrote(), c.wrote);
  }
  // Rolled back by the reaper or a release: what was written still counts.
  auto aborted = std::make_shared<TransactionImpl>(std::chrono::minutes(5));
  aborted->Enlist("w", std::make_shared<Work>(true));
  aborted->Abort(AbortCause::Timeout);
  EXPECT_TRUE(aborted->Wrote());
}

TEST(CallHistory, AMethodCountsAsWritingUntilItsCallsShowThatItOnlyReads) {
  struct Call {
    bool wrote;
    bool committed;
  };
  // The first flag is whether the call wrote, the second whether it committed, so kRefused did
  // neither and kFailedWrite wrote but was rolled back.
  constexpr Call kRead{false, true}, kWrite{true, true}, kRefused{false, false},
      kFailedWrite{true, false};
  using complus::MethodAccess;
  struct Case {
    const char* what;
    // The starting point: kLearned expects writes until a committed call that only read, kReads
    // expects none until a call writes, and kWrites goes on expecting them even after a read.
    MethodAccess declared;
    std::vector<Call> calls;
    bool expectsWrites;
  } cases[] = {
      {"never called", MethodAccess::kLearned, {}, true},
      {"one call that read", MethodAccess::kLearned, {kRead}, false},
      {"reads only", MethodAccess::kLearned, {kRead, kRead, kRead}, false},
      {"wrote first", MethodAccess::kLearned, {kWrite}, true},
      {"wrote once among reads", MethodAccess::kLearned, {kRead, kWrite, kRead}, true},
      // A refused call wrote nothing, but shows nothing of what the method does.
      {"refused calls only", MethodAccess::kLearned, {kRefused, kRefused}, true},
      {"tried to write and failed", MethodAccess::kLearned, {kRead, kFailedWrite}, true},
      {"declared to read", MethodAccess::kReads, {}, false},
      {"declared to read, wrote", MethodAccess::kReads, {kFailedWrite, kRead}, true},
      {"declared to write, read", MethodAccess::kWrites, {kRead, kRefused}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    complus::CallHistory h(c.declared);
    // Order matters only up to the first write: after kRead, kWrite, kRead the answer is still
    // true, so a later read does not clear a write. Failed writes count too, as kRead followed by
    // kFailedWrite also ends in true.
    for (const Call& call : c.calls) h.Record(call.wrote, call.committed);
    EXPECT_EQ(h.ExpectsWrites(), c.expectsWrites);
  }
}

}  // namespace
