// What the provider saves on a reused session must not show: a reset session keeps nothing of
// its last user however it was left, a transaction whose BEGIN waits for its first statement
// behaves as one begun at once, and rows fetched in binary equal the same rows as text.
#include <gtest/gtest.h>

#include <random>

#include "platform/ado/errors.h"
#include "platform/ado/provider.h"
#include "platform/com/utf.h"
#include "tests/ado_pg/pg_cluster.h"

namespace ado::postgresql::test {
namespace {

using provider::ColumnChange;
using provider::ExecResult;
using provider::Param;
using provider::Session;

std::string First(Session& s, std::u16string_view sql) {
  return Utf8(Exec(s, sql).rowset.rows.at(0).at(0).ToText());
}

TEST_F(PgTest, AResetSessionKeepsNoStateWhicheverStatementLeftIt) {
  Db().Sql("CREATE TABLE Counted (ID serial, K int); CREATE SEQUENCE Seq");
  struct Case {
    const char* name;
    std::vector<std::u16string> left;  // what the last user ran
    std::u16string probe;              // after the reset ...
    std::optional<std::string> seen;   // ... gives this, or fails when nullopt
  };
  const std::vector<Case> cases = {
      {"a setting", {u"Set search_path = nowhere"}, u"Show search_path", "\"$user\", public"},
      {"a setting through a function",
       {u"Select set_config('search_path', 'nowhere', false)"},
       u"Show search_path",
       "\"$user\", public"},
      {"a transaction default",
       {u"Set default_transaction_read_only = on"},
       u"Show default_transaction_read_only",
       "off"},
      {"a temporary table",
       {u"Create Temp Table Scratch (K int)"},
       u"Select count(*) From pg_class Where relname = 'scratch'",
       "0"},
      {"a prepared statement",
       {u"Prepare Two As Select 2"},
       u"Select count(*) From pg_prepared_statements",
       "0"},
      {"a listener", {u"Listen orlinde_ch"}, u"Select count(*) From pg_listening_channels()", "0"},
      {"an advisory lock",
       {u"Select pg_advisory_lock(4242)"},
       u"Select count(*) From pg_locks Where locktype = 'advisory' And objid = 4242 And pid = "
       u"pg_backend_pid()",
       "0"},
      {"a held cursor",
       {u"Declare Held Cursor With Hold For Select 1"},
       u"Fetch Held",
       std::nullopt},
      // Plain statements only: the reset is not waited for, and still complete.
      {"a sequence's last value", {u"Select nextval('Seq')"}, u"Select lastval()", std::nullopt},
      {"a serial's last value",
       {u"Select 1", u"Insert Into Counted (K) Values (1)"},
       u"Select currval('counted_id_seq')",
       std::nullopt},
      {"plain reads", {u"Select count(*) From Counted"}, u"Show search_path", "\"$user\", public"},
  };
  // Each case probed right after the reset and after the pool's validity check, by a next
  // user who runs the probe on its own or first begins a transaction (each way of beginning
  // sends something else first), on one connection: from the second time on, every
  // statement is one the session has seen before.
  enum class Start { kAlone, kBegun, kBegunForWrites, kBegunTwice };
  std::unique_ptr<Session> s = Connect();
  const std::string pid = First(*s, u"Select pg_backend_pid()");
  for (Start start : {Start::kAlone, Start::kBegun, Start::kBegunForWrites, Start::kBegunTwice}) {
    for (bool check : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (check ? ", checked" : "") + ", start " +
                     std::to_string(static_cast<int>(start)));
        for (const std::u16string& sql : c.left) Exec(*s, sql);
        ASSERT_TRUE(s->Reset());
        EXPECT_FALSE(s->InTransaction());
        if (check) {
          EXPECT_TRUE(s->StillValid());
        }
        if (start == Start::kBegunForWrites) s->BeginForWrites();
        if (start == Start::kBegun || start == Start::kBegunTwice) s->Begin();
        if (start == Start::kBegunTwice) s->Begin();
        if (c.seen) {
          EXPECT_EQ(First(*s, c.probe), *c.seen);
        } else {
          EXPECT_THROW(Exec(*s, c.probe), com::Error);
        }
        s->Rollback();
        EXPECT_EQ(First(*s, u"Show DateStyle"), "ISO, MDY");  // the startup settings stay
        ASSERT_TRUE(s->Reset());
      }
    }
  }
  EXPECT_EQ(First(*s, u"Select pg_backend_pid()"), pid);  // the same connection throughout
}

