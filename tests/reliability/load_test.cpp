// Sixteen client threads, each with its own object, make a few thousand mixed calls on a
// handful of articles: racing AddNew calls on the same article create one document, a reader
// never sees half of an Edit, and every call ends with its result or a text, never a failed
// call, a crash or a hang (the suite's time-out bounds the run).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/variant.h"
#include "tests/support/erp_fixture.h"
#include "tests/support/qc_calls.h"

namespace orlinde::test {
namespace {

constexpr int kThreads = 16;
constexpr int kCallsPerThread = 160;
constexpr int kRaceArticles[] = {1, 2, 3};  // no document at first: AddNew races here
constexpr int kEditArticles[] = {4, 5, 6};  // a document at first: Edit races here

// A generation's items: all carry its name, and their count is in every Standard, so that a
// reader can tell a whole document from a mixed or partial one.
std::vector<Row> Generation(int g) {
  const int n = 1 + g % 5;
  std::vector<Row> rows;
  for (int i = 1; i <= n; ++i) {
    rows.push_back({Utf16(std::to_string(i)), Utf16("g" + std::to_string(g)),
                    Utf16(std::to_string(n)), u"B", u"", u""});
  }
  return rows;
}

// Whether the rows are exactly one generation's items, in order.
bool IsWholeGeneration(const std::vector<Row>& rows, std::string* why) {
  if (rows.empty()) return true;
  const Cell name = rows[0][1];
  const std::u16string count = rows[0][2].value_or(u"?");
  if (count != Utf16(std::to_string(rows.size()))) {
    *why = "a document of " + Utf8(count) + " items shows " + std::to_string(rows.size());
    return false;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i][1] != name || rows[i][0] != Utf16(std::to_string(i + 1))) {
      *why = "items of two writes mixed: " + Utf8(name.value_or(u"")) + " and " +
             Utf8(rows[i][1].value_or(u""));
      return false;
    }
  }
  return true;
}

// A fault text as the component's fault exits make it: number, description, source, label.
bool IsFaultText(std::u16string_view err) {
  return err.find(u"-Orlinde.") != std::u16string_view::npos ||
         err.find(u"-Share_Bus.") != std::u16string_view::npos;
}

class LoadTest : public ErpFixture {
 protected:
  void SetUp() override {
    Exec("INSERT INTO QC_Cate (ID, Name) VALUES ('C1', 'Castings')");
    for (int id = 1; id <= 6; ++id) {
      const std::string n = std::to_string(id);
      Exec("INSERT INTO FD_Article (ID, ArtCode, Name) VALUES (" + n + ", 'ART-" + n +
           "', 'Article')");
      Exec("INSERT INTO FD_ArtPlan (ID, Type, QcCateID) VALUES (" + n + ", 'P', " +
           (id >= 4 ? "'C1'" : "NULL") + ")");
    }
    for (int id : kEditArticles) {
      Exec(
          "INSERT INTO QC_ArtQcDetail (ArtID, SortID, SortName, Standard, QcABC, Importance, "
          "Memo) VALUES (" +
          std::to_string(id) + ", '1', 'g0', '1', 'B', '', '')");
    }
  }
};

struct Tally {
  std::mutex mu;
  std::vector<std::string> problems;
  std::map<int, int> addNewSucceeded;  // article -> successful AddNew calls
  std::atomic<int> calls{0}, faults{0};
  std::map<std::string, int> faultTexts;  // "method: text" -> how often
  void Problem(std::string p) {
    std::lock_guard lock(mu);
    if (problems.size() < 20) problems.push_back(std::move(p));
  }
};

