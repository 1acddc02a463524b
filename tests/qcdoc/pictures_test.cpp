// SetImage and GetImage end to end: storing, replacing, clearing and reading the picture.
#include <gtest/gtest.h>

#include "platform/com/by_ref.h"
#include "testing/qc_calls.h"
#include "tests/qcdoc/seed.h"
#include "tests/support/erp_fixture.h"

namespace orlinde::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

com::Variant Picture(const Bytes& b) {
  return com::Variant::Bytes(b);
}

// The type is checked as well as the length, so an Empty or Null variant does not count as the
// empty text with which GetImage reports "no picture".
bool IsEmptyText(const com::Variant& v) {
  return v.vt() == com::VT_BSTR && v.ToText().empty();
}

class PicturesTest : public ErpFixture {
 protected:
  void SetUp() override {
    AddCate(*this, u"C1", u"Castings");
    AddPlannedArticle(*this, 1, u"A01", u"C1");
    // Inserted so that neither SortID order nor the first SortID points at the first row.
    AddItem(*this, 1, u"9", u"First row");
    // Ordering by SortID would pick this row, whose number is "1", while the picture belongs on
    // the row inserted first, whose number is "9".
    AddItem(*this, 1, u"1", u"Second row");
    AddItem(*this, 1, u"5", u"Third row");
    AddPlannedArticle(*this, 2, u"B02", u"C1");  // a document without items
  }
  // ID of each row of article 1 that holds a picture.
  std::vector<Row> PictureRows() const {
    // The query has no filter on the article, so a picture written to another article's row would
    // show up too.
    return Query("SELECT ID FROM QC_ArtQcDetail WHERE Picture IS NOT NULL ORDER BY ID");
  }
  // Reads the column directly instead of through GetImage, so an error in storing can be told from
  // one in reading. It expects at most one row to hold a picture.
  std::optional<Bytes> Stored() const {
    return Blob("SELECT Picture FROM QC_ArtQcDetail WHERE Picture IS NOT NULL");
  }
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  // Anything but a byte array comes back as no bytes, which then fails the caller's comparison.
  Bytes ReadBack(std::int32_t id = 1) {
    auto r = qc::GetImage(qc_.get(), id, Db());
    EXPECT_TRUE(r.ok) << Utf8(r.err);
    if (!r.image.IsByteArray()) return {};
    return r.image.ToBytes();
  }
  // AddItem gives no ID, so the table numbers the rows. This value holds only while SetUp inserts
  // "First row" before any other item.
  const std::u16string firstRowId_ = u"1";
  com::ComPtr<_QC_ArtQc> qc_ = CreateQcArtQc();
};

TEST_F(PicturesTest, StoresReplacesAndReadsThePictureOfTheFirstRow) {
  // The picture ends in a zero byte, which would be lost if the bytes were handled as terminated
  // text on the way.
  auto r = qc::SetImage(qc_.get(), com::VARIANT_FALSE, 1, Picture({0x89, 'P', 'N', 'G', 0}), Db());
  ASSERT_EQ(r.hr, com::S_OK);
  EXPECT_TRUE(r.ok) << Utf8(r.err);
  EXPECT_EQ(r.raw, com::VARIANT_TRUE);
  EXPECT_EQ(r.err, u"");
  EXPECT_EQ(PictureRows(), std::vector<Row>{{firstRowId_}});
  EXPECT_EQ(ReadBack(), (Bytes{0x89, 'P', 'N', 'G', 0}));

  // A one-byte picture is a picture too, and replaces the first.
  EXPECT_TRUE(qc::SetImage(qc_.get(), com::VARIANT_FALSE, 1, Picture({0x42}), Db()).ok);
  EXPECT_EQ(PictureRows(), std::vector<Row>{{firstRowId_}});
  // Exactly one byte must remain of the earlier five, so the new picture replaces the old one and
  // is not written over its beginning.
  EXPECT_EQ(Stored(), Bytes{0x42});
  EXPECT_EQ(ReadBack(), Bytes{0x42});
}