// A session whose last transaction ended together with its reset (the commit of a session
// about to be pooled, the rollback of a call that failed in its transaction) is as clean as
// one reset on its own, and still the same connection.
TEST_F(PgTest, ASessionEndedTogetherWithItsResetKeepsNoStateOfItsLastUser) {
  Db().Sql(
      "CREATE TABLE Counted (ID serial, K int); CREATE SEQUENCE Seq; DO $$ BEGIN EXECUTE "
      "format('ALTER DATABASE %I SET lock_timeout = ''7s''', current_database()); END $$");
  enum class End { kCommit, kFailedCall };
  struct Case {
    const char* name;
    bool writer;
    std::vector<std::u16string> ran;
    End end;
    std::u16string probe;
    std::optional<std::string> seen;  // nullopt: the probe fails
  };
  const std::u16string advisory =
      u"Select count(*) From pg_locks Where locktype = 'advisory' And pid = pg_backend_pid()";
  const std::vector<Case> cases = {
      {"a sequence's last value",
       false,
       {u"Select nextval('Seq')"},
       End::kCommit,
       u"Select lastval()",
       std::nullopt},
      {"a serial's last value",
       true,
       {u"Insert Into Counted (K) Values (1)"},
       End::kCommit,
       u"Select currval('counted_id_seq')",
       std::nullopt},
      {"the writer's turn",
       true,
       {u"Insert Into Counted (K) Values (2)"},
       End::kCommit,
       advisory,
       "0"},
      {"the writer's lock time-out", true, {u"Select 1"}, End::kCommit, u"Show lock_timeout", "7s"},
      {"a failed call's transaction",
       true,
       {u"Insert Into Counted (K) Values (3)", u"Select * From NoSuchTable"},
       End::kFailedCall,
       u"Select count(*) From Counted Where K = 3",
       "0"},
      {"a failed call's writer's turn",
       true,
       {u"Insert Into Counted (K) Values (4)"},
       End::kFailedCall,
       advisory,
       "0"},
      {"a failed call's last value",
       false,
       {u"Select nextval('Seq')"},
       End::kFailedCall,
       u"Select lastval()",
       std::nullopt},
      // The provider's own parse and description of a statement, before it runs it.
      {"a described statement",
       false,
       {u"Select Top 1 K From Counted"},
       End::kCommit,
       u"Select count(*) From pg_prepared_statements",
       "0"},
  };
  std::unique_ptr<Session> s = Connect();
  const std::string pid = First(*s, u"Select pg_backend_pid()");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s->Reset());
    if (c.writer) {
      s->BeginForWrites();
    } else {
      s->Begin();
    }
    for (const std::u16string& sql : c.ran) {
      try {
        Exec(*s, sql);
      } catch (const com::Error&) {
      }
    }
    if (c.end == End::kCommit) s->CommitLast();
    ASSERT_TRUE(s->Reset());
    EXPECT_FALSE(s->InTransaction());
    if (c.seen) {
      EXPECT_EQ(First(*s, c.probe), *c.seen);
    } else {
      EXPECT_THROW(Exec(*s, c.probe), com::Error);
    }
    EXPECT_EQ(First(*s, u"Show transaction_isolation"), "read committed");
  }
  EXPECT_EQ(Db().Scalar("SELECT count(*) FROM Counted"), "2");  // the committed inserts
  EXPECT_EQ(First(*s, u"Select pg_backend_pid()"), pid);
}

