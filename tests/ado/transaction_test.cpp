// Sessions enlisted in a transaction: shared by every Open of the connection string inside it,
// committed or rolled back by its outcome only, refused once it has one.
#include <map>
#include <memory>
#include <string>

#include "platform/ado/sessions.h"
#include "platform/com/variant.h"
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
  bool IsDoomed() const override { return false; }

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

}  // namespace
}  // namespace ado::test