// Both methods resolve the same row, also after the picture was stored and the article's
// other rows changed (new numbers that sort first, new rows, a duplicate number).
TEST_F(PicturesTest, BothMethodsUseTheSameRowWhateverElseChanges) {
  // Now two rows of article 1 carry number "9". A write that matched on article and number alone
  // would put the picture on both, and PictureRows would return two IDs.
  AddItem(*this, 1, u"9", u"First row's number");
  ASSERT_TRUE(qc::SetImage(qc_.get(), com::VARIANT_FALSE, 1, Picture({1, 2, 3}), Db()).ok);
  EXPECT_EQ(PictureRows(), std::vector<Row>{{firstRowId_}});

  // "Third row" now has the number "0" and sorts ahead of the "1" and "9" rows, so a method that
  // chose its row by number would look in a different place from here on.
  Exec(
      "UPDATE QC_ArtQcDetail SET SortID = '0', SortName = 'Renumbered' WHERE ArtID = 1 AND "
      "SortName = 'Third row'");
  AddItem(*this, 1, u"", u"Added later");
  AddItem(*this, 1, u"00", u"Added, sorts first");
  EXPECT_EQ(ReadBack(), (Bytes{1, 2, 3}));

  // Storing again must also find the original row. If it picked another one, PictureRows would
  // list two rows, the old picture and the new.
  ASSERT_TRUE(qc::SetImage(qc_.get(), com::VARIANT_FALSE, 1, Picture({4, 5}), Db()).ok);
  EXPECT_EQ(PictureRows(), std::vector<Row>{{firstRowId_}});
  EXPECT_EQ(ReadBack(), (Bytes{4, 5}));

  // Clearing needs no image: the argument is an Empty variant.
  ASSERT_TRUE(qc::SetImage(qc_.get(), com::VARIANT_TRUE, 1, com::Variant(), Db()).ok);
  EXPECT_TRUE(PictureRows().empty());
}

TEST_F(PicturesTest, ClearingWinsOverAGivenImageAndOnlyTrueClears) {
  ASSERT_TRUE(qc::SetImage(qc_.get(), com::VARIANT_FALSE, 1, Picture({7, 7}), Db()).ok);
  // Both a clear flag and an image are given; the image must be ignored, not stored after
  // clearing.
  auto r = qc::SetImage(qc_.get(), com::VARIANT_TRUE, 1, Picture({8, 8}), Db());
  EXPECT_TRUE(r.ok) << Utf8(r.err);
  EXPECT_TRUE(PictureRows().empty());
  // The image argument goes in as a byte array, so finding empty text afterwards proves that
  // GetImage overwrote it.
  auto got = qc::GetImage(qc_.get(), 1, Db(), Picture({1}));
  EXPECT_TRUE(got.ok);
  EXPECT_TRUE(IsEmptyText(got.image));

  // 1 is not True: it stores the image.
  r = qc::SetImage(qc_.get(), 1, 1, Picture({9}), Db());
  // VARIANT_TRUE is -1, so the flag value 1 does not count as a request to clear. The picture was
  // cleared above, so the stored byte 9 can only come from this call.
  EXPECT_TRUE(r.ok) << Utf8(r.err);
  EXPECT_EQ(Stored(), Bytes{9});
}

// The picture is read where the caller holds it, directly or through a reference; what is
// stored is the caller's bytes, and the caller's value is left as it was.
TEST_F(PicturesTest, ThePictureIsTakenFromEachFormOfArgument) {
  const Bytes bytes{0x89, 'P', 'N', 'G', 0, 0xFF};
  com::Variant array = Picture(bytes);
  // Kept as a separate variable for two reasons: refArray points to it, so it must live through
  // the calls, and the checks in the loop compare it with the caller's array pointer.
  com::SAFEARRAY* sa = array.raw().parray;
  const com::VARIANT refArray = com::ByRef(com::VT_ARRAY | com::VT_UI1, &sa);
  // Both references borrow from `array`, which stays the only owner of the bytes.
  const com::VARIANT refVariant = com::ByRef(array);
  struct Case {
    std::string what;
    com::VARIANT image;  // not owned
  } cases[] = {{"array", array.raw()},
               {"array by reference", refArray},
               {"variant by reference", refVariant}};
  Bytes previous{1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Storing a different picture first in each pass makes sure that a match below comes from this
    // pass and was not left by the one before.
    ASSERT_TRUE(qc::SetImage(qc_.get(), com::VARIANT_FALSE, 1, Picture(previous), Db()).ok);
    com::Variant image = com::Variant::Attach(c.image);
    auto r = qc::SetImage(qc_.get(), com::VARIANT_FALSE, 1, image, Db());
    // The variant only borrowed the caller's value. Without Detach its destructor would release
    // the array that `array` still owns, and the next pass would use freed memory.
    image.Detach();
    EXPECT_TRUE(r.ok) << Utf8(r.err);
    EXPECT_EQ(Stored(), bytes);
    EXPECT_EQ(ReadBack(), bytes);
    EXPECT_EQ(array.raw().parray, sa);
    EXPECT_EQ(array.ToBytes(), bytes);
  }

  // An array of something else than bytes is refused before anything is asked or written.
  std::uint16_t words[2] = {1, 2};
  // Built by hand on the stack so that it can contradict itself: the elements are two bytes wide,
  // while the variant below declares an array of single bytes.
  com::SAFEARRAY wide{};
  wide.cDims = 1;
  wide.cbElements = 2;
  wide.pvData = words;
  wide.rgsabound[0].cElements = 2;
  com::VARIANT odd;
  com::VariantInit(&odd);
  odd.vt = com::VT_ARRAY | com::VT_UI1;
  odd.parray = &wide;
  const std::string before = Dump();
  com::Variant image = com::Variant::Attach(odd);
  auto r = qc::SetImage(qc_.get(), com::VARIANT_FALSE, 1, image, Db());
  // Detach is essential here, because the destructor would otherwise try to free an array that
  // lives on the stack.
  image.Detach();
  if (Remote()) {  // a proxy cannot read it either, and sends nothing
    EXPECT_EQ(r.hr, com::E_INVALIDARG);
    EXPECT_EQ(Dump(), before);
    return;
  }
  EXPECT_EQ(r.hr, com::S_OK);
  EXPECT_FALSE(r.ok);
  // -2147024809 is E_INVALIDARG (0x80070057) written as a signed decimal. In process the error
  // arrives as text with S_OK, whereas through a proxy it is the HRESULT itself.
  EXPECT_EQ(r.err, u"-2147024809-The parameter is incorrect--Orlinde.SetImage");
  EXPECT_EQ(Dump(), before);
}