// What a session knows of a table (its identity column, its columns' names, whether it is a
// plain table) outlives the reset; another connection's change of the table in between shows
// at once, in a transaction or not.
TEST_F(PgTest, ATablesFactsKeptAcrossAResetFollowAnotherConnectionsChange) {
  struct Case {
    const char* name;
    std::string change;
    bool updatable;  // whether the table still gives updatable rows
  };
  const std::vector<Case> cases = {
      {"identity renamed", "ALTER TABLE Facts RENAME COLUMN ID TO Num", true},
      {"columns swapped",
       "ALTER TABLE Facts RENAME COLUMN A TO T; ALTER TABLE Facts RENAME COLUMN B TO A; "
       "ALTER TABLE Facts RENAME COLUMN T TO B",
       true},
      {"a view now",
       "ALTER TABLE Facts RENAME TO FactsBefore; CREATE VIEW Facts AS SELECT * FROM FactsBefore",
       false},
  };
  std::unique_ptr<Session> s = Connect();
  for (bool inTransaction : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (inTransaction ? ", in a transaction" : ""));
      Db().Sql(
          "CREATE TABLE Facts (ID int GENERATED BY DEFAULT AS IDENTITY, A text, B text); "
          "INSERT INTO Facts VALUES (2, 'a2', 'b2'), (1, 'a1', 'b1')");
      // The facts as they were, learnt and kept.
      EXPECT_EQ(First(*s, u"Select Top 1 A From Facts"), "a1");
      EXPECT_EQ(s->SelectForUpdate(u"Select A From Facts", {}).rowset.rows.size(), 2u);
      ASSERT_TRUE(s->Reset());
      Db().Sql(c.change);
      const std::string a1 = c.name == std::string("columns swapped") ? "b1" : "a1";
      // The first row as a fresh session finds it (a view has no identity to order by).
      const std::string first = First(*Connect(), u"Select Top 1 A From Facts");
      if (c.updatable) {
        EXPECT_EQ(first, a1);
      }
      if (inTransaction) s->Begin();
      EXPECT_EQ(First(*s, u"Select Top 1 A From Facts"), first);
      if (c.updatable) {
        provider::UpdatableResult u = s->SelectForUpdate(u"Select A From Facts", {});
        ASSERT_EQ(u.rowset.rows.size(), 2u);
        EXPECT_EQ(Utf8(u.rowset.rows[0][0].ToText()), a1);
        std::vector<ColumnChange> change;
        change.emplace_back(0, com::Variant::Text(u"new"));
        s->WriteRow(*u.target, 0, change);
      } else {
        EXPECT_NE(
            Utf8(ErrorOf([&] { s->SelectForUpdate(u"Select A From Facts", {}); }).description())
                .find("not a plain table"),
            std::string::npos);
      }
      if (inTransaction) s->Commit();
      EXPECT_EQ(Db().Rows("SELECT A || '/' || B FROM Facts ORDER BY 1"),
                (c.updatable ? std::vector<std::string>{a1 == "a1" ? "a2/b2" : "b2/a2",
                                                        a1 == "a1" ? "new/b1" : "new/a1"}
                             : std::vector<std::string>{"a1/b1", "a2/b2"}));
      ASSERT_TRUE(s->Reset());
      Db().Sql(c.updatable ? "DROP TABLE Facts" : "DROP VIEW Facts; DROP TABLE FactsBefore");
    }
  }
}

// A statement run again is checked, numbered and named as the first time.
TEST_F(PgTest, AStatementRunAgainIsTreatedAsTheFirstTime) {
  Db().Sql("CREATE TABLE Named (K int, Label text); INSERT INTO Named VALUES (1, 'one')");
  std::unique_ptr<Session> s = Connect();
  const std::u16string sql = u"Select Label As TheLabel, K From Named Where K = ?";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ExecResult r = Exec(*s, sql, {Param{adInteger, com::Variant::I4(1)}});
    ASSERT_EQ(r.rowset.columns.size(), 2u);
    EXPECT_EQ(r.rowset.columns[0].name, u"TheLabel");
    EXPECT_EQ(r.rowset.columns[1].name, u"K");
    EXPECT_EQ(Utf8(r.rowset.rows.at(0).at(0).ToText()), "one");
    EXPECT_EQ(ErrorOf([&] { Exec(*s, sql); }).hresult(), kDbParamsMissing);
    EXPECT_THROW(
        Exec(*s, sql,
             {Param{adInteger, com::Variant::I4(1)}, Param{adInteger, com::Variant::I4(2)}}),
        com::Error);
    ASSERT_TRUE(s->Reset());
  }
  const std::u16string star = u"Select * From Named";
  ExecResult before = Exec(*s, star);
  ASSERT_EQ(before.rowset.columns.size(), 2u);
  EXPECT_EQ(before.rowset.columns[1].name, u"label");
  // The table changes: the same text shows the columns as they are now.
  Db().Sql(
      "ALTER TABLE Named RENAME COLUMN Label TO Title; ALTER TABLE Named ADD COLUMN Label text "
      "DEFAULT 'new'");
  ExecResult r = Exec(*s, sql, {Param{adInteger, com::Variant::I4(1)}});
  EXPECT_EQ(Utf8(r.rowset.rows.at(0).at(0).ToText()), "new");
  EXPECT_EQ(r.rowset.columns[0].name, u"TheLabel");
  ExecResult after = Exec(*s, star);
  ASSERT_EQ(after.rowset.columns.size(), 3u);
  EXPECT_EQ(after.rowset.columns[1].name, u"title");
  EXPECT_EQ(after.rowset.columns[2].name, u"label");
  // Same names, another type and width.
  const std::u16string wide = u"Select K, Title From Named";
  Db().Sql("ALTER TABLE Named ALTER COLUMN Title TYPE varchar(20)");
  ExecResult narrow = Exec(*s, wide);
  EXPECT_EQ(narrow.rowset.columns[0].type, adInteger);
  EXPECT_EQ(narrow.rowset.columns[1].definedSize, 20);
  Db().Sql(
      "ALTER TABLE Named ALTER COLUMN K TYPE double precision; ALTER TABLE Named ALTER COLUMN "
      "Title TYPE varchar(30)");
  ExecResult widened = Exec(*s, wide);
  EXPECT_EQ(widened.rowset.columns[0].type, adDouble);
  EXPECT_EQ(widened.rowset.columns[1].definedSize, 30);
  EXPECT_EQ(widened.rowset.columns[1].name, u"Title");
  // Same types, another name.
  Db().Sql("ALTER TABLE Named RENAME COLUMN Title TO Caption");
  ExecResult renamed = Exec(*s, star);
  ASSERT_EQ(renamed.rowset.columns.size(), 3u);
  EXPECT_EQ(renamed.rowset.columns[1].name, u"caption");
}