void Client(const ErpEnvironment& env, int thread, Tally& tally) {
  auto qc = env.CreateQcArtQc();
  if (!qc) return tally.Problem("no object on thread " + std::to_string(thread));
  const com::Bstr db = env.Db();
  std::mt19937 rng(static_cast<unsigned>(thread) * 7919u + 17u);
  auto pick = [&](const auto& list) { return list[rng() % std::size(list)]; };

  for (int i = 0; i < kCallsPerThread; ++i) {
    const int g = thread * 100000 + i + 1;
    const int op = static_cast<int>(rng() % 8);
    std::string what;
    com::HRESULT hr = com::S_OK;
    bool ok = true;
    std::u16string err;
    switch (op) {
      case 0:
      case 1: {  // AddNew: on a race article, or refused on a documented one
        const int id = op == 0 ? pick(kRaceArticles) : pick(kEditArticles);
        what = "AddNew " + std::to_string(id);
        ado::Recordset items = ErpEnvironment::MakeItems(Generation(g));
        auto r = qc::AddNew(qc.get(), id, u"C1", items, db);
        hr = r.hr, ok = r.ok, err = r.err;
        if (ok) {
          std::lock_guard lock(tally.mu);
          ++tally.addNewSucceeded[id];
        } else if (err != u"物品品质文档已经存在!" && !IsFaultText(err)) {
          tally.Problem(what + ": unexpected text " + Utf8(err));
        }
        break;
      }
      case 2:
      case 3: {
        const int id = pick(kEditArticles);
        what = "Edit " + std::to_string(id);
        ado::Recordset items = ErpEnvironment::MakeItems(Generation(g));
        auto r = qc::Edit(qc.get(), id, u"C1", items, db);
        hr = r.hr, ok = r.ok, err = r.err;
        if (!ok && !IsFaultText(err)) tally.Problem(what + ": unexpected text " + Utf8(err));
        break;
      }
      case 4:
      case 5: {  // readers, on any article
        const int id = 1 + static_cast<int>(rng() % 6);
        what = "GetContent " + std::to_string(id);
        auto r = qc::GetContent(qc.get(), id, db);
        hr = r.hr, err = r.err;
        ok = static_cast<bool>(r.rs);
        if (ok) {
          std::string why;
          std::vector<Row> rows = ReadAll(r.rs, ItemFields());
          if (!IsWholeGeneration(rows, &why)) tally.Problem(what + ": " + why);
        }
        break;
      }
      case 6: {
        what = "BillList";
        auto r = qc::BillList(qc.get(), 0, db);
        hr = r.hr, ok = static_cast<bool>(r.rs), err = r.err;
        break;
      }
      default: {
        const int id = 1 + static_cast<int>(rng() % 6);
        what = "SetImage " + std::to_string(id);
        const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', static_cast<std::uint8_t>(g)};
        auto r = qc::SetImage(qc.get(), com::VARIANT_FALSE, id, com::Variant::Bytes(png), db);
        hr = r.hr, ok = r.ok, err = r.err;
        break;
      }
    }
    ++tally.calls;
    if (hr != com::S_OK) {
      tally.Problem(what + ": failed call 0x" + std::to_string(static_cast<std::uint32_t>(hr)));
    } else if (!ok && err.empty()) {
      tally.Problem(what + ": failed without a text");
    } else if (!ok && IsFaultText(err)) {
      ++tally.faults;
      std::lock_guard lock(tally.mu);
      ++tally.faultTexts[what.substr(0, what.find(' ')) + ": " + Utf8(err)];
    }
  }
}

TEST_F(LoadTest, MixedCallsFromSixteenThreads) {
  Tally tally;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] { Client(*this, t, tally); });
    }
  }
  EXPECT_EQ(tally.calls.load(), kThreads * kCallsPerThread);
  for (const std::string& p : tally.problems) ADD_FAILURE() << p;
  RecordProperty("fault_texts", tally.faults.load());
  for (const auto& [text, n] : tally.faultTexts) std::printf("%5d x %s\n", n, text.c_str());

  // One document per raced article, from one AddNew, logged once.
  for (int id : kRaceArticles) {
    SCOPED_TRACE("article " + std::to_string(id));
    EXPECT_EQ(tally.addNewSucceeded[id], 1);
    EXPECT_EQ(Scalar("SELECT QcCateID FROM FD_ArtPlan WHERE ID = " + std::to_string(id)), "C1");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM SM_UseLog WHERE LogDesc = '新增物品质检文档ART-" +
                     std::to_string(id) + "！'"),
              "1");
  }
  for (int id : kEditArticles) EXPECT_EQ(tally.addNewSucceeded[id], 0) << id;

  // Every article's stored items are one whole write.
  for (int id = 1; id <= 6; ++id) {
    std::string why;
    EXPECT_TRUE(IsWholeGeneration(
        Query("SELECT SortID, SortName, Standard FROM QC_ArtQcDetail WHERE ArtID = " +
              std::to_string(id) + " ORDER BY ID"),
        &why))
        << "article " << id << ": " << why;
  }
}

}  // namespace
}  // namespace orlinde::test
