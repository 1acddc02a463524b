// Concurrent calls that meet in the database: none fails or is refused for contention alone.
// A refused call does not make later writers fail; a read does not wait for a writer of
// another process, and a writer waits for one as long as its transaction may last; a call
// whose transaction failed for contention is run again; the time-out ends a call that waits
// for a lock; a commit that fails is reported and does not read True.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/complus/complus.h"
#include "platform/registry/registry.h"
#include "testing/qc_calls.h"
#include "tests/reliability/child_process.h"
#include "tests/reliability/mixed_calls.h"
#include "tests/support/erp_fixture.h"

namespace orlinde::test {
namespace {

using Clock = std::chrono::steady_clock;

// The advisory lock the PostgreSQL backend's writers take turns on ("Orlinde" in ASCII).
constexpr long long kWritersTurn = 22362333111018597;

long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class ContentionTest : public ErpFixture {
 protected:
  void SetUp() override { load::CreateArticles(*this, 4); }
  void TearDown() override { complus::SetTransactionTimeoutOverride(std::chrono::milliseconds(0)); }

  // Advisory lock requests on this database that match `which`, as a count.
  std::string Requests(const std::string& which) {
    return Scalar("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND " + which +
                  " AND database = (SELECT oid FROM pg_database WHERE datname = "
                  "current_database())")
        .value_or("?");
  }
  bool Await(const std::string& which, const std::string& count) {
    for (const auto start = Clock::now(); MillisecondsSince(start) < 10000;) {
      if (Requests(which) == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool SqliteOnly() {
    if (OnPostgresql()) return false;
    return true;
  }

  // A worker process's one call: its time and whether it succeeded.
  struct Timed {
    long long ms = -1;
    bool ok = false;
    std::string output;
  };
  Timed WorkerCall(const std::string& method, int article) {
    CommandResult r = RunCommand(
        {ORLINDE_RELIABILITY_WORKER, "call", Utf8(DbName()), method, std::to_string(article)});
    Timed t;
    t.ok = r.exitCode == 0;
    t.output = r.output;
    std::sscanf(r.output.c_str(), "%lld", &t.ms);
    return t;
  }

  // Holds the embedded database's write lock, as a writer of another process would.
  class WriteLock {
   public:
    explicit WriteLock(const std::string& path) {
      sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
      ok_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~WriteLock() {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close_v2(db_);
    }
    bool ok() const { return ok_; }

   private:
    sqlite3* db_ = nullptr;
    bool ok_ = false;
  };
};

ado::Recordset OneItem(std::u16string_view abc = u"A") {
  return ErpEnvironment::MakeItems({{u"1", u"One", u"1", std::u16string(abc), u"", u""}});
}

// The first Edit of the process is refused and writes nothing; the Edits after it, from
// sixteen threads on the same articles, must still wait for each other rather than fail.
TEST_F(ContentionTest, ARefusedFirstCallDoesNotMakeLaterWritesFail) {
  {
    auto qc = CreateQcArtQc();
    auto refused = qc::Edit(qc.get(), 4, u"C1", OneItem(u"X"), Db());
    ASSERT_FALSE(refused.ok);
    ASSERT_EQ(refused.err, u"明细项1发生错误:\r\n非法对应检查水平！");
    auto nothing = qc::SetImage(qc.get(), com::VARIANT_FALSE, 4, com::Variant(), Db());
    ASSERT_EQ(nothing.hr, com::S_OK);
  }
  constexpr int kThreads = 16, kEdits = 20;
  std::atomic<int> failed{0}, succeeded{0};
  std::vector<std::string> texts(kThreads);
  std::latch ready(kThreads);  // the first Edits of all threads meet in the database
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto qc = CreateQcArtQc();
        ready.arrive_and_wait();
        for (int i = 0; i < kEdits; ++i) {
          ado::Recordset items = ErpEnvironment::MakeItems(load::Generation(t * 1000 + i));
          auto r = qc::Edit(qc.get(), 4 + (t + i) % 3, u"C1", items, Db());
          if (r.hr == com::S_OK && r.ok) {
            ++succeeded;
          } else {
            ++failed;
            texts[static_cast<std::size_t>(t)] = Utf8(r.err);
          }
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  for (const std::string& t : texts) {
    if (!t.empty()) ADD_FAILURE() << t;
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM SM_UseLog WHERE LogDesc LIKE '修改物品质检文档%'"),
            std::to_string(succeeded.load()));
}

// A fresh process's first call, a read, while another process holds the write lock.
TEST_F(ContentionTest, AReadDoesNotWaitForAWriterOfAnotherProcess) {
  if (!SqliteOnly()) GTEST_SKIP() << "the embedded database's write lock";
  WriteLock lock(DatabasePath().string());
  ASSERT_TRUE(lock.ok());
  const Timed t = WorkerCall("getcontent", 4);
  EXPECT_TRUE(t.ok) << t.output;
  EXPECT_LT(t.ms, 2000) << t.output;
}

// A writer of another process holds the lock for longer than SQLite's usual busy time-out:
// the call waits for it, as its transaction may last a minute.
TEST_F(ContentionTest, AWriterWaitsForAWriterOfAnotherProcess) {
  if (!SqliteOnly()) GTEST_SKIP() << "the embedded database's write lock";
  std::jthread holder([&] {
    WriteLock lock(DatabasePath().string());
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Timed t = WorkerCall("addnew", 1);
  EXPECT_TRUE(t.ok) << t.output;
  EXPECT_GE(t.ms, 5000) << t.output;
  EXPECT_EQ(Scalar("SELECT QcCateID FROM FD_ArtPlan WHERE ID = 1"), "C1");
}

// Another transaction reads what the call writes and writes what the call reads next, and
// commits first: the call's transaction cannot commit. A trigger holds the call at its
// usage-log row (on an advisory lock of the test's connection) while the other one runs.
class SerializationFailureTest : public ContentionTest {
 protected:
  void SetUp() override {
    if (!OnPostgresql()) GTEST_SKIP() << "PostgreSQL's serializable transactions";
    ContentionTest::SetUp();
    Exec(
        "CREATE FUNCTION hold_log() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN "
        "PERFORM pg_advisory_lock(4242); PERFORM pg_advisory_unlock(4242); "
        "PERFORM 1 FROM QC_Cate WHERE ID = 'C1'; RETURN NEW; END$$;"
        "CREATE TRIGGER hold_log BEFORE INSERT ON SM_UseLog FOR EACH ROW "
        "EXECUTE FUNCTION hold_log()");
  }

  // The Edit of article 4 with the other transaction run while it waits.
  qc::Outcome EditAcrossAnotherTransaction() {
    Exec("SELECT pg_advisory_lock(4242)");
    qc::Outcome r;
    std::jthread call([&] {
      auto qc = CreateQcArtQc();
      r = qc::Edit(qc.get(), 4, u"C1", OneItem(), Db());
    });
    const auto start = Clock::now();
    while (Scalar("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 4242 AND "
                  "NOT granted AND database = (SELECT oid FROM pg_database WHERE datname = "
                  "current_database())") != "1" &&
           MillisecondsSince(start) < 10000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Exec(
        "BEGIN ISOLATION LEVEL SERIALIZABLE;"
        "SELECT COUNT(*) FROM QC_ArtQcDetail WHERE ArtID = 4;"
        "UPDATE QC_Cate SET Name = 'Cast' WHERE ID = 'C1';"
        "COMMIT;"
        "SELECT pg_advisory_unlock(4242)");
    call.join();
    return r;
  }
};

TEST_F(SerializationFailureTest, TheCallIsRunAgainAndSucceeds) {
  const std::uint64_t before = complus::ContentionRetries();
  const std::size_t logged = EventLogEntries().size();
  const qc::Outcome r = EditAcrossAnotherTransaction();
  EXPECT_EQ(r.hr, com::S_OK);
  std::string log;
  for (const std::string& m : EventLogMessages(logged)) log += m + "\n";
  EXPECT_TRUE(r.ok) << Utf8(r.err) << "\n" << log;
  EXPECT_EQ(r.err, u"");  // the first run's fault text is not the caller's
  EXPECT_EQ(complus::ContentionRetries(), before + 1);
  EXPECT_EQ(Scalar("SELECT SortName FROM QC_ArtQcDetail WHERE ArtID = 4"), "One");
  EXPECT_EQ(Scalar("SELECT Name FROM QC_Cate WHERE ID = 'C1'"), "Cast");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM SM_UseLog"), "1");
  bool reported = false;
  for (const std::string& m : EventLogMessages(logged)) {
    reported = reported || (m.find("Class: Orlinde.QC_ArtQc") != std::string::npos &&
                            m.find("Method: Edit") != std::string::npos &&
                            m.find("run again (1 of 3)") != std::string::npos &&
                            m.find("40001") != std::string::npos);
  }
  EXPECT_TRUE(reported) << "no report of the second run";
}

TEST_F(SerializationFailureTest, WithoutRetriesTheFailureReachesTheCaller) {
  ASSERT_EQ(reg::SetDword(reg::HKEY_LOCAL_MACHINE, u"Software\\Orlinde\\Catalog",
                          u"TransactionRetries", 0),
            reg::ERROR_SUCCESS);
  const qc::Outcome r = EditAcrossAnotherTransaction();
  EXPECT_EQ(r.hr, com::S_OK);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(Utf8(r.err).find("40001"), std::string::npos) << Utf8(r.err);
  EXPECT_EQ(Scalar("SELECT SortName FROM QC_ArtQcDetail WHERE ArtID = 4"), "g0");
}

// Two Edits of different articles that each read what the other writes: their first runs
// take the writers' turn side by side (both are held at their usage-log rows at once), one of
// them loses to the other and is run again, alone, and both calls succeed.
class SideBySideTest : public ContentionTest {
 protected:
  void SetUp() override {
    if (!OnPostgresql()) GTEST_SKIP() << "the server backend's writers' turn";
    ContentionTest::SetUp();
    Exec(
        "CREATE FUNCTION meet_log() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN "
        "PERFORM pg_advisory_lock_shared(4242); PERFORM pg_advisory_unlock_shared(4242); "
        "PERFORM COUNT(*) FROM QC_ArtQcDetail; RETURN NEW; END$$;"
        "CREATE TRIGGER meet_log BEFORE INSERT ON SM_UseLog FOR EACH ROW "
        "EXECUTE FUNCTION meet_log()");
  }
};

TEST_F(SideBySideTest, ConflictingFirstRunsRunAgainAloneAndNoCallFails) {
  const std::uint64_t before = complus::ContentionRetries();
  const std::size_t logged = EventLogEntries().size();
  Exec("SELECT pg_advisory_lock(4242)");
  qc::Outcome r[2];
  {
    std::vector<std::jthread> calls;
    for (int k = 0; k < 2; ++k) {
      calls.emplace_back([&, k] {
        auto qc = CreateQcArtQc();
        r[k] = qc::Edit(qc.get(), 3 + k, u"C1", OneItem(), Db());
      });
    }
    const bool met = Await("objid = 4242 AND NOT granted", "2");
    EXPECT_TRUE(met) << "the two first runs were never inside at once";
    // The turn's key is wider than 32 bits: its requests are the ones with objsubid 1.
    EXPECT_EQ(Requests("objsubid = 1 AND mode = 'ShareLock' AND granted"), "2");
    Exec("SELECT pg_advisory_unlock(4242)");
  }
  std::string log;
  for (const std::string& m : EventLogMessages(logged)) log += m + "\n";
  for (const qc::Outcome& one : r) {
    EXPECT_EQ(one.hr, com::S_OK);
    EXPECT_TRUE(one.ok) << Utf8(one.err) << "\n" << log;
  }
  EXPECT_EQ(complus::ContentionRetries(), before + 1) << log;
  EXPECT_NE(log.find("run again (1 of 3)"), std::string::npos) << log;
  EXPECT_EQ(log.find("run again (2 of 3)"), std::string::npos) << log;
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM SM_UseLog"), "2");
  EXPECT_EQ(Scalar("SELECT string_agg(SortName, ',' ORDER BY ArtID) FROM QC_ArtQcDetail WHERE "
                   "ArtID IN (3, 4)"),
            "One,One");
  EXPECT_EQ(Requests("objsubid = 1"), "0");
}

// A call that is not run again should it lose (no retries) takes the turn alone, as before:
// it waits for a first run under way, where one that is run again goes on beside it.
TEST_F(ContentionTest, OnlyACallThatIsRunAgainWritesBesideAnother) {
  if (!OnPostgresql()) GTEST_SKIP() << "the server backend's writers' turn";
  const std::string turn = "objsubid = 1 AND objid = " + std::to_string(kWritersTurn & 0xffffffff);
  for (const bool retries : {true, false}) {
    SCOPED_TRACE(retries ? "run again" : "not run again");
    ASSERT_EQ(reg::SetDword(reg::HKEY_LOCAL_MACHINE, u"Software\\Orlinde\\Catalog",
                            u"TransactionRetries", retries ? 3 : 0),
              reg::ERROR_SUCCESS);
    Exec("SELECT pg_advisory_lock_shared(" + std::to_string(kWritersTurn) + ")");
    auto call = std::async(std::launch::async, [&] {
      auto qc = CreateQcArtQc();
      return qc::Edit(qc.get(), 4, u"C1", OneItem(), Db());
    });
    if (retries) {
      EXPECT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready)
          << "it waited for the shared holder";
    } else {
      EXPECT_TRUE(Await(turn + " AND mode = 'ExclusiveLock' AND NOT granted", "1"))
          << "it never asked for the turn alone";
      EXPECT_EQ(call.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
          << "it went on beside the shared holder";
    }
    Exec("SELECT pg_advisory_unlock_shared(" + std::to_string(kWritersTurn) + ")");
    const qc::Outcome r = call.get();
    EXPECT_TRUE(r.ok) << Utf8(r.err);
  }
}

// A writer holds the writers' turn on the database: calls that only read go on beside it,
// the first of the process and every later one. One that waited for it would fail at its
// time-out, the turn being held throughout.
TEST_F(ContentionTest, ReadsDoNotWaitForTheWritersTurn) {
  if (!OnPostgresql()) GTEST_SKIP() << "the server backend's writers' turn";
  complus::SetTransactionTimeoutOverride(std::chrono::seconds(3));
  Exec("SELECT pg_advisory_lock(" + std::to_string(kWritersTurn) + ")");
  auto qc = CreateQcArtQc();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto r = qc::GetContent(qc.get(), 4, Db());
    EXPECT_TRUE(r.rs) << Utf8(r.err);
  }
  Exec("SELECT pg_advisory_unlock(" + std::to_string(kWritersTurn) + ")");
}

// A row lock held by another session: the call ends near its transaction's time-out, and
// its server session is no longer in a transaction.
TEST_F(ContentionTest, TheTimeOutEndsACallWaitingForALock) {
  if (!OnPostgresql()) GTEST_SKIP() << "a server's row lock";
  complus::SetTransactionTimeoutOverride(std::chrono::seconds(2));
  Exec("BEGIN; UPDATE FD_ArtPlan SET Type = 'Q' WHERE ID = 1");
  auto call = std::async(std::launch::async, [&] {
    auto qc = CreateQcArtQc();
    return qc::AddNew(qc.get(), 1, u"C1", OneItem(), Db());
  });
  // The lock stays until the call has ended, so only the time-out can end it.
  const bool ended = call.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the call outlived its time-out";
  if (ended) {
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pg_stat_activity WHERE application_name = 'Orlinde' "
                     "AND datname = current_database() "
                     "AND (state LIKE 'idle in transaction%' OR wait_event_type = 'Lock')"),
              "0");
  }
  Exec("ROLLBACK");
  const qc::Outcome first = call.get();
  EXPECT_FALSE(first.ok);
  auto qc = CreateQcArtQc();
  const qc::Outcome r = qc::AddNew(qc.get(), 1, u"C1", OneItem(), Db());
  EXPECT_TRUE(r.ok) << Utf8(r.err);
}

// The statements went through and the method voted to commit; the commit itself fails.
TEST_F(ContentionTest, AFailedCommitIsReportedAndDoesNotReadTrue) {
  if (!OnPostgresql()) GTEST_SKIP() << "a check deferred to the commit";
  Exec(
      "CREATE FUNCTION refuse_late() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN "
      "RAISE EXCEPTION 'the usage log is closed'; END$$;"
      "CREATE CONSTRAINT TRIGGER refuse_late AFTER INSERT ON SM_UseLog "
      "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_late()");
  const std::size_t logged = EventLogEntries().size();
  auto qc = CreateQcArtQc();
  auto r = qc::AddNew(qc.get(), 1, u"C1", OneItem(), Db());
  EXPECT_EQ(r.hr, com::CONTEXT_E_ABORTED);
  EXPECT_NE(r.raw, com::VARIANT_TRUE);
  EXPECT_EQ(Scalar("SELECT QcCateID FROM FD_ArtPlan WHERE ID = 1"), std::nullopt);
  bool reported = false;
  for (const std::string& m : EventLogMessages(logged)) {
    reported = reported || (m.find("Class: Orlinde.QC_ArtQc") != std::string::npos &&
                            m.find("Method: AddNew") != std::string::npos &&
                            m.find("the usage log is closed") != std::string::npos);
  }
  EXPECT_TRUE(reported) << "no report of the failed commit";
}

}  // namespace
}  // namespace orlinde::test
