// The PostgreSQL provider behind the ADO layer: selected through the provider mapping, pooled,
// enlisted in transactions (two databases commit through two-phase commit), and the
// component's picture statements through ADO objects.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "platform/ado/ado.h"
#include "platform/ado/sessions.h"
#include "platform/complus/transaction.h"
#include "platform/registry/registry.h"
#include "tests/ado_pg/pg_cluster.h"

namespace ado::postgresql::test {
namespace {

using provider::OpenedSession;
using provider::Param;

// The provider mapping an administrator makes: SQLOLEDB.1 is served by this backend.
class PgLayerTest : public PgTest {
 protected:
  // A skip raised in the base SetUp returns from that function alone, so the check here stops a
  // skipped test from going on. The variable naming the registry file is set before the mapping is
  // written, so the mapping goes to the test's own file.
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    dir_.emplace("orlinde-pgreg");
    registry_.emplace("ORLINDE_REGISTRY", (*dir_ / "registry.reg").string());
    ASSERT_EQ(reg::SetString(reg::HKEY_LOCAL_MACHINE, u"Software\\Orlinde\\Providers",
                             u"SQLOLEDB.1", u"postgresql"),
              reg::ERROR_SUCCESS);
  }
  // The order matters: pools are drained while the mapping is still in place, then the variable is
  // restored, and the directory that holds the file goes last. Resetting an empty optional does
  // nothing, so this also works after a skipped SetUp.
  void TearDown() override {
    provider::DrainPools();
    registry_.reset();
    dir_.reset();
  }

  // The id of the server process identifies the physical connection: equal ids from two sessions
  // mean one pooled connection, different ids mean two.
  static std::int64_t BackendPid(provider::Session& s) {
    provider::ExecResult r = s.Execute(u"Select pg_backend_pid() As Pid", {});
    return r.rowset.rows.at(0).at(0).ToI4();
  }

