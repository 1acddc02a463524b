// On PostgreSQL each exchange with the server is a wait on the network: a call should make no
// more of them than its statements need, once its pooled session is warm.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ado/postgresql/pg_provider.h"
#include "testing/qc_calls.h"
#include "tests/qcdoc/seed.h"
#include "tests/support/erp_fixture.h"

namespace orlinde::test {
namespace {

class RoundTripsTest : public ErpFixture {};

TEST_F(RoundTripsTest, AWarmCallWaitsForTheServerOnlyAsOftenAsItsStatementsNeed) {
  if (!OnPostgresql()) GTEST_SKIP() << "round trips are counted on PostgreSQL";
  if (Remote()) GTEST_SKIP() << "the calls' sessions live in the host's process";
  AddCate(*this, u"C1", u"Castings");
  AddPlannedArticle(*this, 7, u"A7", u"C1");
  for (const char16_t* sortId : {u"1", u"2"}) AddItem(*this, 7, sortId);
  Exec("INSERT INTO QC_Sample (ID, AQL) VALUES (1, '2.5'), (2, '0.65')");
  const std::vector<std::uint8_t> picture(64, 0x5a);
  com::ComPtr<_QC_ArtQc> qc = CreateQcArtQc();

  // Each transaction's BEGIN goes with its first statement, its COMMIT with the pooled
  // session's reset (and a writer's giving back its turn); the picture methods also read the
  // user's language outside their transaction, a writer takes its turn first, and what the
  // session knows of the picture's table is confirmed with the statement that uses it.
  struct Case {
    const char* name;
    std::function<void()> call;
    std::uint64_t roundTrips;
  };
  const std::vector<Case> cases = {
      {"CheckRight",
       [&] {
         com::VARIANT_BOOL read = 0, edit = 0, ok = 0;
         com::Bstr err;
         ASSERT_EQ(qc->CheckRight(&read, &edit, Db().get(), err.inout(), &ok), com::S_OK);
         EXPECT_EQ(ok, com::VARIANT_TRUE) << Utf8(err.str());
       },
       2},
      {"GetAQLRst",
       [&] {
         qc::ListOutcome r;
         ado::_Recordset* rs = nullptr;
         com::Bstr err;
         ASSERT_EQ(qc->GetAQLRst(Db().get(), err.inout(), &rs), com::S_OK);
         r = qc::Finish(com::S_OK, rs, err);
         EXPECT_EQ(r.rs.RecordCount(), 2);
       },
       2},
      {"GetContent",
       [&] {
         qc::ContentOutcome r = qc::GetContent(qc.get(), 7, Db());
         EXPECT_EQ(r.hr, com::S_OK);
         EXPECT_EQ(r.rs.RecordCount(), 2) << Utf8(r.err);
       },
       5},
      {"SetImage",
       [&] {
         EXPECT_TRUE(
             qc::SetImage(qc.get(), com::VARIANT_FALSE, 7, com::Variant::Bytes(picture), Db()).ok);
       },
       9},
      {"GetImage",
       [&] {
         qc::ImageOutcome r = qc::GetImage(qc.get(), 7, Db());
         EXPECT_TRUE(r.ok) << Utf8(r.err);
         EXPECT_EQ(r.image.ToBytes(), picture);
       },
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();  // the session and its statements warm
    c.call();
    const std::uint64_t before = ado::postgresql::RoundTrips();
    c.call();
    EXPECT_EQ(ado::postgresql::RoundTrips() - before, c.roundTrips);
  }
}

}  // namespace
}  // namespace orlinde::test
