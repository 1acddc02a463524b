// Calls that run at the same time on one article, and a picture that has to stay found while
// the article's rows change, through the installed server on either backend.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "testing/qc_calls.h"
#include "tests/qcdoc/seed.h"
#include "tests/support/erp_fixture.h"

namespace orlinde::test {
namespace {

const std::vector<std::u16string> kItemNames{u"SortID", u"SortName"};

Row Item(const std::u16string& sortId, const std::u16string& name) {
  return {sortId, name, u"", u"A", u"", u""};
}

// A document as a reader gets it: its category and its items' numbers and names.
struct Document {
  std::u16string cate;
  std::vector<Row> items;
  bool operator==(const Document&) const = default;
};

std::string Describe(const Document& d) {
  std::string s = Utf8(d.cate) + ":";
  for (const Row& r : d.items) {
    for (const Cell& c : r) s += " " + (c ? Utf8(*c) : "<null>");
  }
  return s;
}

class ConcurrentCallsTest : public ErpFixture {
 protected:
  void SetUp() override {
    AddCate(*this, u"C1", u"Castings");
    AddCate(*this, u"C2", u"Fasteners");
  }
  std::vector<Row> StoredItems(std::int32_t artId) const {
    return Query("SELECT SortID, SortName FROM QC_ArtQcDetail WHERE ArtID = " +
                 std::to_string(artId) + " ORDER BY ID");
  }
};

// Each round, two callers create the same article's document at once: one of them wins, the
// other is refused or fails, and the article holds exactly the winner's document.
TEST_F(ConcurrentCallsTest, TwoSimultaneousAddNewsOnOneArticleLeaveOneDocument) {
  constexpr int kRounds = 8;
  const std::u16string cates[2] = {u"C1", u"C2"};
  for (int round = 1; round <= kRounds; ++round) {
    AddPlannedArticle(*this, round, u"A" + Dec(round), std::nullopt);
  }
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    qc::Outcome outcome[2];
    std::latch start(2);
    std::vector<std::thread> callers;
    for (int who = 0; who < 2; ++who) {
      callers.emplace_back([&, who] {
        com::ComPtr<_QC_ArtQc> qc = CreateQcArtQc();
        const std::u16string tag = who ? u"second" : u"first";
        ado::Recordset items = MakeItems({Item(u"1", tag + u" 1"), Item(u"2", tag + u" 2")});
        start.arrive_and_wait();
        outcome[who] = qc::AddNew(qc.get(), round, cates[who], items, Db());
      });
    }
    for (std::thread& t : callers) t.join();

    EXPECT_NE(outcome[0].ok, outcome[1].ok)
        << Utf8(outcome[0].err) << " / " << Utf8(outcome[1].err);
    const int winner = outcome[0].ok ? 0 : 1;
    const qc::Outcome& loser = outcome[1 - winner];
    EXPECT_EQ(loser.hr, com::S_OK);
    EXPECT_FALSE(loser.err.empty());
    if (OnPostgresql()) {
      // Either it found the winner's document, or the server stopped it (the call's fault).
      const std::string err = Utf8(loser.err);
      EXPECT_TRUE(loser.err == u"物品品质文档已经存在!" ||
                  err.find("could not serialize access") != std::string::npos)
          << err;
    }
    const std::u16string tag = winner ? u"second" : u"first";
    EXPECT_EQ(StoredItems(round), (std::vector<Row>{{u"1", tag + u" 1"}, {u"2", tag + u" 2"}}));
    EXPECT_EQ(Scalar("SELECT QcCateID FROM FD_ArtPlan WHERE ID = " + std::to_string(round)),
              Utf8(cates[winner]));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM SM_UseLog"), std::to_string(round));
  }
}

// While one caller edits a document back and forth between two versions, another reads it
// over and over: every document read is one whole version, never a mix of both or a document
// without its items. (A call that fails, as one may when a busy embedded database times it
// out, shows nothing; the document then is the last successful Edit's.)
TEST_F(ConcurrentCallsTest, AReaderNeverSeesHalfAnEdit) {
  AddPlannedArticle(*this, 7, u"BOLT-8", std::nullopt);
  const std::vector<Row> versions[2] = {
      {Item(u"1", u"old 1"), Item(u"2", u"old 2")},
      {Item(u"1", u"new 1"), Item(u"2", u"new 2"), Item(u"3", u"new 3")},
  };
  const std::u16string cates[2] = {u"C1", u"C2"};
  auto expected = [&](int v) {
    Document d{cates[v], {}};
    for (const Row& r : versions[v]) d.items.push_back({r[0], r[1]});
    return d;
  };
  {
    com::ComPtr<_QC_ArtQc> qc = CreateQcArtQc();
    ado::Recordset items = MakeItems(versions[0]);
    ASSERT_TRUE(qc::AddNew(qc.get(), 7, cates[0], items, Db()).ok);
  }

  constexpr int kEdits = 40;
  std::atomic<bool> writing{true};
  std::atomic<int> lastEdit{0};
  std::latch start(2);
  std::thread writer([&] {
    com::ComPtr<_QC_ArtQc> qc = CreateQcArtQc();
    start.arrive_and_wait();
    for (int i = 1; i <= kEdits; ++i) {
      ado::Recordset items = MakeItems(versions[i % 2]);
      if (qc::Edit(qc.get(), 7, cates[i % 2], items, Db()).ok) lastEdit = i;
    }
    writing = false;
  });
  std::vector<std::string> halves;
  int reads = 0, documents = 0;
  {
    com::ComPtr<_QC_ArtQc> qc = CreateQcArtQc();
    start.arrive_and_wait();
    // At least a few reads, also when the writer is done before the first.
    while (writing || (documents < 5 && reads < 200)) {
      qc::ContentOutcome r = qc::GetContent(qc.get(), 7, Db());
      ++reads;
      if (!r.rs) continue;
      ++documents;
      Document d{r.cateId, ReadAll(r.rs, kItemNames)};
      if (!(d == expected(0) || d == expected(1))) halves.push_back(Describe(d));
    }
  }
  writer.join();
  EXPECT_TRUE(halves.empty()) << halves.size() << " of " << documents << " documents (" << reads
                              << " reads), first " << (halves.empty() ? "" : halves.front());
  EXPECT_GT(documents, 0);
  ASSERT_GT(lastEdit, 0);
  EXPECT_EQ(Scalar("SELECT QcCateID FROM FD_ArtPlan WHERE ID = 7"), Utf8(cates[lastEdit % 2]));
  EXPECT_EQ(StoredItems(7).size(), versions[lastEdit % 2].size());
}

// The picture lives on the article's first row. Updates of that row and of the others (which
// move rows on a server that stores an updated row anew) must not lose it: GetImage finds it
// after each, and SetImage keeps replacing it on the same row.
TEST_F(ConcurrentCallsTest, PictureOfAnArticleWithSeveralItemsIsFoundAfterFurtherUpdates) {
  AddPlannedArticle(*this, 1, u"A01", u"C1");
  for (const char16_t* sortId : {u"5", u"1", u"9", u"3"}) AddItem(*this, 1, sortId);
  const std::string firstId = Scalar("SELECT MIN(ID) FROM QC_ArtQcDetail WHERE ArtID = 1").value();
  com::ComPtr<_QC_ArtQc> qc = CreateQcArtQc();
  auto readBack = [&] {
    qc::ImageOutcome r = qc::GetImage(qc.get(), 1, Db());
    EXPECT_TRUE(r.ok) << Utf8(r.err);
    return r.image.IsByteArray() ? r.image.ToBytes() : std::vector<std::uint8_t>{};
  };
  auto pictureRows = [&] {
    return Query("SELECT ID FROM QC_ArtQcDetail WHERE Picture IS NOT NULL");
  };
  const std::vector<Row> onFirst{{Utf16(firstId)}};

  std::vector<std::uint8_t> picture{0x89, 'P', 'N', 'G'};
  ASSERT_TRUE(qc::SetImage(qc.get(), com::VARIANT_FALSE, 1, com::Variant::Bytes(picture), Db()).ok);
  const std::string updates[] = {
      "UPDATE QC_ArtQcDetail SET Memo = 'checked' WHERE ID = " + firstId,
      "UPDATE QC_ArtQcDetail SET Standard = 'revised' WHERE ArtID = 1",
      "UPDATE QC_ArtQcDetail SET SortName = 'renamed' WHERE ArtID = 1 AND ID <> " + firstId,
      "UPDATE QC_ArtQcDetail SET SortID = '0' WHERE ArtID = 1 AND SortID = '9'",
  };
  for (std::size_t round = 0; round < std::size(updates); ++round) {
    SCOPED_TRACE(updates[round]);
    Exec(updates[round]);
    EXPECT_EQ(readBack(), picture);
    // A new picture replaces the old one on the same row, and is found again.
    picture = {static_cast<std::uint8_t>(round), 0, 0xFF};
    ASSERT_TRUE(
        qc::SetImage(qc.get(), com::VARIANT_FALSE, 1, com::Variant::Bytes(picture), Db()).ok);
    EXPECT_EQ(pictureRows(), onFirst);
    EXPECT_EQ(readBack(), picture);
  }
  AddItem(*this, 1, u"00");
  EXPECT_EQ(readBack(), picture);
  EXPECT_EQ(pictureRows(), onFirst);
}

}  // namespace
}  // namespace orlinde::test
