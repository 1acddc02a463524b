// Istrimon.QC_Cate on its own: the category list, its failure convention, its description.
#include "interfaces/qc_cate.h"

#include <gtest/gtest.h>

#include "platform/com/activation.h"
#include "platform/com/by_ref.h"
#include "platform/com/dispatch.h"
#include "platform/complus/complus.h"
#include "tests/qcdoc/seed.h"
#include "tests/support/erp_fixture.h"

namespace orlinde::test {
namespace {

class QcCateTest : public ErpFixture {
 protected:
  // The outcome of one call: on success a recordset with the error text untouched, on failure no
  // recordset and a reason.
  struct List {
    com::HRESULT hr;
    ado::Recordset rs;
    std::u16string err;
  };
  List GetCateList(const com::Bstr& db, std::u16string_view errIn = u"") {
    // The text is passed in and out, so errIn lets a test see whether the method left it alone or
    // wrote to it.
    com::Bstr err(errIn);
    com::ComPtr<com::IDispatch> obj;
    com::HRESULT hr = cate_->GetCateList(db.get(), err.inout(), &obj);
    return {hr, ado::Recordset(obj.As<ado::_Recordset>()), err.str()};
  }
  com::ComPtr<istrimon::_QC_Cate> cate_ =
      com::CreateInstance<istrimon::_QC_Cate>(istrimon::kProgId);
};

TEST_F(QcCateTest, ListsCategoriesByIdDisconnected) {
  AddCate(*this, u"9", u"Nine");
  AddCate(*this, u"10", u"Ten");
  // Covers an apostrophe in the ID and a Null name, which must come back as Null and not as empty
  // text.
  AddCate(*this, u"B'2", std::nullopt);
  auto r = GetCateList(Db(), u"as passed");
  ASSERT_EQ(r.hr, com::S_OK);
  ASSERT_TRUE(r.rs);
  EXPECT_EQ(r.err, u"as passed");
  ASSERT_EQ(r.rs.FieldCount(), 2);
  EXPECT_EQ(r.rs.Fields(0).Name(), u"ID");
  EXPECT_EQ(r.rs.Fields(1).Name(), u"Name");
  com::Variant active;
  ASSERT_EQ(r.rs.get()->get_ActiveConnection(active.out()), com::S_OK);
  EXPECT_TRUE(active.IsEmpty() || (active.vt() == com::VT_DISPATCH && !active.raw().pdispVal));
  // The order is by text, not by number: "10" comes before "9", and both come before "B'2".
  EXPECT_EQ(ReadAll(r.rs, {u"ID", u"Name"}),
            (std::vector<Row>{{u"10", u"Ten"}, {u"9", u"Nine"}, {u"B'2", std::nullopt}}));
}

TEST_F(QcCateTest, FailureIsNoObjectAndAReason) {
  struct Case {
    std::string what;
    std::u16string db;
    bool dropTable;
  } cases[] = {
      {"unknown database", u"NoSuchDb", false},
      {"no category table", DbName(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This case must stay last, because the table is not restored for later passes.
    if (c.dropTable) Exec("DROP TABLE QC_Cate");
    auto r = GetCateList(com::Bstr(c.db), u"overwritten");
    // Failures are reported with S_OK, so a caller that looks only at the HRESULT would miss them.
    EXPECT_EQ(r.hr, com::S_OK);
    EXPECT_FALSE(r.rs);
    EXPECT_TRUE(EndsWith(r.err, u"-Istrimon.GetCateList")) << Utf8(r.err);
    EXPECT_EQ(Utf8(r.err).find("qc-secret"), std::string::npos);
  }
}

TEST_F(QcCateTest, DescribesItselfAsSupportingTransactions) {
  auto entry = complus::FindConfiguredClass(istrimon::kClsidQC_Cate);
  // The entry is dereferenced below, so the test must stop here if the class is not configured.
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->transaction, complus::TxAttribute::Supported);
  EXPECT_EQ(entry->progId, istrimon::kProgId);

  EXPECT_EQ(cate_->Reserved(), com::E_NOTIMPL);

  // Late-bound, GetCateList answers by name with the second dispatch ID.
  com::ComPtr<com::IDispatch> disp = cate_.As<com::IDispatch>();
  ASSERT_TRUE(disp);
  // Written in lower case on purpose, as late-bound names are matched without regard to case. It
  // is a local string because GetIDsOfNames takes a pointer to non-const characters.
  std::u16string name = u"getcatelist";
  char16_t* names[] = {name.data()};
  com::DISPID id = 0;
  ASSERT_EQ(disp->GetIDsOfNames(com::GUID_NULL, names, 1, 0, &id), com::S_OK);
  EXPECT_EQ(id, 0x60030001);
  AddCate(*this, u"C1", u"Castings");
  com::Bstr db = Db(), err;
  // The arguments stand in declaration order, database first. The first borrows the text of `db`,
  // and the second is a reference because the method may write its error text there.
  com::VARIANT args[2];
  args[0].vt = com::VT_BSTR;
  args[0].bstrVal = db.get();
  args[1] = com::ByRef(err);
  com::Variant result = com::CallByName(disp.get(), u"GetCateList", args);
  // The list is an output argument when called through the interface, but late-bound it arrives as
  // the return value.
  ASSERT_EQ(result.vt(), com::VT_DISPATCH);
  ado::Recordset rs(com::ComPtr<com::IDispatch>(result.raw().pdispVal).As<ado::_Recordset>());
  ASSERT_TRUE(rs);
  EXPECT_EQ(ReadAll(rs, {u"ID"}), std::vector<Row>{{u"C1"}});
}

}  // namespace
}  // namespace orlinde::test
