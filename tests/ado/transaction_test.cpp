// Sessions enlisted in a transaction: shared by every Open of the connection string inside it,
// committed or rolled back by its outcome only, refused once it has one.
#include <sqlite3.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/ado/sessions.h"
#include "platform/com/variant.h"
#include "platform/registry/registry.h"
#include "tests/ado/ado_test_env.h"

namespace ado::test {
namespace {

// A transaction whose outcome the test decides.
class TestTransaction final : public complus::Transaction {
 public:
  std::shared_ptr<complus::TransactionResource> Find(const std::string& key) override {
    if (ended_) return nullptr;
    auto it = resources_.find(key);
    return it == resources_.end() ? nullptr : it->second;
  }
  void Enlist(const std::string& key, std::shared_ptr<complus::TransactionResource> r) override {
    if (ended_) {
      r->Rollback();
      throw com::Error(com::CONTEXT_E_ABORTED, u"test", u"ended");
    }
    resources_[key] = std::move(r);
  }
  std::shared_ptr<const void> Recall(const std::string& key) override {
    auto it = notes_.find(key);
    return ended_ || it == notes_.end() ? nullptr : it->second;
  }
  void Note(const std::string& key, std::shared_ptr<const void> value) override {
    if (!ended_) notes_[key] = std::move(value);
  }
  bool IsDoomed() const override { return false; }
  bool ExpectsWrites() const override { return expectsWrites; }
  complus::CallRun Run() const override { return run; }
  bool Wrote() const {
    bool any = false;
    for (const auto& [k, r] : resources_) any = any || r->Wrote();
    return any;
  }

  void Commit() {
    ended_ = true;
    for (auto& [k, r] : resources_) r->Commit();
    resources_.clear();
  }
  void Rollback() {
    ended_ = true;
    for (auto& [k, r] : resources_) r->Rollback();
    resources_.clear();
  }
  void Forget() {  // the transaction goes away without an outcome
    ended_ = true;
    resources_.clear();
  }
  std::map<std::string, std::shared_ptr<complus::TransactionResource>> resources_;
  std::map<std::string, std::shared_ptr<const void>> notes_;
  bool expectsWrites = true;
  complus::CallRun run = complus::CallRun::kOnly;

