// Whole calls through `orlinde serve`: a host killed in the middle of a call, a call that
// outlives its deadline, and the example client run unchanged against a host.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "platform/com/activation.h"
#include "platform/com/error.h"
#include "platform/remote/transport.h"
#include "testing/pg_database.h"
#include "testing/qc_calls.h"
#include "testing/remote_host.h"
#include "tests/support/erp_fixture.h"

namespace orlinde::test {
namespace {

using Clock = std::chrono::steady_clock;

class HostTest : public ErpFixture {
 protected:
  void SetUp() override {
    Exec(
        "INSERT INTO QC_Cate (ID, Name) VALUES ('C1', 'Castings'), ('04', 'Boxes');"
        "INSERT INTO FD_Article (ID, ArtCode, Name) VALUES (7, 'BOLT-8', 'Bolt M8');"
        "INSERT INTO FD_ArtPlan (ID, Type, QcCateID) VALUES (7, 'P', NULL);");
  }

  // The items table locked until Release(), as a long writer holds it: an Edit waits.
  void Hold() {
    if (OnPostgresql()) {
      auto cluster = PgClusterFromEnvironment();
      ASSERT_TRUE(cluster);
      pg_ = PgConnect(*cluster, Utf8(DbName()));
      PgRun(pg_.get(), "BEGIN; LOCK TABLE QC_ArtQcDetail IN ACCESS EXCLUSIVE MODE");
      return;
    }
    sqlite3* h = nullptr;
    const int rc = sqlite3_open(DatabasePath().c_str(), &h);
    lock_.reset(h);
    ASSERT_EQ(rc, SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void Release() {
    if (pg_) PQclear(PQexec(pg_.get(), "ROLLBACK"));
    pg_.reset();
    if (lock_) sqlite3_exec(lock_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    lock_.reset();
  }
  void TearDown() override { Release(); }

  // An Edit of article 7 on its own thread (a proxy belongs to the thread that made it).
  std::future<std::pair<com::HRESULT, Clock::duration>> EditLater(std::u16string sortId) {
    return std::async(std::launch::async, [this, sortId] {
      auto qc = CreateQcArtQc();
      ado::Recordset items = MakeItems({{sortId, u"外观", u"", u"A", u"", u""}});
      const auto t0 = Clock::now();
      qc::Outcome r = qc::Edit(qc.get(), 7, u"C1", items, Db());
      return std::pair(r.hr, Clock::now() - t0);
    });
  }

  SqliteHandle lock_;
  PgHandle pg_;
};

TEST_F(HostTest, AHostKilledMidCallFailsTheCallAndAFreshProxySucceedsOnceItIsBack) {
  std::u16string kept;  // the document's item as the last answered call left it
  for (auto transport : {RemoteHost::Transport::kUnix, RemoteHost::Transport::kTls}) {
    SCOPED_TRACE(transport == RemoteHost::Transport::kUnix ? "unix" : "tls");
    RemoteHost host(*this, transport, 20);
    Hold();
    auto call = EditLater(u"lost");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the call waits on the host
    ASSERT_EQ(call.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    const auto killed = Clock::now();
    host.Kill();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(call.get().first, remote::RPC_S_CALL_FAILED);
    EXPECT_LT(Clock::now() - killed, std::chrono::seconds(2));  // not its 20 s deadline
    Release();
    std::vector<Row> before;
    if (!kept.empty()) before.push_back({kept});
    EXPECT_EQ(Query("SELECT SortID FROM QC_ArtQcDetail WHERE ArtID = 7"), before);

    host.Start();
    kept = transport == RemoteHost::Transport::kUnix ? u"2" : u"3";
    EXPECT_EQ(EditLater(kept).get().first, com::S_OK);
    EXPECT_EQ(Query("SELECT SortID FROM QC_ArtQcDetail WHERE ArtID = 7"),
              (std::vector<Row>{{kept}}));
  }
}

TEST_F(HostTest, ACallPastItsDeadlineFailsThenAndLeavesNothingHalfDone) {
  RemoteHost host(*this, RemoteHost::Transport::kUnix, 1);
  Hold();
  auto call = EditLater(u"1");
  ASSERT_EQ(call.wait_for(std::chrono::seconds(4)), std::future_status::ready);
  auto [hr, took] = call.get();
  EXPECT_EQ(hr, remote::RPC_S_CALL_FAILED);
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  Release();
  // The host finishes or rolls back the call it was given; the document is whole either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto rows = Query("SELECT SortID FROM QC_ArtQcDetail WHERE ArtID = 7");
  EXPECT_LE(rows.size(), 1u);
  auto next = EditLater(u"3");
  EXPECT_EQ(next.get().first, com::S_OK);
  rows = Query("SELECT SortID FROM QC_ArtQcDetail WHERE ArtID = 7");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], u"3");
}

TEST_F(HostTest, TheExampleClientRunsUnchangedAgainstAHost) {
  // What the example reads and writes: article 1001's document, article 1004, category 04.
  Exec(
      "INSERT INTO FD_Article (ID, ArtCode, Name) VALUES (1001, 'A-1001', 'Bolt'),"
      " (1004, 'A-1004', 'Box');"
      "INSERT INTO FD_ArtPlan (ID, Type, QcCateID) VALUES (1001, 'P', 'C1'), (1004, 'P', NULL);"
      "INSERT INTO QC_ArtQcDetail (ArtID, SortID, SortName, Standard, QcABC, Importance, Memo)"
      " VALUES (1001, '1', 'Look', 'No scratches', 'A', 'A', '');");
  for (auto transport : {RemoteHost::Transport::kUnix, RemoteHost::Transport::kTls}) {
    RemoteHost host(*this, transport);
    const std::string command =
        std::string(ORLINDE_CLIENT_EXAMPLE) + " '" + Utf8(DbName()) + "' 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int status = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("Edit 1004: written"), std::string::npos) << out;
    // It was the host that answered.
    EXPECT_NE(host.Log().find("Orlinde.QC_ArtQc.Edit 200"), std::string::npos) << host.Log();
  }
}

}  // namespace
}  // namespace orlinde::test