// Texts that differ only in their number literals are examined once, and each still runs as
// written: its own values, its own column names, types and widths.
TEST_F(PgTest, TextsThatDifferInTheirNumbersRunEachAsWritten) {
  Db().Sql("CREATE TABLE Nums (K int, V text); INSERT INTO Nums VALUES (1, 'one'), (2, 'two')");
  std::unique_ptr<Session> s = Connect();
  for (bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction);
    if (inTransaction) s->Begin();
    for (int k : {1, 2, 2, 2, 1}) {  // new, new, seen twice, kept by itself, by shape
      const std::u16string sql = u"Select V As Shown, K, " + Utf16(std::to_string(k * 10)) +
                                 u" From Nums Where K = " + Utf16(std::to_string(k));
      ExecResult r = Exec(*s, sql);
      ASSERT_EQ(r.rowset.rows.size(), 1u);
      ASSERT_EQ(r.rowset.columns.size(), 3u);
      EXPECT_EQ(r.rowset.columns[0].name, u"Shown");
      EXPECT_EQ(r.rowset.columns[1].name, u"K");
      EXPECT_EQ(Utf8(r.rowset.rows[0][0].ToText()), k == 1 ? "one" : "two");
      EXPECT_EQ(Utf8(r.rowset.rows[0][2].ToText()), std::to_string(k * 10));
    }
    // The same shape with markers: each run binds its own.
    const ExecResult marked = Exec(*s, u"Select V From Nums Where K = ? And 7 > 3",
                                   {Param{adInteger, com::Variant::I4(2)}});
    EXPECT_EQ(Utf8(marked.rowset.rows.at(0).at(0).ToText()), "two");
    EXPECT_EQ(ErrorOf([&] { Exec(*s, u"Select V From Nums Where K = ? And 8 > 3"); }).hresult(),
              kDbParamsMissing);
    // Another literal, another type.
    EXPECT_EQ(Exec(*s, u"Select 2 As N").rowset.columns.at(0).type, adInteger);
    EXPECT_EQ(Exec(*s, u"Select 2.5 As N").rowset.columns.at(0).type, adDouble);
    EXPECT_EQ(Utf8(Exec(*s, u"Select 2.5 As N").rowset.rows.at(0).at(0).ToText()), "2.5");
    if (inTransaction) s->Commit();
    // The table changes between texts of one shape: the next shows it as it is now.
    Db().Sql(inTransaction ? "ALTER TABLE Nums ALTER COLUMN V TYPE varchar(20)"
                           : "ALTER TABLE Nums ALTER COLUMN V TYPE varchar(12)");
    const ExecResult after = Exec(*s, u"Select V As Shown, K, 30 From Nums Where K = 2");
    EXPECT_EQ(after.rowset.columns.at(0).definedSize, inTransaction ? 20 : 12);
    ASSERT_TRUE(s->Reset());
  }
}

// A statement without parameters may travel in the server's simple protocol: still one
// statement only, and as a transaction's first statement still inside the transaction.
TEST_F(PgTest, AStatementWithoutParametersIsStillOneStatementInItsTransaction) {
  Db().Sql("CREATE TABLE Few (K int)");
  std::unique_ptr<Session> s = Connect();
  const std::u16string two = u"Insert Into Few Values (1); Insert Into Few Values (2)";
  const std::string alone = Utf8(ErrorOf([&] { Exec(*s, two); }).description());
  EXPECT_NE(alone.find("42601"), std::string::npos) << alone;
  s->Begin();
  EXPECT_EQ(Utf8(ErrorOf([&] { Exec(*s, two); }).description()), alone);
  s->Rollback();
  EXPECT_EQ(Db().Scalar("SELECT count(*) FROM Few"), "0");

  s->Begin();
  EXPECT_EQ(First(*s, u"Select current_setting('transaction_isolation')"), "serializable");
  EXPECT_EQ(Exec(*s, u"Insert Into Few Values (3)").rowsAffected, 1);
  EXPECT_EQ(Db().Scalar("SELECT count(*) FROM Few"), "0");
  s->Commit();
  EXPECT_EQ(Db().Scalar("SELECT count(*) FROM Few"), "1");
  EXPECT_EQ(First(*s, u"Select current_setting('transaction_isolation')"), "read committed");

  // COPY is refused however it travels, and the session goes on.
  for (bool inTransaction : {false, true}) {
    for (const char16_t* copy : {u"Copy Few To Stdout", u"Copy Few From Stdin"}) {
      SCOPED_TRACE(Utf8(copy) + (inTransaction ? ", first in a transaction" : ""));
      if (inTransaction) s->Begin();
      EXPECT_NE(Utf8(ErrorOf([&] { Exec(*s, copy); }).description()).find("COPY is not"),
                std::string::npos);
      if (inTransaction) s->Rollback();
      EXPECT_EQ(First(*s, u"Select count(*) From Few"), "1");
    }
  }
}