 private:
  bool ended_ = false;
};

class TransactionTest : public AdoTest {
 protected:
  provider::OpenedSession Open(const std::shared_ptr<complus::Transaction>& tx) {
    return provider::OpenSession(ConnectionString::Parse(ConnectionString()), tx);
  }
  static void Insert(provider::Session& s, std::u16string_view user) {
    provider::Param p{adVarWChar, com::Variant::Text(user)};
    s.Execute(u"Insert Into Log (UserName) Values (?)", std::span(&p, 1));
  }
  static std::shared_ptr<TestTransaction> Reader() {
    auto tx = std::make_shared<TestTransaction>();
    tx->expectsWrites = false;
    return tx;
  }
  static std::string Count(provider::Session& s) {
    provider::ExecResult r = s.Execute(u"Select Count(*) As N From Log", {});
    return std::to_string(r.rowset.rows.at(0).at(0).ToI4());
  }
  // Whether another connection finds the database's write lock taken.
  bool WriteLockTaken() const {
    sqlite3* db = nullptr;
    sqlite3_open_v2((DataDir() / "Erp.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    const bool taken =
        sqlite3_exec(db, "BEGIN IMMEDIATE; ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_BUSY;
    sqlite3_close_v2(db);
    return taken;
  }
  std::string Users() const {
    std::string all;
    for (const std::string& r : Rows("SELECT UserName FROM Log ORDER BY ID")) all += r + ",";
    return all;
  }
};

TEST_F(TransactionTest, OneSessionPerConnectionStringUntilTheOutcomeCommits) {
  auto tx = std::make_shared<TestTransaction>();
  provider::OpenedSession first = Open(tx);
  Insert(*first.session, u"a");
  // The first connection closes; a later Open in the same transaction gets its session back.
  std::weak_ptr<provider::Session> firstSession = first.session;
  first.session.reset();
  provider::OpenedSession second = Open(tx);
  EXPECT_EQ(second.session, firstSession.lock());
  Insert(*second.session, u"b");
  ASSERT_EQ(tx->resources_.size(), 1u);
  EXPECT_EQ(tx->resources_.begin()->first.find("Pw-7f3k"), std::string::npos);
  EXPECT_EQ(Users(), "");  // nothing is visible before the outcome

  tx->Commit();
  EXPECT_EQ(Users(), "a,b,");
  // A connection still open on the session is refused: its statements would commit alone.
  com::Error e = ErrorOf([&] { Insert(*second.session, u"late"); });
  EXPECT_EQ(e.number(), com::CONTEXT_E_ABORTED);
  EXPECT_EQ(Users(), "a,b,");

  // The session serves plain connections again, outside any transaction.
  second.session.reset();
  provider::OpenedSession plain = Open(nullptr);
  plain.session->Execute(u"Begin", {});
  plain.session->Execute(u"Rollback", {});
}

TEST_F(TransactionTest, RollbackOrNoOutcomeUndoesTheWork) {
  for (bool explicitRollback : {true, false}) {
    SCOPED_TRACE(explicitRollback ? "rollback" : "no outcome");
    auto tx = std::make_shared<TestTransaction>();
    provider::OpenedSession s = Open(tx);
    Insert(*s.session, u"ghost");
    if (explicitRollback) {
      tx->Rollback();
    } else {
      tx->Forget();
    }
    EXPECT_EQ(ErrorOf([&] { Insert(*s.session, u"after"); }).number(), com::CONTEXT_E_ABORTED);
    s.session.reset();
    // No write lock is left behind either.
    Sql("INSERT INTO Log (UserName) VALUES ('direct')");
    EXPECT_EQ(Users(), "direct,");
    Sql("DELETE FROM Log");
  }
}

TEST_F(TransactionTest, ATransactionEndedByItsStatementsIsNotReportedAsCommitted) {
  auto tx = std::make_shared<TestTransaction>();
  provider::OpenedSession s = Open(tx);
  Insert(*s.session, u"a");
  s.session->Execute(u"Rollback", {});
  // Another connection of the transaction is refused before it runs anything.
  EXPECT_EQ(ErrorOf([&] { Open(tx); }).number(), com::CONTEXT_E_ABORTED);
  EXPECT_EQ(ErrorOf([&] { Insert(*s.session, u"autocommitted"); }).number(),
            com::CONTEXT_E_ABORTED);
  EXPECT_EQ(ErrorOf([&] { tx->Commit(); }).number(), com::CONTEXT_E_ABORTED);
  EXPECT_EQ(Users(), "");
}

TEST_F(TransactionTest, OpeningInAnEndedTransactionFailsAndLeavesNothingOpen) {
  auto tx = std::make_shared<TestTransaction>();
  tx->Rollback();
  EXPECT_EQ(ErrorOf([&] { Open(tx); }).number(), com::CONTEXT_E_ABORTED);
  Sql("INSERT INTO Log (UserName) VALUES ('direct')");
  EXPECT_EQ(Users(), "direct,");
}

TEST_F(TransactionTest, DifferentConnectionStringsGetDifferentSessions) {
  CreateDatabase("Other", "CREATE TABLE Log (ID INTEGER PRIMARY KEY, UserName NVARCHAR(50));");
  auto tx = std::make_shared<TestTransaction>();
  provider::OpenedSession erp = Open(tx);
  provider::OpenedSession other =
      provider::OpenSession(ConnectionString::Parse(ConnectionString(u"Other")), tx);
  EXPECT_NE(erp.session, other.session);
  EXPECT_EQ(tx->resources_.size(), 2u);
  Insert(*other.session, u"o");
  tx->Commit();
}

// The database's registry key is read at the first Open of a connection string in a
// transaction: a change of the key shows in the next transaction, not half-way through one.
TEST_F(TransactionTest, TheDatabaseKeyIsReadOncePerTransaction) {
  CreateDatabase("Other", "CREATE TABLE Log (ID INTEGER PRIMARY KEY, UserName NVARCHAR(50));");
  const std::u16string key = u"SoftWare\\Tobrenvik\\Vantrel\\Erp";
  auto tx = std::make_shared<TestTransaction>();
  provider::OpenedSession first = Open(tx);
  Insert(*first.session, u"a");
  ASSERT_EQ(reg::SetString(reg::HKEY_LOCAL_MACHINE, key, u"Initial Catalog", u"Other"),
            reg::ERROR_SUCCESS);
  provider::OpenedSession second = Open(tx);
  EXPECT_EQ(second.session, first.session);
  EXPECT_EQ(tx->resources_.size(), 1u);
  tx->Commit();
  EXPECT_EQ(Users(), "a,");

  auto next = std::make_shared<TestTransaction>();
  provider::OpenedSession other = Open(next);
  Insert(*other.session, u"o");
  next->Commit();
  EXPECT_EQ(Users(), "a,");
  provider::OpenedSession direct =
      provider::OpenSession(ConnectionString::Parse(ConnectionString(u"Other")), nullptr);
  EXPECT_EQ(Count(*direct.session), "1");
  ASSERT_EQ(reg::DeleteTree(reg::HKEY_LOCAL_MACHINE, key), reg::ERROR_SUCCESS);
  provider::OpenedSession back = Open(nullptr);
  EXPECT_EQ(Count(*back.session), "1");
}

}  // namespace
}  // namespace ado::test

namespace ado::test {
namespace {

// Transactions not expected to write take no write lock: two of them, and a writer beside
// them, all open at once on one thread (any of them waiting for another would never end).
TEST_F(TransactionTest, ReadersReadSideBySideFromTheirOwnSnapshot) {
  auto r1 = Reader(), r2 = Reader();
  provider::OpenedSession a = Open(r1);
  EXPECT_EQ(Count(*a.session), "0");
  provider::OpenedSession b = Open(r2);
  EXPECT_EQ(Count(*b.session), "0");

  auto w = std::make_shared<TestTransaction>();
  provider::OpenedSession c = Open(w);
  Insert(*c.session, u"w");
  EXPECT_TRUE(w->Wrote());
  w->Commit();
  EXPECT_EQ(Users(), "w,");
  // Both still read what was there when they began; neither wrote.
  EXPECT_EQ(Count(*a.session), "0");
  EXPECT_EQ(Count(*b.session), "0");
  EXPECT_FALSE(r1->Wrote());
  r1->Commit();
  r2->Commit();
}

TEST_F(TransactionTest, AReaderThatWritesAfterAnotherWriterCommittedIsRefusedWithNothingKept) {
  auto r = Reader();
  provider::OpenedSession a = Open(r);
  EXPECT_EQ(Count(*a.session), "0");
  auto w = std::make_shared<TestTransaction>();
  provider::OpenedSession c = Open(w);
  Insert(*c.session, u"first");
  w->Commit();

  // What the reader read is out of date: its write must not act on it.
  com::Error e = ErrorOf([&] { Insert(*a.session, u"stale"); });
  EXPECT_NE(Utf8(e.description()).find("could not serialize access"), std::string::npos)
      << Utf8(e.description());
  EXPECT_TRUE(r->Wrote());
  r->Rollback();
  EXPECT_EQ(Users(), "first,");

  // The refused writer gave up its turn: the next one writes at once.
  auto next = std::make_shared<TestTransaction>();
  provider::OpenedSession d = Open(next);
  Insert(*d.session, u"next");
  next->Commit();
  EXPECT_EQ(Users(), "first,next,");
}

TEST_F(TransactionTest, AReaderThatWritesWithNoOneInBetweenCommits) {
  auto r = Reader();
  provider::OpenedSession a = Open(r);
  EXPECT_EQ(Count(*a.session), "0");
  Insert(*a.session, u"late writer");
  EXPECT_TRUE(r->Wrote());
  r->Commit();
  EXPECT_EQ(Users(), "late writer,");
}

// Writers wait for each other in turn: the second reads only after the first committed, so
// it sees the first one's row and neither fails.
TEST_F(TransactionTest, WritersTakeTurnsAndTheLaterOneSeesTheEarlierOnesWork) {
  auto first = std::make_shared<TestTransaction>();
  provider::OpenedSession a = Open(first);
  Insert(*a.session, u"a");
  std::promise<void> opening;
  std::future<std::string> second = std::async(std::launch::async, [&] {
    auto tx = std::make_shared<TestTransaction>();
    opening.set_value();
    provider::OpenedSession b = Open(tx);  // waits here for the first to end
    std::string seen = Count(*b.session);
    Insert(*b.session, u"b");
    tx->Commit();
    return seen;
  });
  opening.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it reach its Open
  first->Commit();
  EXPECT_EQ(second.get(), "1");
  EXPECT_EQ(Users(), "a,b,");
}

// The embedded database has one writer at a time, whichever run of its call a transaction
// serves: every writer takes the write lock as it begins, and no reader does.
TEST_F(TransactionTest, OnTheEmbeddedDatabaseEveryRunOfAWriterBeginsWithTheWriteLock) {
  using complus::CallRun;
  struct Case {
    const char* what;
    bool writes;
    CallRun run;
  } cases[] = {
      {"writer, only run", true, CallRun::kOnly},    {"writer, first run", true, CallRun::kFirst},
      {"writer, run again", true, CallRun::kAgain},  {"reader, only run", false, CallRun::kOnly},
      {"reader, first run", false, CallRun::kFirst}, {"reader, run again", false, CallRun::kAgain}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto tx = std::make_shared<TestTransaction>();
    tx->expectsWrites = c.writes;
    tx->run = c.run;
    provider::OpenedSession s = Open(tx);
    EXPECT_EQ(WriteLockTaken(), c.writes);
    EXPECT_EQ(Count(*s.session), "0");
    tx->Rollback();
    EXPECT_FALSE(WriteLockTaken());
  }
}

}  // namespace
}  // namespace ado::test