TEST_F(PicturesTest, ValuesWithoutLengthChangeNothing) {
  // A picture must be there first, otherwise a value that wrongly cleared it would go unnoticed.
  ASSERT_TRUE(qc::SetImage(qc_.get(), com::VARIANT_FALSE, 1, Picture({7, 7}), Db()).ok);
  struct Case {
    std::string what;
    com::Variant image;
    com::VARIANT_BOOL clear;
  } cases[] = {
      {"Empty", com::Variant(), com::VARIANT_FALSE},
      {"Null", com::Variant::Null(), com::VARIANT_FALSE},
      {"empty array", Picture({}), com::VARIANT_FALSE},
      {"empty text", com::Variant::Text(u""), com::VARIANT_FALSE},
      {"empty array, clear = 1", Picture({}), 1},
  };
  // Taken after the picture is stored, so each case is compared with a database that holds it.
  const std::string before = Dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = qc::SetImage(qc_.get(), c.clear, 1, c.image, Db());
    EXPECT_EQ(r.hr, com::S_OK);
    EXPECT_TRUE(r.ok) << Utf8(r.err);
    EXPECT_EQ(r.err, u"");
    EXPECT_EQ(Dump(), before);
  }
}

TEST_F(PicturesTest, ArticleWithoutItems) {
  const std::string before = Dump();
  // Storing and clearing fail alike: with no item row there is nothing to hold or lose a picture,
  // and clearing is not treated as already done.
  for (com::VARIANT_BOOL clear : {com::VARIANT_FALSE, com::VARIANT_TRUE}) {
    SCOPED_TRACE(clear);
    auto r = qc::SetImage(qc_.get(), clear, 2, Picture({1}), Db());
    EXPECT_EQ(r.hr, com::S_OK);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, u"没有找到物品的质检项目!");
    EXPECT_EQ(Dump(), before);
  }
  // Reading is more lenient than writing: an article without items and one that does not exist
  // both succeed. The number 5 goes in so that the empty text is seen to replace it.
  for (std::int32_t id : {2, 99}) {
    auto got = qc::GetImage(qc_.get(), id, Db(), com::Variant::I4(5));
    EXPECT_TRUE(got.ok) << Utf8(got.err);
    EXPECT_EQ(got.err, u"");
    EXPECT_TRUE(IsEmptyText(got.image));
  }
}

TEST_F(PicturesTest, EditRemovesThePicture) {
  ASSERT_TRUE(qc::SetImage(qc_.get(), com::VARIANT_FALSE, 1, Picture({1, 2}), Db()).ok);
  // None of the six fields of an item row is a picture, so Edit is given nothing from which to
  // restore one.
  ado::Recordset items = MakeItems({ValidItem(u"1"), ValidItem(u"2")});
  ASSERT_TRUE(qc::Edit(qc_.get(), 1, u"C1", items, Db()).ok);
  EXPECT_TRUE(PictureRows().empty());
  auto got = qc::GetImage(qc_.get(), 1, Db());
  EXPECT_TRUE(got.ok);
  EXPECT_TRUE(IsEmptyText(got.image));
  // Until one is stored again, on the new first row.
  ASSERT_TRUE(qc::SetImage(qc_.get(), com::VARIANT_FALSE, 1, Picture({3}), Db()).ok);
  EXPECT_EQ(ReadBack(), Bytes{3});
}

TEST_F(PicturesTest, SixteenMebibytePictureRoundTrip) {
  Bytes big(16u << 20);
  // Neighbouring bytes differ (the first are 0, 4, 8, 12), so data shifted by a byte would not
  // compare equal.
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<std::uint8_t>((i * 31 + 7) >> 3);
  ASSERT_TRUE(qc::SetImage(qc_.get(), com::VARIANT_FALSE, 1, Picture(big), Db()).ok);
  EXPECT_TRUE(Stored() == big);
  Bytes back = ReadBack();
  // Checked apart from the contents, so that a failure shows whether data was cut off or altered.
  EXPECT_EQ(back.size(), big.size());
  EXPECT_TRUE(back == big);
}

