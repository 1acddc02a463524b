// A QC document's whole life through the late-bound interface, as a scripting client sees
// it: Orlinde.QC_ArtQc created by ProgID, every method called by name through IDispatch.
#include <gtest/gtest.h>

#include <array>

#include "platform/com/activation.h"
#include "platform/com/by_ref.h"
#include "platform/com/dispatch.h"
#include "tests/support/erp_fixture.h"

namespace orlinde::test {
namespace {

// Takes one article through its document's life using calls by name alone: lookups, create, list,
// read, picture, edit and a delete without effect. Small helpers wrap values as VARIANT arguments,
// Call passes them to IDispatch, and AsRecordset turns a returned object into something ReadAll
// can read. The steps form one sequence on shared rows, so each builds on what the earlier ones
// stored, and the usage log is compared at the end.
com::VARIANT I4(std::int32_t n) {
  com::VARIANT v;
  v.vt = com::VT_I4;
  v.lVal = n;
  return v;
}
// Lends the string without copying it: the VARIANT holds the pointer owned by b, which must
// outlive the call and remains the one to free it.
com::VARIANT Str(const com::Bstr& b) {
  com::VARIANT v;
  v.vt = com::VT_BSTR;
  v.bstrVal = b.get();
  return v;
}
com::VARIANT Bool(com::VARIANT_BOOL b) {
  com::VARIANT v;
  v.vt = com::VT_BOOL;
  v.boolVal = b;
  return v;
}
// Lends the object in the same way, without adding a reference.
com::VARIANT Obj(com::IDispatch* p) {
  com::VARIANT v;
  v.vt = com::VT_DISPATCH;
  v.pdispVal = p;
  return v;
}

// Gives an empty recordset for a null object or a result of another type. The callers assert on
// that first and print the error text, so a failed call is reported before its rows are read.
ado::Recordset AsRecordset(const com::Variant& v) {
  if (v.vt() != com::VT_DISPATCH || !v.raw().pdispVal) return {};
  return ado::Recordset(com::ComPtr<com::IDispatch>(v.raw().pdispVal).As<ado::_Recordset>());
}

class DocumentLifeTest : public ErpFixture {
 protected:
  void SetUp() override {
    // The article starts with a NULL category and no items, which means no document yet. The value
    // 1.0 is entered twice so that the AQL lookup has a duplicate to fold.
    Exec(
        "INSERT INTO QC_Cate (ID, Name) VALUES ('C1', 'Castings'), ('C2', 'Fasteners');"
        "INSERT INTO FD_Article (ID, ArtCode, Name) VALUES (7, 'BOLT-8', 'Bolt M8');"
        "INSERT INTO FD_ArtPlan (ID, Type, QcCateID) VALUES (7, 'P', NULL);"
        "INSERT INTO QC_Sample (AQL) VALUES ('1.0'), ('0.65'), ('1.0');");
    // Keeps just the IDispatch pointer, so the test cannot slip into early-bound calls.
    disp_ = CreateQcArtQc().As<com::IDispatch>();
    ASSERT_TRUE(disp_);
  }
  com::Variant Call(std::u16string_view method, std::vector<com::VARIANT> args) {
    return com::CallByName(disp_.get(), method, args);
  }
  com::ComPtr<com::IDispatch> disp_;
  // Held as a member so that the pointer Str lends from it stays valid for the whole test.
  com::Bstr db_ = Db();
};

TEST_F(DocumentLifeTest, CreateListReadPictureEditAndReadAgain) {
  com::Bstr err;

  // The lookups a client fills its form with.
  ado::Recordset cates = AsRecordset(Call(u"QcCateRst", {Str(db_), com::ByRef(err)}));
  ASSERT_TRUE(cates) << err.utf8();
  EXPECT_EQ(ReadAll(cates, {u"ID"}), (std::vector<Row>{{u"C1"}, {u"C2"}}));
  ado::Recordset aql = AsRecordset(Call(u"GetAQLRst", {Str(db_), com::ByRef(err)}));
  ASSERT_TRUE(aql) << err.utf8();
  // Three rows went in as 1.0, 0.65, 1.0; two come out, without the duplicate and in ascending
  // order.
  EXPECT_EQ(ReadAll(aql, {u"AQL"}), (std::vector<Row>{{u"0.65"}, {u"1.0"}}));
  // Both start as false, so a true below must have been written by the call.
  com::VARIANT_BOOL canRead = 0, canEdit = 0;
  com::Variant ok =
      Call(u"CheckRight", {com::ByRef(canRead), com::ByRef(canEdit), Str(db_), com::ByRef(err)});
  EXPECT_EQ(ok.raw().boolVal, com::VARIANT_TRUE);
  EXPECT_EQ(canRead, com::VARIANT_TRUE);
  EXPECT_EQ(canEdit, com::VARIANT_TRUE);

  // Create the document.
  ado::Recordset items = MakeItems({{u"2", u"Thread", u"6g gauge", u"A", u"A", u""},
                                    {u"1", u"Head", u"No burrs", u"B", u"", u"visual"}});
  com::Bstr cate(u"C1");
  ok = Call(u"AddNew", {I4(7), Str(cate), Obj(items.get()), Str(db_), com::ByRef(err)});
  ASSERT_EQ(ok.raw().boolVal, com::VARIANT_TRUE) << err.utf8();

  // It is listed, and reads back.
  ado::Recordset list = AsRecordset(Call(u"BillList", {I4(0), Str(db_), com::ByRef(err)}));
  ASSERT_TRUE(list) << err.utf8();
  EXPECT_EQ(ReadAll(list, {u"ID", u"ArtCode", u"QcCateName"}),
            (std::vector<Row>{{u"7", u"BOLT-8", u"Castings"}}));
  com::Bstr code, name, cateId, cateName;
  ado::Recordset content = AsRecordset(
      Call(u"GetContent", {I4(7), com::ByRef(code), com::ByRef(name), com::ByRef(cateId),
                           com::ByRef(cateName), Str(db_), com::ByRef(err)}));
  ASSERT_TRUE(content) << err.utf8();
  EXPECT_EQ(code.str(), u"BOLT-8");
  EXPECT_EQ(name.str(), u"Bolt M8");
  EXPECT_EQ(cateId.str(), u"C1");
  EXPECT_EQ(cateName.str(), u"Castings");
  // The items were passed with number 2 first; they come back ordered by SortID.
  EXPECT_EQ(ReadAll(content, {u"SortID", u"SortName"}),
            (std::vector<Row>{{u"1", u"Head"}, {u"2", u"Thread"}}));
  com::Bstr got;
  ok = Call(u"GetQcCate", {I4(7), com::ByRef(got), Str(db_), com::ByRef(err)});
  EXPECT_EQ(ok.raw().boolVal, com::VARIANT_TRUE);
  EXPECT_EQ(got.str(), u"C1");

  // A picture goes in and comes out whole.
  std::vector<std::uint8_t> photo{0xFF, 0xD8, 0xFF, 0xE0, 0, 1, 2, 3};
  com::Variant image = com::Variant::Bytes(photo);
  ok = Call(u"SetImage", {Bool(com::VARIANT_FALSE), I4(7), image.raw(), Str(db_), com::ByRef(err)});
  ASSERT_EQ(ok.raw().boolVal, com::VARIANT_TRUE) << err.utf8();
  com::Variant back;
  ok = Call(u"GetImage", {I4(7), com::ByRef(back), Str(db_), com::ByRef(err)});
  ASSERT_EQ(ok.raw().boolVal, com::VARIANT_TRUE) << err.utf8();
  ASSERT_TRUE(back.IsByteArray());
  EXPECT_EQ(back.ToBytes(), photo);

  // Editing replaces the items and the category, and drops the picture.
  items = MakeItems({{u"1", u"Length", u"40 mm", u"C", u"B", u""}});
  com::Bstr cate2(u"C2");
  ok = Call(u"Edit", {I4(7), Str(cate2), Obj(items.get()), Str(db_), com::ByRef(err)});
  ASSERT_EQ(ok.raw().boolVal, com::VARIANT_TRUE) << err.utf8();
  ok = Call(u"GetImage", {I4(7), com::ByRef(back), Str(db_), com::ByRef(err)});
  // A missing picture is not a failure: the call still returns true. The variable held the byte
  // array from the earlier read, so the string type below shows that it was overwritten.
  EXPECT_EQ(ok.raw().boolVal, com::VARIANT_TRUE);
  EXPECT_EQ(back.vt(), com::VT_BSTR);
  EXPECT_TRUE(back.ToText().empty());
  content = AsRecordset(
      Call(u"GetContent", {I4(7), com::ByRef(code), com::ByRef(name), com::ByRef(cateId),
                           com::ByRef(cateName), Str(db_), com::ByRef(err)}));
  ASSERT_TRUE(content) << err.utf8();
  EXPECT_EQ(cateName.str(), u"Fasteners");
  EXPECT_EQ(ReadAll(content, {u"SortName"}), std::vector<Row>{{u"Length"}});

  // Delete is part of the interface and does nothing.
  ok = Call(u"Delete", {I4(7), Str(db_), com::ByRef(err)});
  EXPECT_EQ(ok.raw().boolVal, com::VARIANT_FALSE);
  // The one row is the item Edit stored, still there after Delete.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM QC_ArtQcDetail WHERE ArtID = 7"), "1");

  // Two writes, two usage-log rows.
  EXPECT_EQ(Query("SELECT LogDesc FROM SM_UseLog ORDER BY ID"),
            (std::vector<Row>{{u"新增物品质检文档BOLT-8！"}, {u"修改物品质检文档BOLT-8！"}}));
  // The same string went by reference through the whole sequence, so a message left behind by the
  // final call would show here.
  EXPECT_EQ(err.str(), u"");
}

}  // namespace
}  // namespace orlinde::test
