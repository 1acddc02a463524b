// Clients make mixed calls on a handful of shared articles and one article of their own each,
// from 16 threads of one process and from 16 and 64 processes: racing AddNew calls on the same
// article create one document, a reader never sees half of an Edit, no update is lost, and
// every call ends with its result or a refusal the data justifies, never a failure or refusal
// for contention, a crash or a hang (the suite's time-out bounds the run). On both backends.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/complus/complus.h"
#include "tests/reliability/child_process.h"
#include "tests/reliability/mixed_calls.h"
#include "tests/support/erp_fixture.h"

namespace orlinde::test {
namespace {

constexpr std::size_t kPictureBytes = 4 * 1024 * 1024;

class LoadTest : public ErpFixture {
 protected:
  void Prepare(int clients) { load::CreateArticles(*this, clients); }

  // Checks the database against what the clients saw.
  void Verify(const std::vector<load::ClientResult>& results, int callsPerClient) {
    int edits = 0;
    unsigned long long retries = complus::ContentionRetries();
    std::map<int, int> added;
    for (std::size_t c = 0; c < results.size(); ++c) {
      const load::ClientResult& r = results[c];
      SCOPED_TRACE("client " + std::to_string(c));
      EXPECT_EQ(r.calls, callsPerClient);
      for (const std::string& p : r.problems) ADD_FAILURE() << p;
      edits += r.editsSucceeded;
      retries += r.retries;
      for (const auto& [id, n] : r.addNewSucceeded) added[id] += n;
      // No lost update: the client's own article holds its last successful Edit.
      if (r.lastOwnGeneration > 0) {
        const std::string own = std::to_string(load::kFirstOwnArticle + static_cast<int>(c));
        EXPECT_EQ(
            Scalar("SELECT SortName FROM QC_ArtQcDetail WHERE ArtID = " + own + " ORDER BY ID"),
            "g" + std::to_string(r.lastOwnGeneration));
      }
    }
    // Each successful Edit committed, with its usage-log row.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM SM_UseLog WHERE LogDesc LIKE '修改物品质检文档%'"),
              std::to_string(edits));
    // One document per raced article, from one AddNew, logged once.
    for (int id : load::kRaceArticles) {
      SCOPED_TRACE("article " + std::to_string(id));
      EXPECT_EQ(added[id], 1);
      EXPECT_EQ(Scalar("SELECT QcCateID FROM FD_ArtPlan WHERE ID = " + std::to_string(id)), "C1");
      EXPECT_EQ(Scalar("SELECT COUNT(*) FROM SM_UseLog WHERE LogDesc = '新增物品质检文档ART-" +
                       std::to_string(id) + "！'"),
                "1");
    }
    // Every article's stored items are one whole write.
    for (const Row& row : Query("SELECT DISTINCT ArtID FROM QC_ArtQcDetail")) {
      const std::string id = Utf8(row[0].value_or(u""));
      std::string why;
      EXPECT_TRUE(load::IsWholeGeneration(
          Query("SELECT SortID, SortName, Standard FROM QC_ArtQcDetail WHERE ArtID = " + id +
                " ORDER BY ID"),
          &why))
          << "article " << id << ": " << why;
    }
    std::printf("%zu clients, %d calls each: %d successful Edits, %llu calls run again\n",
                results.size(), callsPerClient, edits, retries);
  }

  void RunThreads(int threads, int calls) {
    Prepare(threads);
    std::vector<load::ClientResult> results(static_cast<std::size_t>(threads));
    {
      std::vector<std::jthread> running;
      for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
          auto qc = CreateQcArtQc();
          if (!qc) return results[static_cast<std::size_t>(t)].Problem("no object");
          results[static_cast<std::size_t>(t)] =
              load::RunClient(qc.get(), Db(), t, calls, kPictureBytes);
        });
      }
    }
    Verify(results, calls);
  }

  // Each client in a worker process of its own, started together.
  void RunProcesses(int processes, int calls) {
    Prepare(processes);
    const std::string db = Utf8(DbName());
    std::vector<std::unique_ptr<Child>> children;
    for (int p = 0; p < processes; ++p) {
      children.push_back(std::make_unique<Child>(std::vector<std::string>{
          ORLINDE_RELIABILITY_WORKER, "load", db, std::to_string(p), std::to_string(calls),
          std::to_string(kPictureBytes), ResultFile(p)}));
    }
    std::vector<load::ClientResult> results(static_cast<std::size_t>(processes));
    for (int p = 0; p < processes; ++p) {
      const int status = children[static_cast<std::size_t>(p)]->Wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "worker " << p << ": " << status;
      std::ifstream in(ResultFile(p));
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_TRUE(results[static_cast<std::size_t>(p)].Parse(text.str()))
          << "worker " << p << " left no result: " << text.str();
    }
    Verify(results, calls);
  }

  std::string ResultFile(int p) const { return (Dir() / ("client-" + std::to_string(p))).string(); }
};

TEST_F(LoadTest, MixedCallsFromSixteenThreads) {
  RunThreads(16, 48);
}

TEST_F(LoadTest, MixedCallsFromSixteenProcesses) {
  RunProcesses(16, 24);
}

TEST_F(LoadTest, MixedCallsFromSixtyFourProcesses) {
  RunProcesses(64, 8);
}

}  // namespace
}  // namespace orlinde::test