TEST_F(PicturesTest, PictureRightsAreAskedBeforeTheDatabase) {
  ASSERT_TRUE(qc::SetImage(qc_.get(), com::VARIANT_FALSE, 1, Picture({7}), Db()).ok);
  // The picture is read as hex text so that it fits into a Row and changed bytes show up in the
  // comparison.
  auto items = [&] {
    return Query("SELECT ID, ArtID, SortID, " + HexOf("Picture") + " FROM QC_ArtQcDetail");
  };
  const std::vector<Row> before = items();
  // QC1301 allows reading but not SetImage, and QC1302 alone allows neither, so the maintain right
  // does not stand in for the read right.
  struct Case {
    std::vector<std::string> rights;
    Cell lang;
    std::u16string setErr;  // empty: SetImage is allowed
    std::u16string getErr;  // empty: GetImage is allowed
  } cases[] = {
      {{"QC1301"}, u"S", u"没有维护物品质检文档的权限！", u""},
      {{"QC1301"}, u"T", u"沒有物品質檢文檔的權限！", u""},
      {{}, u"S", u"没有维护物品质检文档的权限！", u"没有读物品质检文档的权限！"},
      {{}, u"T", u"沒有物品質檢文檔的權限！", u"沒有讀物品質檢文檔的權限！"},
      {{"QC1302"}, u"S", u"没有维护物品质检文档的权限！", u"没有读物品质检文档的权限！"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.setErr) + " " + Utf8(c.getErr));
    SetUserRights(c.rights);
    SetUserLang(c.lang);
    for (com::VARIANT_BOOL clear : {com::VARIANT_FALSE, com::VARIANT_TRUE}) {
      // Also for an article without items: the right comes first.
      for (std::int32_t id : {1, 2}) {
        // Article 2 has no items and would otherwise get the "no items" error. Getting the rights
        // text instead shows that the right is checked first, for storing and clearing alike.
        auto r = qc::SetImage(qc_.get(), clear, id, Picture({8}), Db());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.err, c.setErr);
      }
    }
    EXPECT_EQ(items(), before);
    // Article 99 does not exist, which GetImage accepts with empty text when reading is allowed,
    // so the outcome here depends on the right alone.
    auto got = qc::GetImage(qc_.get(), 99, Db(), com::Variant::I4(5));
    EXPECT_EQ(got.hr, com::S_OK);
    EXPECT_EQ(got.ok, c.getErr.empty());
    EXPECT_EQ(got.err, c.getErr);
    if (c.getErr.empty()) {
      EXPECT_TRUE(IsEmptyText(got.image));
    } else {
      EXPECT_EQ(got.image.vt(), com::VT_I4);  // untouched
    }
  }
}

TEST_F(PicturesTest, FaultsNameTheMethod) {
  // A Null number on the picture row cannot name the row to write.
  AddPlannedArticle(*this, 3, u"C03", u"C1");
  // This is the article's only item, so it is the row that SetImage must choose.
  AddItem(*this, 3, std::nullopt);
  const std::string before = Dump();
  for (com::VARIANT_BOOL clear : {com::VARIANT_FALSE, com::VARIANT_TRUE}) {
    auto r = qc::SetImage(qc_.get(), clear, 3, Picture({1}), Db());
    EXPECT_EQ(r.hr, com::S_OK);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(EndsWith(r.err, u"-Orlinde.SetImage")) << Utf8(r.err);
  }
  // Compared before the table is dropped below; neither failed call may leave a partial change
  // behind.
  EXPECT_EQ(Dump(), before);

  Exec("DROP TABLE QC_ArtQcDetail");
  // Counted after the SetImage faults so that the single report expected below is the one from
  // GetImage.
  std::size_t logged = EventLogEntries().size();
  auto got = qc::GetImage(qc_.get(), 1, Db(), com::Variant::I4(5));
  EXPECT_EQ(got.hr, com::S_OK);
  EXPECT_FALSE(got.ok);
  EXPECT_TRUE(EndsWith(got.err, u"-Orlinde.GetImage")) << Utf8(got.err);
  // On a fault the caller's image argument keeps its value, unlike a successful read without a
  // picture, which replaces it with empty text.
  EXPECT_EQ(got.image.vt(), com::VT_I4);
  std::vector<std::string> reports = EventLogMessages(logged);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind("Method: Orlinde.GetImage\r\n", 0), 0u) << reports[0];
}

}  // namespace
}  // namespace orlinde::test
