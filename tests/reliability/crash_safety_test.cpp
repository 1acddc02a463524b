// A client killed with SIGKILL in the middle of a document write or of a registry write:
// afterwards the database holds exactly what it held before, the registry file is whole,
// and the next call works.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/registry/reg_file.h"
#include "platform/registry/registry.h"
#include "testing/qc_calls.h"
#include "tests/reliability/child_process.h"
#include "tests/support/erp_fixture.h"

namespace orlinde::test {
namespace {

constexpr int kNewArticle = 7;  // planning row without a category
constexpr int kDocArticle = 8;  // a document of three items, the first with a picture

class CrashSafetyTest : public ErpFixture {
 protected:
  void SetUp() override {
    Exec(
        "INSERT INTO QC_Cate (ID, Name) VALUES ('C1', 'Castings'), ('CK', 'Killed');"
        "INSERT INTO FD_Article (ID, ArtCode, Name) VALUES (7, 'NEW-7', 'New'), "
        "(8, 'DOC-8', 'Documented');"
        "INSERT INTO FD_ArtPlan (ID, Type, QcCateID) VALUES (7, 'P', NULL), (8, 'P', 'C1');"
        "INSERT INTO QC_ArtQcDetail (ArtID, SortID, SortName, Standard, QcABC, Importance, "
        "Memo, Picture) VALUES (8, '1', 'Length', '10 mm', 'A', '', '', x'89504E470D0A'), "
        "(8, '2', 'Width', '', 'B', 'C', 'note', NULL), (8, '3', 'Finish', '', 'C', 'A', '', "
        "NULL);");
  }
};

struct KillCase {
  const char* name;
  const char* method;
  int article;
  int items;
  int killAfter;  // item rows written when the process dies
};

TEST_F(CrashSafetyTest, KilledDuringADocumentWriteLeavesTheDatabaseAsItWas) {
  const KillCase cases[] = {
      {"AddNew after its first item row", "addnew", kNewArticle, 400, 1},
      {"AddNew half way through the items", "addnew", kNewArticle, 400, 200},
      {"AddNew after its last item row, before the category and the log", "addnew", kNewArticle,
       400, 400},
      {"Edit after the deletion and one item row", "edit", kDocArticle, 400, 1},
      {"Edit after its last item row", "edit", kDocArticle, 400, 400},
  };
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Dump();
    Child worker({ORLINDE_RELIABILITY_WORKER, "write", c.method, std::to_string(c.article),
                  std::to_string(c.items), std::to_string(c.killAfter)});
    ASSERT_TRUE(worker.started());
    ASSERT_TRUE(worker.KilledBySigkill()) << "the worker's call ended before its kill point";
    EXPECT_TRUE(Dump() == before) << "the database changed";
  }

  // The database is usable at once: both writes go through in this process.
  auto qc = CreateQcArtQc();
  ado::Recordset items = MakeItems({{u"1", u"After", u"", u"A", u"", u""}});
  auto added = qc::AddNew(qc.get(), kNewArticle, u"C1", items, Db());
  EXPECT_TRUE(added.ok) << Utf8(added.err);
  auto edited = qc::Edit(qc.get(), kDocArticle, u"C1", items, Db());
  EXPECT_TRUE(edited.ok) << Utf8(edited.err);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM QC_ArtQcDetail WHERE ArtID IN (7, 8)"), "2");
}

std::string ReadWhole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(CrashSafetyTest, KilledDuringRegistryWritesLeavesAWholeRegistryFile) {
  constexpr int kValues = 40;
  constexpr int kBytes = 3000;
  const std::u16string settingsKey = u"SoftWare\\Tobrenvik\\Vantrel\\" + std::u16string(kDbName);
  std::u16string server;
  ASSERT_EQ(reg::GetString(reg::HKEY_LOCAL_MACHINE, settingsKey, u"Server", &server),
            reg::ERROR_SUCCESS);

  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Child worker(
        {ORLINDE_RELIABILITY_WORKER, "registry", std::to_string(kValues), std::to_string(kBytes)});
    ASSERT_TRUE(worker.started());
    // Let it get into its writes; the kill lands at a different point of a rewrite each round.
    const auto start = ReadWhole(RegistryFile());
    for (int spins = 0; spins < 2000 && ReadWhole(RegistryFile()) == start; ++spins) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 11 * round));
    worker.Kill();
    ASSERT_TRUE(worker.KilledBySigkill());

    // The file parses whole, and every value in it is one complete write.
    reg::detail::Tree tree;
    std::string error;
    ASSERT_TRUE(reg::detail::ParseRegFile(ReadWhole(RegistryFile()), "registry", &tree, &error))
        << error;
    std::u16string now;
    ASSERT_EQ(reg::GetString(reg::HKEY_LOCAL_MACHINE, settingsKey, u"Server", &now),
              reg::ERROR_SUCCESS);
    EXPECT_EQ(now, server);
    for (int i = 0; i < kValues; ++i) {
      std::u16string v;
      const std::u16string name = u"v" + Utf16(std::to_string(i));
      if (reg::GetString(reg::HKEY_LOCAL_MACHINE, u"Software\\Orlinde\\Stress", name, &v) !=
          reg::ERROR_SUCCESS) {
        continue;  // not written yet
      }
      ASSERT_EQ(v.size(), static_cast<std::size_t>(kBytes));
      EXPECT_EQ(v.find_first_not_of(v[0]), std::u16string::npos);
    }
    // The dead writer's lock went with it.
    EXPECT_EQ(reg::SetString(reg::HKEY_LOCAL_MACHINE, u"Software\\Orlinde\\Stress", u"parent",
                             Utf16(std::to_string(round))),
              reg::ERROR_SUCCESS);
  }

  // The component still finds its settings.
  auto qc = CreateQcArtQc();
  auto list = qc::BillList(qc.get(), 0, Db());
  EXPECT_EQ(list.hr, com::S_OK);
  EXPECT_EQ(list.err, u"");
  EXPECT_TRUE(list.rs);
}

}  // namespace
}  // namespace orlinde::test