// Each statement sends its own parameters only, also after one whose values could not be sent.
TEST_F(PgTest, EachStatementSendsItsOwnParametersOnly) {
  std::unique_ptr<Session> s = Connect();
  auto text = [](std::u16string v) { return Param{adVarWChar, com::Variant::Text(std::move(v))}; };
  auto row = [&](std::u16string_view sql, std::vector<Param> params) {
    std::vector<std::string> out;
    const ExecResult r = Exec(*s, sql, params);
    for (const com::Variant& v : r.rowset.rows.at(0)) {
      out.push_back(Utf8(v.ToText()));
    }
    return out;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(row(u"Select ?::text, ?::text, ?::text", {text(u"a"), text(u"b"), text(u"c")}),
              (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(row(u"Select ?::text", {text(u"z")}), (std::vector<std::string>{"z"}));
    EXPECT_THROW(
        Exec(*s, u"Select ?::text, ?::text", {text(u"fine"), text(std::u16string(u"a\0b", 3))}),
        com::Error);
    EXPECT_EQ(row(u"Select ?::text, ?::text", {text(u"\u4E2D"), text(std::u16string(40, u'y'))}),
              (std::vector<std::string>{"\xE4\xB8\xAD", std::string(40, 'y')}));
    EXPECT_EQ(row(u"Select 1", {}), (std::vector<std::string>{"1"}));
  }
}

// A lock the last user took is free for everyone else once the reset has returned.
TEST_F(PgTest, AnAdvisoryLockIsReleasedWhenTheResetReturns) {
  std::unique_ptr<Session> s = Connect();
  std::unique_ptr<Session> other = Connect();
  // Each twice: the second time the session has seen the statement before.
  const std::u16string locks[] = {
      u"Select pg_advisory_lock(77)", u"Select 1 Where pg_try_advisory_lock(77)",
      u"Select pg_advisory_lock(77)", u"Select 1 Where pg_try_advisory_lock(77)"};
  for (const std::u16string& lock : locks) {
    SCOPED_TRACE(Utf8(lock));
    Exec(*s, lock);
    EXPECT_EQ(First(*other, u"Select pg_try_advisory_lock(77)::text"), "false");
    ASSERT_TRUE(s->Reset());
    EXPECT_EQ(First(*other, u"Select pg_try_advisory_lock(77)::text"), "true");
    EXPECT_EQ(First(*other, u"Select pg_advisory_unlock(77)::text"), "true");
  }
}

// The writer's turn sets lock_timeout for itself; the next user of the session has the
// database's own setting again, also when the last user ran nothing but plain statements.
TEST_F(PgTest, AWritersTurnLeavesTheLockTimeoutAsTheDatabaseSetsIt) {
  Db().Sql(
      "CREATE TABLE Turned (K int); DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET "
      "lock_timeout = ''7s''', current_database()); END $$");
  std::unique_ptr<Session> s = Connect();
  ASSERT_EQ(First(*s, u"Show lock_timeout"), "7s");
  for (bool writer : {true, false, true}) {
    SCOPED_TRACE(writer ? "writer" : "reader");
    if (writer) {
      s->BeginForWrites();
      Exec(*s, u"Insert Into Turned (K) Values (1)");
    } else {
      s->Begin();
      Exec(*s, u"Select count(*) From Turned");
    }
    s->Commit();
    ASSERT_TRUE(s->Reset());
    EXPECT_EQ(First(*s, u"Show lock_timeout"), "7s");
    ASSERT_TRUE(s->Reset());
  }
}

TEST_F(PgTest, ATransactionBegunBeforeItsFirstStatementIsOneTransaction) {
  Db().Sql("CREATE TABLE Kept (K int)");
  std::unique_ptr<Session> s = Connect();
  const std::string count = "SELECT count(*) FROM Kept";

  // Begun: serializable from the first statement, and nothing shows before the commit.
  s->Begin();
  EXPECT_TRUE(s->InTransaction());
  EXPECT_EQ(First(*s, u"Show transaction_isolation"), "serializable");
  Exec(*s, u"Insert Into Kept Values (?)", {Param{adInteger, com::Variant::I4(1)}});
  EXPECT_EQ(Db().Scalar(count), "0");
  s->Commit();
  EXPECT_FALSE(s->InTransaction());
  EXPECT_EQ(Db().Scalar(count), "1");

  // The snapshot is the first statement's: what another connection commits before it shows.
  s->Begin();
  Db().Sql("INSERT INTO Kept VALUES (2)");
  EXPECT_EQ(First(*s, u"Select count(*) From Kept"), "2");
  Db().Sql("INSERT INTO Kept VALUES (3)");
  EXPECT_EQ(First(*s, u"Select count(*) From Kept"), "2");
  s->Rollback();
  EXPECT_EQ(First(*s, u"Select count(*) From Kept"), "3");

  // A transaction in which nothing ran ends without a trace, whatever its outcome.
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit);
    s->Begin();
    if (commit) {
      s->Commit();
    } else {
      s->Rollback();
    }
    EXPECT_FALSE(s->InTransaction());
    Exec(*s, u"Insert Into Kept Values (4)");  // on its own again: others see it at once
    EXPECT_EQ(Db().Scalar("SELECT count(*) FROM Kept WHERE K = 4"), "1");
    Db().Sql("DELETE FROM Kept WHERE K = 4");
  }
  // ... also through a reset, and a second Begin is still one transaction.
  s->Begin();
  ASSERT_TRUE(s->Reset());
  EXPECT_FALSE(s->InTransaction());
  s->Begin();
  s->Begin();
  Exec(*s, u"Insert Into Kept Values (5)");
  s->Rollback();
  EXPECT_EQ(Db().Scalar("SELECT count(*) FROM Kept WHERE K = 5"), "0");

  // An empty transaction can still be prepared and committed in two phases.
  if (s->CanPrepare()) {
    const std::string pending =
        "SELECT count(*) FROM pg_prepared_xacts WHERE database = '" + Db().name() + "'";
    s->Begin();
    s->Prepare();
    EXPECT_EQ(Db().Scalar(pending), "1");
    s->Commit();
    EXPECT_EQ(Db().Scalar(pending), "0");
  }

  // A first statement that fails says what it always said, and the commit refuses.
  std::unique_ptr<Session> fresh = Connect();
  const std::string alone =
      Utf8(ErrorOf([&] { Exec(*fresh, u"Select * From NoSuchTable"); }).description());
  s->Begin();
  const std::string inside =
      Utf8(ErrorOf([&] { Exec(*s, u"Select * From NoSuchTable"); }).description());
  EXPECT_EQ(inside, alone);
  EXPECT_NE(inside.find("42P01"), std::string::npos);
  EXPECT_TRUE(s->InTransaction());
  EXPECT_THROW(s->Commit(), com::Error);
  EXPECT_FALSE(s->InTransaction());

  // The first statement of a transaction may be the lookup of an updatable row.
  Db().Sql(
      "CREATE TABLE Rowed (ID int GENERATED BY DEFAULT AS IDENTITY, V text); "
      "INSERT INTO Rowed (V) VALUES ('a')");
  s->Begin();
  provider::UpdatableResult u = s->SelectForUpdate(u"Select V From Rowed", {});
  ASSERT_EQ(u.rowset.rows.size(), 1u);
  std::vector<ColumnChange> change;
  change.emplace_back(0, com::Variant::Text(u"b"));
  s->WriteRow(*u.target, 0, change);
  EXPECT_EQ(Db().Scalar("SELECT V FROM Rowed"), "a");
  s->Commit();
  EXPECT_EQ(Db().Scalar("SELECT V FROM Rowed"), "b");
}

