// Session pooling: a released session serves the next Open of its connection string, and
// nothing the previous user did can be seen there.
#include <atomic>
#include <thread>
#include <vector>

#include "platform/ado/sessions.h"
#include "platform/com/variant.h"
#include "tests/ado/ado_test_env.h"

namespace ado::test {
namespace {

class PoolingTest : public AdoTest {};

TEST_F(PoolingTest, ReusedSessionsKeepNothingOfTheirLastUser) {
  struct Dirt {
    const char* name;
    std::vector<std::u16string> statements;
    std::u16string probe;      // fails or answers 0 on a clean session
    std::u16string last = {};  // only on the last session released, the first one reused
  };
  const std::vector<Dirt> dirt = {
      {"open transaction",
       {u"Begin", u"Select count(*) From Log"},
       u"Select count(*) As N From Log",
       u"Insert Into Log (UserName) Values ('ghost')"},
      {"temporary table",
       {u"Create Temp Table Scratch (x)", u"Insert Into Scratch Values (1)"},
       u"Select count(*) As N From Scratch"},
      {"temporary view",
       {u"Create Temp View Seen As Select 1 As x"},
       u"Select count(*) As N From temp.sqlite_master"},
      {"temporary trigger",
       {u"Create Temp Trigger Noted After Insert On Log Begin Select 1; End"},
       u"Select count(*) As N From temp.sqlite_master"},
      {"table made in temp by its schema name",
       {u"Create Table temp.Scratch (x)"},
       u"Select count(*) As N From temp.sqlite_master"},
      {"attached database",
       {u"Attach Database ':memory:' As Side"},
       u"Select count(*) As N From pragma_database_list Where name = 'Side'"},
      {"like made case-sensitive",
       {u"Pragma case_sensitive_like = ON"},
       u"Select ('a' Like 'A') = 0 As N"},
      {"foreign keys enforced",
       {u"Pragma foreign_keys = ON"},
       u"Select foreign_keys As N From pragma_foreign_keys"},
  };
  for (const Dirt& d : dirt) {
    SCOPED_TRACE(d.name);
    // Every idle session gets dirty, so the next Open is bound to meet one of them.
    std::vector<Connection> all;
    for (std::size_t i = 0; i < provider::kMaxIdleSessions; ++i) {
      all.push_back(OpenConnection());
      for (const std::u16string& s : d.statements) {
        all.back().Execute(s, nullptr, adExecuteNoRecords);
      }
    }
    if (!d.last.empty()) all.back().Execute(d.last, nullptr, adExecuteNoRecords);
    for (Connection& cn : all) cn.Close();
    // The rolled-back transaction no longer holds the write lock.
    Sql("INSERT INTO Log (UserName) VALUES ('direct'); DELETE FROM Log;");
    Connection next = OpenConnection();
    try {
      Recordset rs = next.Execute(d.probe);
      EXPECT_EQ(rs.Fields(u"N").Value().ToI4(), 0);
    } catch (const com::Error& e) {
      EXPECT_EQ(e.number(), com::E_FAIL) << Utf8(e.description());
    }
    // And it is not inside a transaction: Begin works.
    next.Execute(u"Begin", nullptr, adExecuteNoRecords);
    next.Execute(u"Rollback", nullptr, adExecuteNoRecords);
    next.Close();
  }
}

// A statement the last user ran is answered from the table as it is now.
TEST_F(PoolingTest, AReusedSessionSeesTheSchemaAsItIsNow) {
  Connection cn = OpenConnection();
  EXPECT_EQ(cn.Execute(u"Select * From Log").FieldCount(), 3);
  cn.Close();
  Sql("ALTER TABLE Log ADD COLUMN Extra TEXT DEFAULT 'x'; INSERT INTO Log (UserName) VALUES "
      "('u');");
  cn = OpenConnection();
  Recordset rs = cn.Execute(u"Select * From Log");
  EXPECT_EQ(rs.FieldCount(), 4);
  EXPECT_EQ(rs.Fields(u"Extra").Value().ToText(), u"x");
  cn.Close();
}

TEST_F(PoolingTest, AReplacedDatabaseFileIsNotServedFromThePool) {
  Connection cn = OpenConnection();
  cn.Execute(u"Insert Into Log (UserName) Values ('old')", nullptr, adExecuteNoRecords);
  cn.Close();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(DataDir() / (std::string("Erp.db") + suffix));
  }
  // Gone is gone, although a pooled session still holds the old file open.
  EXPECT_EQ(ErrorOf([&] { cn.Open(ConnectionString()); }).number(), com::E_FAIL);
  CreateDatabase("Erp", "CREATE TABLE Marker (x); INSERT INTO Marker VALUES (42);");
  cn.Open(ConnectionString());
  EXPECT_EQ(cn.Execute(u"Select x From Marker").Fields(u"x").Value().ToI4(), 42);
}

// A thread gets back the session it gave back, though another thread gave one back after it;
// a thread with none of its own gets the one given back last.
TEST_F(PoolingTest, AThreadGetsBackTheSessionItGaveBack) {
  const ado::ConnectionString cs = ado::ConnectionString::Parse(ConnectionString());
  provider::OpenedSession a = provider::OpenSession(cs, nullptr);
  provider::OpenedSession b;
  std::thread([&] { b = provider::OpenSession(cs, nullptr); }).join();
  provider::Session* const mine = a.session.get();
  provider::Session* const theirs = b.session.get();
  ASSERT_NE(mine, theirs);
  a.session.reset();
  std::thread([&] { b.session.reset(); }).join();
  provider::OpenedSession again = provider::OpenSession(cs, nullptr);
  EXPECT_EQ(again.session.get(), mine);
  std::thread([&] {
    provider::OpenedSession other = provider::OpenSession(cs, nullptr);
    EXPECT_EQ(other.session.get(), theirs);
  }).join();
}

TEST_F(PoolingTest, ManyThreadsShareThePoolSafely) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < kRounds; ++i) {
          Connection cn = OpenConnection();
          Command cmd = Command::Create();
          cmd.SetActiveConnection(cn);
          cmd.SetCommandText(u"Insert Into Log (UserName) Values (?)");
          cmd.AddParameter(u"u", adVarWChar, 50,
                           com::Variant::Text(u"t" + Utf16(std::to_string(t))));
          cmd.Execute(nullptr, adExecuteNoRecords);
          Recordset rs = Recordset::Create();
          rs.SetCursorLocation(adUseClient);
          rs.Open(u"Select count(*) As N From Log", cn);
          if (rs.Fields(u"N").Value().ToI4() < 1) ++failures;
          rs.Disconnect();
          cn.Close();
        }
      } catch (const com::Error& e) {
        ++failures;
        ADD_FAILURE() << Utf8(e.description());
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM Log"), std::to_string(kThreads * kRounds));
}

}  // namespace
}  // namespace ado::test
