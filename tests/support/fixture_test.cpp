// The fixture itself: the backend it builds is the one the component reaches, its SQL
// helpers mean the same on both backends, and its database goes with it.
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/registry/registry.h"
#include "testing/pg_database.h"
#include "tests/support/erp_fixture.h"

namespace orlinde::test {
namespace {

class FixtureTest : public ErpFixture {};

TEST_F(FixtureTest, TheComponentsConnectionReachesTheFixturesDatabase) {
  std::u16string provider;
  // This registry value names the backend that stands behind the provider SQLOLEDB.1; it has to
  // agree with the one the fixture built.
  ASSERT_EQ(reg::GetString(reg::HKEY_LOCAL_MACHINE, u"Software\\Orlinde\\Providers", u"SQLOLEDB.1",
                           &provider),
            reg::ERROR_SUCCESS);
  EXPECT_EQ(provider, OnPostgresql() ? u"postgresql" : u"sqlite");
  if (OnPostgresql()) {
    EXPECT_EQ(Scalar("SELECT current_database()"), Utf8(DbName()));
  }

  // Written with the fixture's own helper and read back below through an ADO connection, so
  // finding the row shows that both reach the same database.
  Exec("INSERT INTO QC_Sample (ID, AQL) VALUES (?1, ?2)", {u"1", u"2.5"});
  ado::Connection cnn = ado::Connection::Create();
  cnn.Open(ConnectionString());
  ado::Recordset rs = cnn.Execute(u"Select AQL From QC_Sample");
  EXPECT_EQ(ReadAll(rs, {u"AQL"}), std::vector<Row>{{u"2.5"}});
  // No test code set this language: the fixture starts with a row for its user, with Lang 'S'.
  rs = cnn.Execute(u"Select Lang From SM_User Where UserName = '" + UserName() + u"'");
  EXPECT_EQ(ReadAll(rs, {u"Lang"}), std::vector<Row>{{u"S"}});
}

TEST_F(FixtureTest, BlobAndTriggerHelpersMeanTheSameOnBothBackends) {
  Exec("INSERT INTO QC_ArtQcDetail (ArtID, SortID, SortName) VALUES (1, '1', 'a'), (1, '2', 'b')");
  // Dump has to reflect blob contents, or a test that compares dumps would miss a changed picture.
  const std::string before = Dump();
  Exec("UPDATE QC_ArtQcDetail SET Picture = " + BlobLiteral({0x01, 0xAB, 0x00, 0xFF}) +
       " WHERE SortID = '1'");
  EXPECT_NE(Dump(), before);
  // A blob selected directly reads as its length, here "4", while HexOf gives its bytes. For NULL
  // the hex text is empty but the column itself is nullopt. The 0x00 in the middle shows that the
  // value is not cut at a zero byte.
  EXPECT_EQ(
      Query("SELECT SortID, " + HexOf("Picture") + ", Picture FROM QC_ArtQcDetail ORDER BY ID"),
      (std::vector<Row>{{u"1", u"01AB00FF", u"4"}, {u"2", u"", std::nullopt}}));
  EXPECT_EQ(Blob("SELECT Picture FROM QC_ArtQcDetail WHERE SortID = '1'"),
            (std::vector<std::uint8_t>{0x01, 0xAB, 0x00, 0xFF}));

  // The third argument is the condition on the new row, and an empty one refuses every insert. The
  // apostrophe in the message checks that the helper quotes it for SQL.
  AddRefusingTrigger("NoThree", "QC_ArtQcDetail", "NEW.SortID = '3'", "three's refused");
  AddRefusingTrigger("NoLog", "SM_UseLog", "", "log closed");
  try {
    Exec("INSERT INTO QC_ArtQcDetail (ArtID, SortID) VALUES (1, '3')");
    ADD_FAILURE() << "the trigger let the row in";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("three's refused"), std::string::npos) << e.what();
  }
  EXPECT_THROW(Exec("INSERT INTO SM_UseLog (UserName) VALUES ('x')"), std::runtime_error);
  // The condition is tested on the row, so SortID '4' passes while the trigger that refuses '3' is
  // still in place.
  Exec("INSERT INTO QC_ArtQcDetail (ArtID, SortID) VALUES (1, '4')");
  DropTrigger("NoThree", "QC_ArtQcDetail");
  DropTrigger("NoLog", "SM_UseLog");
  Exec("INSERT INTO QC_ArtQcDetail (ArtID, SortID) VALUES (1, '3')");
  Exec("INSERT INTO SM_UseLog (UserName) VALUES ('x')");
  // Two rows from the start, then '4', then '3' once its trigger was dropped; the refused insert
  // left nothing.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM QC_ArtQcDetail"), "4");
}

// No fixture: two environments one after the other.
TEST(FixtureLifeTest, EachEnvironmentHasItsOwnDatabaseAndRemovesIt) {
  const Backend backend = BackendFromEnvironment();
  std::u16string firstName;
  std::filesystem::path firstDir;
  {
    // The inner scope destroys the first environment before the second is built.
    ErpEnvironment first(backend);
    firstName = first.DbName();
    firstDir = first.Dir();
    first.Exec("INSERT INTO QC_Cate (ID, Name) VALUES ('C1', 'kept only here')");
  }
  EXPECT_FALSE(std::filesystem::exists(firstDir));
  ErpEnvironment second(backend);
  EXPECT_EQ(second.Scalar("SELECT COUNT(*) FROM QC_Cate"), "0");
  if (second.OnPostgresql()) {
    // PostgreSQL databases share one cluster, so the names must differ. On SQLite the name is a
    // constant, and the row count above is what shows that the data is separate.
    EXPECT_NE(second.DbName(), firstName);
    EXPECT_EQ(
        second.Scalar("SELECT COUNT(*) FROM pg_database WHERE datname = '" + Utf8(firstName) + "'"),
        "0");
  } else {
    EXPECT_EQ(second.DbName(), ErpEnvironment::kDbName);
  }
}

// Plain markers are numbered from 1 in order of appearance, while numbered ones keep their number.
// A question mark inside quotes stays, and the doubled quote in 'it''s ?' does not end the
// literal.
TEST(PgParameterMarkersTest, NumbersMarkersOutsideLiteralsAndQuotedNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"VALUES (?1, ?2, ?10)", "VALUES ($1, $2, $10)"},
      {"WHERE a = ? AND b = ?", "WHERE a = $1 AND b = $2"},
      {"WHERE a = '?1' AND b = ?1", "WHERE a = '?1' AND b = $1"},
      {"WHERE a = 'it''s ?' AND \"c?\" = ?2", "WHERE a = 'it''s ?' AND \"c?\" = $2"},
      {"SELECT 1", "SELECT 1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(PgParameterMarkers(in), out) << in;
}

}  // namespace
}  // namespace orlinde::test