 private:
  // Optional because both are built in SetUp, after the skip check. Declared first, the directory
  // is destroyed last and so outlives the variable that points into it.
  std::optional<orlinde::test::TempDir> dir_;
  std::optional<orlinde::test::ScopedEnv> registry_;
};

TEST_F(PgLayerTest, ACallsSeveralOpensCostOneConnect) {
  Db().Sql("CREATE TABLE T (K int)");
  const ConnectionString cs = Db().Connection();
  std::int64_t pid = 0;
  {
    OpenedSession first = provider::OpenSession(cs);
    EXPECT_EQ(first.provider->Name(), u"postgresql");
    pid = BackendPid(*first.session);
    // Leaves session state that would break the next user: with the search path on a missing
    // schema, the later Select from T could not find its table.
    first.session->Execute(u"Set search_path = nowhere", {});
  }
  // Released and opened again: the same connection, reset for its next user.
  {
    OpenedSession again = provider::OpenSession(cs);
    EXPECT_EQ(BackendPid(*again.session), pid);
    EXPECT_EQ(again.session->Execute(u"Select count(*) As N From T", {}).rowset.rows[0][0].ToI4(),
              0);
    // Held at the same time, a second Open needs a connection of its own.
    OpenedSession other = provider::OpenSession(cs);
    // The pooled connection is still held by `again`, so sharing it here would mix two callers'
    // state.
    EXPECT_NE(BackendPid(*other.session), pid);
  }
  // Inside a transaction every Open of the string gets the enlisted session.
  auto tx = complus::detail::TransactionImpl::Begin(std::chrono::seconds(60));
  OpenedSession a = provider::OpenSession(cs, tx);
  const std::int64_t txPid = BackendPid(*a.session);
  a.session->Execute(u"Insert Into T Values (1)", {});
  // Hands the session back with its insert uncommitted. The transaction must keep that connection
  // for itself, or the next Open would get another one and the insert would be out of its reach.
  a.session.reset();
  OpenedSession b = provider::OpenSession(cs, tx);
  EXPECT_EQ(BackendPid(*b.session), txPid);
  b.session.reset();
  // This query runs outside the transaction, so it sees 0 rows until Complete commits the insert,
  // and 1 afterwards.
  EXPECT_EQ(Db().Scalar("SELECT count(*) FROM T"), "0");
  EXPECT_TRUE(tx->Complete(true).committed);
  EXPECT_EQ(Db().Scalar("SELECT count(*) FROM T"), "1");
}

TEST_F(PgLayerTest, TwoDatabasesInOneTransactionCommitTogetherOrNotAtAll) {
  TestDatabase second(Db().facts());
  for (TestDatabase* d : {&Db(), &second}) {
    d->Sql("CREATE TABLE Duty (K int, Who text); INSERT INTO Duty VALUES (1, 'a'), (2, 'b')");
  }
  // Other tests may run at the same time on the cluster: only these two databases count.
  const std::string pending = "SELECT count(*) FROM pg_prepared_xacts WHERE database IN ('" +
                              Db().name() + "', '" + second.name() + "')";

  // Both commit.
  {
    auto tx = complus::detail::TransactionImpl::Begin(std::chrono::seconds(60));
    OpenedSession a = provider::OpenSession(Db().Connection(), tx);
    OpenedSession b = provider::OpenSession(second.Connection(), tx);
    a.session->Execute(u"Update Duty Set Who = 'x' Where K = 1", {});
    b.session->Execute(u"Update Duty Set Who = 'x' Where K = 1", {});
    complus::detail::TransactionImpl::Outcome out = tx->Complete(true);
    EXPECT_TRUE(out.committed) << Utf8(out.reason);
    EXPECT_EQ(Db().Scalar("SELECT Who FROM Duty WHERE K = 1"), "x");
    EXPECT_EQ(second.Scalar("SELECT Who FROM Duty WHERE K = 1"), "x");
  }
  // The second database can only fail at the end (a serialization failure found when it
  // prepares): the first, enlisted first, must not keep its write.
  {
    auto tx = complus::detail::TransactionImpl::Begin(std::chrono::seconds(60));
    OpenedSession a = provider::OpenSession(Db().Connection(), tx);
    OpenedSession b = provider::OpenSession(second.Connection(), tx);
    a.session->Execute(u"Update Duty Set Who = 'y' Where K = 2", {});
    // Half of a write skew: this transaction reads K = 2 and writes K = 1, while the rival reads K
    // = 1 and writes K = 2. They touch no common row for writing, so neither blocks and the
    // conflict stays hidden until the end.
    b.session->Execute(u"Select count(*) From Duty Where K = 2", {});
    b.session->Execute(u"Update Duty Set Who = 'y' Where K = 1", {});
    // The rival is connected directly, outside `tx`. It has to commit before Complete is called,
    // so that the enlisted session is the one the server refuses.
    std::unique_ptr<provider::Session> rival = Connect(second.Connection());
    rival->Begin();
    rival->Execute(u"Select count(*) From Duty Where K = 1", {});
    rival->Execute(u"Update Duty Set Who = 'r' Where K = 2", {});
    rival->Commit();
    complus::detail::TransactionImpl::Outcome out = tx->Complete(true);
    EXPECT_FALSE(out.committed);
    // 40001 is the SQLSTATE of a serialization failure; finding it shows that the transaction
    // failed for the intended reason and not for some other error.
    EXPECT_NE(Utf8(out.reason).find("40001"), std::string::npos) << Utf8(out.reason);
    EXPECT_EQ(Db().Scalar("SELECT Who FROM Duty WHERE K = 2"), "b");
    // The row for K = 1 comes first and still holds the 'x' of the block above; a 'y' would mean
    // that the second database had committed.
    EXPECT_EQ(second.Scalar("SELECT Who FROM Duty ORDER BY K"), "x");
  }
  EXPECT_EQ(Db().Scalar(pending), "0");  // nothing left in doubt
}

TEST_F(PgLayerTest, ThePictureMethodsStatementsThroughAdoObjects) {
  Db().Sql(
      "CREATE TABLE QC_ArtQcDetail (ID integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
      "ArtID integer NOT NULL, SortID varchar(4), Memo varchar(255), Picture bytea); "
      "INSERT INTO QC_ArtQcDetail (ArtID, SortID, Memo) VALUES (3, 'b', ''), (3, 'a', ''); "
      "ANALYZE QC_ArtQcDetail");
  // The fixed seed gives the same 300000 bytes on every run, so a failure can be repeated.
  std::mt19937 gen(3);
  std::vector<std::uint8_t> picture(300000);
  for (auto& b : picture) b = static_cast<std::uint8_t>(gen());

  Connection cnn = Connection::Create();
  cnn.Open(Db().ConnectionText(), u"", u"", -1);
  Recordset first =
      cnn.Execute(u"Select Top 1 ArtID,SortID,Picture From QC_ArtQcDetail Where ArtID =3");
  ASSERT_FALSE(first.IsEOF());
  // The rows were inserted as 'b' (ID 1) and 'a' (ID 2). Getting 'b' shows that the unordered Top
  // 1 goes by identity, as ordering by SortID would give 'a'.
  const std::u16string sortId = first.Fields(u"SortID").Value().ToText();
  EXPECT_EQ(sortId, u"b");
  first.Close();

  Command cmd = Command::Create();
  cmd.SetActiveConnection(cnn);
  cmd.SetCommandText(u"Select Picture From QC_ArtQcDetail Where ArtID = ? And SortID = ?");
  // Parameters are matched to the ? markers by position, so they must be added in the order ArtID,
  // SortID.
  cmd.AddParameter(u"ArtID", adInteger, 4, com::Variant::I4(3));
  cmd.AddParameter(u"SortID", adVarWChar, 1, com::Variant::Text(sortId));
  Recordset rs = Recordset::Create();
  rs.Open(cmd, adOpenDynamic, adLockOptimistic, -1);
  // The chunk changes the field of the current row; Update then sends it to the server, where the
  // separate Select below reads it back.
  rs.Fields(u"Picture").AppendChunk(com::Variant::Bytes(picture));
  rs.Update();
  rs.Close();

  Recordset read = cnn.Execute(
      u"Select Top 1 Qc_ArtQcDetail.Picture From QC_ArtQcDetail "
      u" Where QC_ArtQcDetail.ArtID =3");
  ASSERT_FALSE(read.IsEOF());
  EXPECT_EQ(read.Fields(u"Picture").Type(), adLongVarBinary);
  EXPECT_TRUE(read.Fields(u"Picture").Value().ToBytes() == picture);
  read.Close();
  cnn.Close();
  EXPECT_EQ(Db().Rows("SELECT SortID, octet_length(Picture) FROM QC_ArtQcDetail ORDER BY ID"),
            (std::vector<std::string>{"b|300000", "a|<null>"}));
}

TEST_F(PgLayerTest, AFailedOpenNamesNoPassword) {
  ConnectionString cs = Db().Connection();
  // The semicolon and the apostrophe are characters that could end a value early in a connection
  // string, so each value is quoted when the text is built below.
  cs.Set(u"Password", u"Not-the-Pw;'x");
  std::u16string text;
  for (const auto& [k, v] : cs.entries()) text += k + u"=" + QuoteConnectionValue(v) + u";";
  Connection cnn = Connection::Create();
  com::Error e = ErrorOf([&] { cnn.Open(text, u"", u"", -1); });
  const std::string all = Utf8(e.description()) + Utf8(e.source());
  EXPECT_NE(all.find("password authentication failed"), std::string::npos) << all;
  EXPECT_EQ(all.find("Not-the-Pw"), std::string::npos) << all;
  // The cluster's real password was replaced before the call, but it must not turn up in the text
  // either.
  EXPECT_EQ(all.find(Db().facts().password), std::string::npos) << all;
}

}  // namespace
}  // namespace ado::postgresql::test
