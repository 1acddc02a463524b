// The database server ends the session in the middle of a document write (a trigger has the
// server terminate its own backend on the third item row): the call fails through its fault
// exit, nothing is written, and the next call, on a new session, works.
#include <gtest/gtest.h>

#include "testing/qc_calls.h"
#include "tests/support/erp_fixture.h"

namespace orlinde::test {
namespace {

class ServerGoneTest : public ErpFixture {
 protected:
  void SetUp() override {
    if (!OnPostgresql()) GTEST_SKIP() << "needs a database server (the PostgreSQL backend)";
    Exec(
        "INSERT INTO QC_Cate (ID, Name) VALUES ('C1', 'Castings');"
        "INSERT INTO FD_Article (ID, ArtCode, Name) VALUES (7, 'ART-7', 'Bolt');"
        "INSERT INTO FD_ArtPlan (ID, Type, QcCateID) VALUES (7, 'P', NULL);");
  }
  static ado::Recordset Items() {
    std::vector<Row> rows;
    for (int i = 1; i <= 5; ++i) rows.push_back({Utf16(std::to_string(i)), u"x", u"", u"A"});
    return MakeItems(rows);
  }
};

TEST_F(ServerGoneTest, TheSessionEndingMidCallWritesNothingAndTheNextCallWorks) {
  Exec(
      "CREATE FUNCTION qc_gone() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN "
      "PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NEW; END$$;"
      "CREATE TRIGGER qc_gone BEFORE INSERT ON QC_ArtQcDetail FOR EACH ROW "
      "WHEN (NEW.SortID = '3') EXECUTE FUNCTION qc_gone()");
  const std::string before = Dump();
  const std::size_t logged = EventLogEntries().size();
  {
    auto qc = CreateQcArtQc();
    ado::Recordset items = Items();
    auto r = qc::AddNew(qc.get(), 7, u"C1", items, Db());
    EXPECT_EQ(r.hr, com::S_OK);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(EndsWith(r.err, u"-Orlinde.AddNew")) << Utf8(r.err);
  }
  EXPECT_TRUE(Dump() == before) << "the database changed";
  bool reported = false;
  for (const std::string& m : EventLogMessages(logged)) {
    reported = reported || m.rfind("Method: Orlinde.AddNew", 0) == 0;
  }
  EXPECT_TRUE(reported);

  Exec("DROP TRIGGER qc_gone ON QC_ArtQcDetail; DROP FUNCTION qc_gone()");
  auto qc = CreateQcArtQc();
  ado::Recordset items = Items();
  auto r = qc::AddNew(qc.get(), 7, u"C1", items, Db());
  EXPECT_TRUE(r.ok) << Utf8(r.err);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM QC_ArtQcDetail WHERE ArtID = 7"), "5");
}

}  // namespace
}  // namespace orlinde::test