// Every column of a row: its variant type and text, Null shown apart; bytes in hex.
std::vector<std::string> Shown(const ExecResult& r) {
  std::vector<std::string> out;
  for (const provider::Column& c : r.rowset.columns) {
    out.push_back(Utf8(c.name) + ":" + std::to_string(c.type) + ":" +
                  std::to_string(c.definedSize));
  }
  for (const auto& row : r.rowset.rows) {
    for (const com::Variant& v : row) {
      std::string text;
      if (v.IsByteArray()) {
        for (std::uint8_t b : v.ToBytes()) {
          text += "0123456789abcdef"[b >> 4];
          text += "0123456789abcdef"[b & 15];
        }
      } else if (!v.IsNull()) {
        text = Utf8(v.ToText());
      }
      out.push_back(std::to_string(v.vt()) + (v.IsNull() ? "=null" : "=" + text));
    }
  }
  return out;
}

// The first fetch of a Select with bytea is in text, later ones in binary: the same rows.
TEST_F(PgTest, RowsWithByteaAreTheSameHoweverTheyTravel) {
  Db().Sql(
      "CREATE TABLE Pics (ID int GENERATED BY DEFAULT AS IDENTITY, N int, Big bigint, "
      "Small smallint, Flag boolean, Code varchar(4), Padded char(3), Note text, Data bytea)");
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::mt19937 gen(7);
  std::string big(16u << 20, '\0');
  for (char& c : big) c = static_cast<char>(gen());
  struct Case {
    const char* name;
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {"null", std::nullopt},
      {"empty", std::string()},
      {"one zero byte", std::string(1, '\0')},
      {"one 0xFF", std::string(1, '\xFF')},
      {"every byte value", all},
      {"16 MiB", big},
  };
  std::unique_ptr<Session> s = Connect();
  const std::u16string read =
      u"Select N, Big, Small, Flag, Code, Padded, Note, Data From Pics Where ID = ";
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    com::Variant data = com::Variant::Null();
    if (c.bytes) {
      data = com::Variant::Bytes(
          std::span(reinterpret_cast<const std::uint8_t*>(c.bytes->data()), c.bytes->size()));
    }
    Exec(*s,
         u"Insert Into Pics (N, Big, Small, Flag, Code, Padded, Note, Data) Values "
         u"(?, 5000000000, -3, true, 'ab', 'x', 'K\u00e4se \U00020000', ?)",
         {Param{adInteger, com::Variant::I4(static_cast<std::int32_t>(k))},
          Param{adLongVarBinary, data}});
    const std::u16string sql = read + com::Utf8ToUtf16(std::to_string(k + 1));
    const std::vector<std::string> first = Shown(Exec(*s, sql));
    for (int again = 0; again < 2; ++again) {
      EXPECT_TRUE(Shown(Exec(*s, sql)) == first) << "fetch " << again + 2;
    }
    ExecResult r = Exec(*s, sql);
    if (c.bytes) {
      const std::vector<std::uint8_t> got = r.rowset.rows.at(0).at(7).ToBytes();
      EXPECT_TRUE(std::string(got.begin(), got.end()) == *c.bytes);
    } else {
      EXPECT_TRUE(r.rowset.rows.at(0).at(7).IsNull());
    }
    // The hint survives a reset; what is fetched does not change with it, also as the first
    // statement of a transaction, which goes out with its BEGIN.
    ASSERT_TRUE(s->Reset());
    EXPECT_TRUE(Shown(Exec(*s, sql)) == first);
    s->Begin();
    EXPECT_TRUE(Shown(Exec(*s, sql)) == first);
    EXPECT_EQ(First(*s, u"Show transaction_isolation"), "serializable");
    s->Commit();
    EXPECT_FALSE(s->InTransaction());
  }

  // Updatable rows: fetched either way, the row written is the row fetched.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    provider::UpdatableResult u =
        s->SelectForUpdate(u"Select Data From Pics Where N = ?",
                           std::vector<Param>{Param{adInteger, com::Variant::I4(4)}});
    ASSERT_EQ(u.rowset.rows.size(), 1u);
    EXPECT_TRUE(u.rowset.rows[0][0].ToBytes() == Exec(*s, read + u"5").rowset.rows[0][7].ToBytes());
    std::vector<ColumnChange> change;
    const std::vector<std::uint8_t> next(static_cast<std::size_t>(round + 1), 0xA0);
    change.emplace_back(0, com::Variant::Bytes(next));
    s->WriteRow(*u.target, 0, change);
    std::string hex;
    for (std::size_t i = 0; i < next.size(); ++i) hex += "a0";
    EXPECT_EQ(Db().Scalar("SELECT encode(Data, 'hex') FROM Pics WHERE N = 4"), hex);
  }

  // The table changes under a Select that was fetched in binary: it is read as it is now.
  const std::u16string sql = read + u"5";
  Exec(*s, sql);
  Db().Sql("ALTER TABLE Pics ALTER COLUMN Data TYPE text USING encode(Data, 'hex')");
  ExecResult asText = Exec(*s, sql);
  EXPECT_EQ(asText.rowset.rows.at(0).at(7).vt(), com::VT_BSTR);
  EXPECT_EQ(Utf8(asText.rowset.rows[0][7].ToText()), "a0a0a0");
  Db().Sql(
      "ALTER TABLE Pics ALTER COLUMN Data TYPE bytea USING decode(Data, 'hex'); "
      "ALTER TABLE Pics ALTER COLUMN Big TYPE numeric");
  Exec(*s, sql);
  ExecResult mixed = Exec(*s, sql);
  EXPECT_EQ(mixed.rowset.rows.at(0).at(1).vt(), com::VT_R8);
  EXPECT_EQ(mixed.rowset.rows[0][1].ToText(), u"5000000000");
  EXPECT_TRUE(mixed.rowset.rows[0][7].ToBytes() == std::vector<std::uint8_t>(3, 0xA0));
  Db().Sql("DROP TABLE Pics");
  EXPECT_THROW(Exec(*s, sql), com::Error);
}

}  // namespace
// Inside the session's own transaction, a long value of an updatable row is read only when
// asked for, and then as the row held it when fetched: after other statements, after another
// connection changed the row, after this row's own write of another column, after the commit.
TEST_F(PgTest, AnUpdatableRowsLongBytesAreReadAsTheRowWasFetched) {
  Db().Sql("CREATE TABLE Later (N int PRIMARY KEY, Data bytea, Label text)");
  std::unique_ptr<Session> s = Connect();
  std::mt19937 random(5);
  std::vector<std::uint8_t> big(100000);
  for (std::uint8_t& b : big) b = static_cast<std::uint8_t>(random());
  const std::vector<std::uint8_t> small(100, 0x5A);
  auto store = [&](int n, const std::vector<std::uint8_t>& data) {
    Exec(*s, u"Insert Into Later (N, Data) Values (?, ?) On Conflict (N) Do Update Set Data = ?",
         {Param{adInteger, com::Variant::I4(n)}, Param{adLongVarBinary, com::Variant::Bytes(data)},
          Param{adLongVarBinary, com::Variant::Bytes(data)}});
  };
  store(1, big);
  store(2, small);
  Exec(*s, u"Insert Into Later (N) Values (3)");
  const std::u16string sql = u"Select Data, Label From Later Where N <= ? Order By N";
  const std::vector<Param> upTo3{Param{adInteger, com::Variant::I4(3)}};
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    s->Begin();
    provider::UpdatableResult u = s->SelectForUpdate(sql, upTo3);
    ASSERT_EQ(u.rowset.rows.size(), 3u);
    // The long one is left for later, from the first fetch on: the statement is described
    // before it runs once the table's facts are read.
    ASSERT_EQ(u.rowset.deferred.size(), 1u);
    auto data = [&](std::size_t row) {
      for (const provider::DeferredValue& d : u.rowset.deferred) {
        if (d.row == row && d.column == 0) return d.value->Take();
      }
      return u.rowset.rows[row][0];
    };
    if (round > 0) {
      EXPECT_EQ(u.rowset.deferred[0].value->Size(), static_cast<LONG>(big.size()));
    }
    switch (round % 3) {
      case 0:
        break;
      case 1:
        Db().Sql("UPDATE Later SET Data = '\\x00' WHERE N = 1");
        Exec(*s, u"Select 1");
        break;
      case 2: {
        std::vector<ColumnChange> change;
        change.emplace_back(1, com::Variant::Text(Utf16("round " + std::to_string(round))));
        s->WriteRow(*u.target, 0, change);
        break;
      }
    }
    if (round == 5) s->Commit();
    EXPECT_TRUE(data(0).ToBytes() == big);
    EXPECT_TRUE(data(1).ToBytes() == small);
    EXPECT_TRUE(data(2).IsNull());
    if (round != 5) s->Commit();
    if (round % 3 == 1) store(1, big);
  }
  EXPECT_EQ(Db().Scalar("SELECT Label FROM Later WHERE N = 1"), "round 5");
  // A Top over the table, as the picture methods read it: the same.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    s->Begin();
    ExecResult r = Exec(*s, u"Select Top 1 Data, Label From Later Where N = 1");
    ASSERT_EQ(r.rowset.rows.size(), 1u);
    ASSERT_EQ(r.rowset.deferred.size(), 1u);
    EXPECT_EQ(Utf8(r.rowset.rows[0][1].ToText()), "round 5");
    Db().Sql("UPDATE Later SET Data = '\\x00' WHERE N = 1");
    Exec(*s, u"Select 1");
    EXPECT_TRUE(r.rowset.deferred[0].value->Take().ToBytes() == big);
    s->Commit();
    store(1, big);
  }
  // Outside a transaction nothing is left for later.
  provider::UpdatableResult u = s->SelectForUpdate(sql, upTo3);
  EXPECT_TRUE(u.rowset.deferred.empty());
  EXPECT_TRUE(u.rowset.rows.at(0).at(0).ToBytes() == big);
}

}  // namespace ado::postgresql::test
