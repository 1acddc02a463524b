// Transactions over real SQLite databases: the last vote decides, every connection of the
// transaction commits or rolls back with it, members doom it, independent objects do not
// share it, and a transaction left open past its timeout is rolled back.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/utf.h"
#include "platform/complus/complus.h"
#include "platform/registry/registry.h"
#include "tests/complus/world.h"

namespace probe::test {
namespace {

using Rows = std::vector<long>;

// The strings belong to this helper and live until the call is over. The result is what the
// outside caller sees, so it may report a failed commit although the method itself succeeded.
HRESULT Write(ITxProbe* p, std::u16string_view connections, LONG value, std::u16string_view votes) {
  com::Bstr cs(connections);
  com::Bstr v(votes);
  return p->Write(cs.get(), value, v.get());
}

// The parent's call is over when the child comes back, so later calls on the child are made from
// the test and not from within the parent.
com::ComPtr<ITxProbe> ChildOf(ITxProbe* parent, std::u16string_view progId, bool throughContext) {
  com::ComPtr<ITxProbe> child;
  com::Bstr id(progId);
  com::check(parent->CreateChild(id.get(), throughContext ? 1 : 0, &child));
  return child;
}

// Polls for a condition the runtime brings about in the background; false if it never did.
template <class F>
bool Eventually(F&& condition) {
  // The condition is tested before the clock, so it is tried at least once. The long limit only
  // matters when a test is about to fail.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Resets the override in its destructor, so a test left early by a failed ASSERT does not pass its
// short timeout on to the next. The tests declare it before their object, which is therefore
// released first.
class TimeoutOverride {
 public:
  explicit TimeoutOverride(std::chrono::milliseconds t) {
    complus::SetTransactionTimeoutOverride(t);
  }
  ~TimeoutOverride() { complus::SetTransactionTimeoutOverride(std::chrono::milliseconds(0)); }
};

class Transactions : public RuntimeTest {};

// For "AC" the SetComplete replaces the earlier SetAbort and the row stays. After "CD" or no vote
// at all the transaction is still open when Write returns, and releasing the object undoes it.
TEST_F(Transactions, TheLastVoteDecides) {
  const struct {
    const char16_t* votes;
    bool commits;
  } cases[] = {
      {u"C", true},   {u"A", false},  {u"CA", false}, {u"AC", true},   {u"DC", true},
      {u"EA", false}, {u"CD", false}, {u"", false},   {u"ACAC", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("votes \"" + com::Utf16ToUtf8(c.votes) + "\"");
    const Database db = MakeDatabase();
    com::ComPtr<ITxProbe> p = Create(kRequired);
    // S_OK is expected for "A" as well: an abort the object asked for itself is not an error to
    // its caller.
    ASSERT_EQ(Write(p.get(), db.connection, 7, c.votes), com::S_OK);
    p.Reset();  // an object left without a final vote goes with its work undone
    EXPECT_EQ(db.Rows(), c.commits ? Rows{7} : Rows{});
    // An empty table alone could also mean an open transaction whose row is not visible yet. A
    // free write lock shows that it has ended.
    EXPECT_TRUE(db.WriteLockFree());
  }
}

// With "C" both rows appear at the second call, giving 1 and 2; with "A" the first call's row is
// lost along with the second.
TEST_F(Transactions, WithoutAVoteTheTransactionSpansCalls) {
  for (const char16_t* last : {u"C", u"A"}) {
    SCOPED_TRACE(com::Utf16ToUtf8(last));
    const Database db = MakeDatabase();
    com::ComPtr<ITxProbe> p = Create(kRequired);
    ASSERT_EQ(Write(p.get(), db.connection, 1, u""), com::S_OK);
    EXPECT_EQ(db.Rows(), Rows{});  // not yet committed
    ASSERT_EQ(Write(p.get(), db.connection, 2, last), com::S_OK);
    EXPECT_EQ(db.Rows(), std::u16string_view(last) == u"C" ? (Rows{1, 2}) : Rows{});
    // The vote ended it: the next call works in a transaction of its own.
    ASSERT_EQ(Write(p.get(), db.connection, 3, u"C"), com::S_OK);
    // Only the last row is compared, since the table holds 1, 2, 3 after "C" but just 3 after "A".
    EXPECT_EQ(db.Rows().back(), 3);
  }
}

// The insert has committed by the time the vote is cast, so SetAbort succeeds but has nothing to
// undo.
TEST_F(Transactions, AnObjectOutsideTransactionsCommitsEachStatement) {
  const Database db = MakeDatabase();
  com::ComPtr<ITxProbe> p = Create(kNotSupported);
  ASSERT_EQ(Write(p.get(), db.connection, 1, u"A"), com::S_OK);
  EXPECT_EQ(db.Rows(), Rows{1});
}

// Runs four cases: one or two databases, each with a commit and with an abort. With one database,
// a and b carry the same connection text, and Write inserts once for each entry, hence the two
// rows of 5.
TEST_F(Transactions, TwoConnectionsCommitAndRollBackTogether) {
  for (bool sameDatabase : {true, false}) {
    for (const char16_t* votes : {u"C", u"A"}) {
      SCOPED_TRACE(std::string(sameDatabase ? "one database" : "two databases") + " votes " +
                   com::Utf16ToUtf8(votes));
      const Database a = MakeDatabase();
      const Database b = sameDatabase ? a : MakeDatabase();
      com::ComPtr<ITxProbe> p = Create(kRequired);
      // A second connection to the same database gets the enlisted session: no deadlock.
      ASSERT_EQ(Write(p.get(), a.connection + u"|" + b.connection, 5, votes), com::S_OK);
      const bool commits = std::u16string_view(votes) == u"C";
      if (sameDatabase) {
        EXPECT_EQ(a.Rows(), commits ? (Rows{5, 5}) : Rows{});
      } else {
        EXPECT_EQ(a.Rows(), commits ? Rows{5} : Rows{});
        EXPECT_EQ(b.Rows(), commits ? Rows{5} : Rows{});
      }
    }
  }
}

// The child's call returns S_OK, as voting to abort is no failure of the call. The root learns of
// it only when its own vote to commit is refused, and its row 2 goes together with the child's row
// 1.
TEST_F(Transactions, AMemberThatAbortsDoomsTheRootsCommit) {
  for (const char16_t* member : {kSupported, kRequired}) {
    SCOPED_TRACE(com::Utf16ToUtf8(member));
    const Database db = MakeDatabase();
    com::ComPtr<ITxProbe> root = Create(kRequired);
    com::ComPtr<ITxProbe> child = ChildOf(root.get(), member, true);
    ASSERT_EQ(Write(child.get(), db.connection, 1, u"A"), com::S_OK);
    EXPECT_EQ(Write(root.get(), db.connection, 2, u"C"), com::CONTEXT_E_ABORTED);
    EXPECT_NE(TakeErrorDescription().find(u"voted to abort"), std::u16string::npos);
    EXPECT_EQ(db.Rows(), Rows{});
    EXPECT_TRUE(db.WriteLockFree());
  }
}

// The same doom as above, but with the child created, called and released inside one call of the
// root.
TEST_F(Transactions, AMemberThatAbortsWithinTheRootsCallDoomsIt) {
  const Database db = MakeDatabase();
  com::ComPtr<ITxProbe> root = Create(kRequired);
  com::Bstr child(kSupported), cs(db.connection), childVotes(u"A"), votes(u"C");
  // Starts as a failure, so the S_OK expected below proves that the root really stored the child's
  // result.
  HRESULT childResult = com::E_FAIL;
  EXPECT_EQ(
      root->CallChild(child.get(), 1, cs.get(), 1, childVotes.get(), votes.get(), &childResult),
      com::CONTEXT_E_ABORTED);
  EXPECT_EQ(childResult, com::S_OK);
  EXPECT_EQ(db.Rows(), Rows{});
}

// The child's "D" alone makes the root's commit fail. In the second round the child writes once
// more and votes "E", which lifts the hold.
TEST_F(Transactions, AMemberWithCommitDisabledHoldsTheOutcomeUntilItEnablesIt) {
  for (bool enables : {false, true}) {
    SCOPED_TRACE(enables);
    const Database db = MakeDatabase();
    com::ComPtr<ITxProbe> root = Create(kRequired);
    com::ComPtr<ITxProbe> child = ChildOf(root.get(), kSupported, true);
    ASSERT_EQ(Write(child.get(), db.connection, 1, u"D"), com::S_OK);
    if (enables) {
      ASSERT_EQ(Write(child.get(), db.connection, 3, u"E"), com::S_OK);
    }
    EXPECT_EQ(Write(root.get(), db.connection, 2, u"C"),
              enables ? com::S_OK : com::CONTEXT_E_ABORTED);
    // The rows were written in the order 1, 3, 2, so this comparison relies on Rows returning them
    // sorted by value.
    EXPECT_EQ(db.Rows(), enables ? (Rows{1, 2, 3}) : Rows{});
  }
}

// The root writes nothing itself, so the row 4 tells the child's fate alone: it is missing exactly
// where the child shared the root's transaction.
TEST_F(Transactions, OnlyAChildCreatedThroughTheContextSharesTheTransaction) {
  // The root aborts after its child voted SetComplete inside the root's call.
  const struct {
    const char16_t* child;
    bool throughContext;
    bool childCommits;
  } cases[] = {
      {kRequired, true, false},    {kSupported, true, false},
      {kRequired, false, true},     // independent: its own transaction
      {kRequiresNew, true, true},   // joins the activity, not the transaction
      {kNotSupported, true, true},  // no transaction at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(com::Utf16ToUtf8(c.child) +
                 (c.throughContext ? " through the context" : " plainly"));
    const Database db = MakeDatabase();
    com::ComPtr<ITxProbe> root = Create(kRequired);
    com::Bstr child(c.child), cs(db.connection), childVotes(u"C"), votes(u"A");
    HRESULT childResult = com::E_FAIL;
    // The root's abort is its own vote, so the call still returns S_OK.
    ASSERT_EQ(root->CallChild(child.get(), c.throughContext ? 1 : 0, cs.get(), 4, childVotes.get(),
                              votes.get(), &childResult),
              com::S_OK);
    EXPECT_EQ(childResult, com::S_OK);
    EXPECT_EQ(db.Rows(), c.childCommits ? Rows{4} : Rows{});
  }
}

// The child's transaction has ended with its vote before the root writes, so the two do not
// compete for the database's write lock.
TEST_F(Transactions, AnIndependentObjectThatAbortsDoesNotDoomTheCreator) {
  const Database db = MakeDatabase();
  com::ComPtr<ITxProbe> root = Create(kRequired);
  com::ComPtr<ITxProbe> child = ChildOf(root.get(), kRequired, false);
  ASSERT_EQ(Write(child.get(), db.connection, 1, u"A"), com::S_OK);
  EXPECT_EQ(Write(root.get(), db.connection, 2, u"C"), com::S_OK);
  EXPECT_EQ(db.Rows(), Rows{2});
}

TEST_F(Transactions, AFailedCommitIsReportedAndRollsBackWhatHadNotCommitted) {
  // A resource that cannot prepare makes the commit one resource after another: what
  // committed before the failure stays committed.
  for (bool failingFirst : {true, false}) {
    SCOPED_TRACE(failingFirst ? "failing resource first" : "failing resource second");
    const Database db = MakeDatabase();
    com::ComPtr<ITxProbe> p = Create(kRequired);
    // The order in this text is the order of enlistment, as Write goes through it from left to
    // right. With the failing resource first, nothing has committed when it throws; with the
    // database first, row 9 is already in.
    const std::u16string connections =
        failingFirst ? u"!fail-commit|" + db.connection : db.connection + u"|!fail-commit";
    EXPECT_EQ(Write(p.get(), connections, 9, u"C"), com::CONTEXT_E_ABORTED);
    const std::u16string why = TakeErrorDescription();
    // The text thrown by the resource's Commit has to reach the caller, not just the fact that the
    // commit failed.
    EXPECT_NE(why.find(u"the disk is full"), std::u16string::npos) << com::Utf16ToUtf8(why);
    EXPECT_EQ(db.Rows(), failingFirst ? Rows{} : Rows{9});
    EXPECT_TRUE(db.WriteLockFree());
  }
}

// The empty vote leaves the transaction open with its lock held, and no further call comes in to
// notice the timeout.
TEST_F(Transactions, AnIdleTransactionPastItsTimeoutIsRolledBack) {
  TimeoutOverride quick(std::chrono::milliseconds(200));
  const Database db = MakeDatabase();
  com::ComPtr<ITxProbe> p = Create(kRequired);
  ASSERT_EQ(Write(p.get(), db.connection, 1, u""), com::S_OK);
  // Nobody calls: the locks are let go all the same.
  ASSERT_TRUE(Eventually([&] { return db.WriteLockFree(); }));
  // The object does not slip into a new transaction unnoticed: the first call after the timeout
  // fails even though it votes to commit, and row 2 is not written.
  EXPECT_EQ(Write(p.get(), db.connection, 2, u"C"), com::CONTEXT_E_ABORTED);
  EXPECT_NE(TakeErrorDescription().find(u"timed out"), std::u16string::npos);
  EXPECT_EQ(db.Rows(), Rows{});
  // The object starts over in a new transaction.
  complus::SetTransactionTimeoutOverride(std::chrono::minutes(5));
  // The longer limit set just above keeps a slow machine from running into the timeout again.
  EXPECT_EQ(Write(p.get(), db.connection, 3, u"C"), com::S_OK);
  EXPECT_EQ(db.Rows(), Rows{3});
}

// Uses no TimeoutOverride, because the limit has to come from the registry value. It counts in
// seconds, as the error text expected below shows.
TEST_F(Transactions, TheCatalogsTimeoutApplies) {
  constexpr char16_t kCatalog[] = u"Software\\Orlinde\\Catalog";
  ASSERT_EQ(reg::SetDword(reg::HKEY_LOCAL_MACHINE, kCatalog, u"TransactionTimeout", 1),
            reg::ERROR_SUCCESS);
  const Database db = MakeDatabase();
  com::ComPtr<ITxProbe> p = Create(kRequired);
  // The result is kept and checked only after the value has been deleted. An ASSERT here would
  // leave the test at once and the one-second limit in place.
  const HRESULT written = Write(p.get(), db.connection, 1, u"");
  // Back to the default before anything can fail, so later tests see it.
  reg::HKEY key = nullptr;
  ASSERT_EQ(reg::RegOpenKeyExW(reg::HKEY_LOCAL_MACHINE, kCatalog, 0, reg::KEY_ALL_ACCESS, &key),
            reg::ERROR_SUCCESS);
  EXPECT_EQ(reg::RegDeleteValueW(key, u"TransactionTimeout"), reg::ERROR_SUCCESS);
  reg::RegCloseKey(key);
  ASSERT_EQ(written, com::S_OK);
  // The value is gone by now, yet the timeout still comes: the open transaction keeps the limit it
  // began with.
  ASSERT_TRUE(Eventually([&] { return db.WriteLockFree(); }));
  EXPECT_EQ(Write(p.get(), db.connection, 2, u"C"), com::CONTEXT_E_ABORTED);
  EXPECT_NE(TakeErrorDescription().find(u"timed out after 1 s"), std::u16string::npos);
  EXPECT_EQ(db.Rows(), Rows{});
}

// Here the timeout strikes while a call is running inside the object, not between calls.
TEST_F(Transactions, ABlockedTransactionPastItsTimeoutLetsGoOfItsLocks) {
  TimeoutOverride quick(std::chrono::milliseconds(200));
  const Database db = MakeDatabase();
  com::ComPtr<ITxProbe> p = Create(kRequired);
  ASSERT_EQ(Write(p.get(), db.connection, 1, u""), com::S_OK);
  // Meet never forgets an arrival, so the key includes the connection text to keep it apart from
  // the keys of other tests.
  const std::u16string key = u"blocked-" + db.connection;
  // The call blocks inside the object until a second caller meets it.
  std::future<HRESULT> blocked = std::async(std::launch::async, [&] {
    com::Bstr k(key);
    return p->Meet(k.get(), 2);
  });
  // An EXPECT and not an ASSERT, so that the second caller still comes to the meeting. Leaving
  // here would make the future's destructor wait until Meet gives up.
  EXPECT_TRUE(Eventually([&] { return db.WriteLockFree(); }));
  com::ComPtr<ITxProbe> other = Create(kNotSupported);
  com::Bstr k(key);
  EXPECT_EQ(other->Meet(k.get(), 2), com::S_OK);
  // Meet neither votes nor touches the database, so the blocked call ends well. The lost
  // transaction is reported by the next call, which votes to commit.
  EXPECT_EQ(blocked.get(), com::S_OK);
  EXPECT_EQ(Write(p.get(), db.connection, 2, u"C"), com::CONTEXT_E_ABORTED);
  EXPECT_EQ(db.Rows(), Rows{});
}

// The connection is opened before the timeout and used again after it. WriteAcross inserts 1,
// waits while the transaction is taken away, and then tries to insert 2 on the same connection.
TEST_F(Transactions, AConnectionOpenAcrossTheTimeoutWritesNothingAfterIt) {
  TimeoutOverride quick(std::chrono::milliseconds(200));
  const Database db = MakeDatabase();
  com::ComPtr<ITxProbe> p = Create(kRequired);
  const std::u16string key = u"across-" + db.connection;
  std::future<HRESULT> call = std::async(std::launch::async, [&] {
    com::Bstr cs(db.connection), k(key), votes(u"C");
    return p->WriteAcross(cs.get(), 1, k.get(), votes.get());
  });
  com::ComPtr<ITxProbe> other = Create(kNotSupported);
  com::Bstr written(key + u".written"), go(key + u".go");
  // This meeting has to come before the polling: until the first row is written the lock is free
  // anyway, and the check would pass without any timeout.
  ASSERT_EQ(other->Meet(written.get(), 2), com::S_OK);
  // The first row is written and the call waits; the timeout takes the transaction away.
  EXPECT_TRUE(Eventually([&] { return db.WriteLockFree(); }));
  ASSERT_EQ(other->Meet(go.get(), 2), com::S_OK);
  // The second statement must not run on its own outside the transaction.
  EXPECT_TRUE(com::FAILED(call.get()));
  // Row 1 went with the rollback, and a row 2 here would mean that the second statement had
  // committed by itself.
  EXPECT_EQ(db.Rows(), Rows{});
}

}  // namespace
}  // namespace probe::test
