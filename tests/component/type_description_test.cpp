// What the type description, the version information and the string table say.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component/qc_artqc.h"
#include "platform/com/error.h"
#include "resources/strings.h"
#include "resources/version.h"
#include "tests/support/erp_fixture.h"

namespace orlinde {
namespace {

using test::Utf8;

// Compares the descriptors behind _QC_ArtQc, and the component's version block and string table,
// with literal expected values. The first test goes from the library down to its interface, class
// and alias, and the second walks the method table, using Params to flatten each signature into
// one comparable string. No server object is created. Clients depend on these names, IDs and
// orders, so a mismatch means that the published interface has changed.
TEST(TypeDescriptionTest, LibraryClassAndAlias) {
  const com::TypeLibDesc& lib = *_QC_ArtQc::Lib();
  EXPECT_EQ(Utf8(lib.name), "Orlinde");
  EXPECT_EQ(lib.libid, kLibId);
  EXPECT_EQ(lib.major, 1);
  EXPECT_EQ(lib.minor, 1);
  EXPECT_EQ(lib.lcid, 0x409u);
  EXPECT_EQ(Utf8(lib.helpString), "QC_物品质检文档");
  ASSERT_EQ(lib.imports.size(), 2u);
  EXPECT_EQ(Utf8(lib.imports[0]), "stdole2");
  EXPECT_EQ(Utf8(lib.imports[1]), "ADODB 2.5");

  ASSERT_EQ(lib.interfaces.size(), 1u);
  const com::InterfaceDesc& iface = *lib.interfaces[0];
  // Compares addresses, not contents: the library must list the same descriptor object that Desc
  // returns. The class and the alias are held to that object below.
  EXPECT_EQ(&iface, &_QC_ArtQc::Desc());
  EXPECT_EQ(Utf8(iface.name), "_QC_ArtQc");
  EXPECT_EQ(iface.iid, _QC_ArtQc::iid);
  // Folds the version into one number: 1 * 10 + 1 = 11 stands for version 1.1. The alias gives 10,
  // which is version 1.0.
  EXPECT_EQ(iface.major * 10 + iface.minor, 11);
  EXPECT_EQ(iface.flags, com::TYPEFLAG_FHIDDEN | com::TYPEFLAG_FDUAL |
                             com::TYPEFLAG_FNONEXTENSIBLE | com::TYPEFLAG_FOLEAUTOMATION);

  ASSERT_EQ(lib.classes.size(), 1u);
  const com::CoClassDesc& cls = *lib.classes[0];
  EXPECT_EQ(Utf8(cls.name), "QC_ArtQc");
  EXPECT_EQ(cls.clsid, kClsidQC_ArtQc);
  EXPECT_EQ(cls.major * 10 + cls.minor, 11);
  EXPECT_EQ(cls.defaultInterface, &iface);
  EXPECT_EQ(Utf8(cls.progId), "Orlinde.QC_ArtQc");
  EXPECT_EQ(Utf8(cls.threadingModel), "Apartment");
  ASSERT_EQ(cls.custom.size(), 1u);
  // The class states its transaction requirement through this custom attribute.
  EXPECT_EQ(cls.custom[0].guid, com::kTxRequired);
  EXPECT_EQ(cls.custom[0].value, 0);

  ASSERT_EQ(lib.aliases.size(), 1u);
  const com::AliasDesc& alias = *lib.aliases[0];
  EXPECT_EQ(Utf8(alias.name), "QC_ArtQc___v0");
  EXPECT_EQ(alias.major * 10 + alias.minor, 10);
  // Masked, unlike the exact comparison for the interface, so the alias may carry further flags as
  // long as it is hidden.
  EXPECT_EQ(alias.flags & com::TYPEFLAG_FHIDDEN, com::TYPEFLAG_FHIDDEN);
  EXPECT_EQ(alias.target, &iface);
  // The alias needs an identity of its own, even though it resolves to the same interface.
  for (const com::GUID& other : {kLibId, kIidQC_ArtQc, kClsidQC_ArtQc}) {
    EXPECT_FALSE(alias.guid == other);
  }
}

// name, dispid, "parameter:direction ..." (i in, b in/out), retval type
struct MethodRow {
  const char* name;
  com::DISPID id;
  const char* params;
  com::VARTYPE ret;
};

// Joins the parameters with spaces, as in "vstrDB:i vstrErr:b" for GetAQLRst; a method without
// parameters gives an empty string. The out flag alone decides on b, whatever other flags are set.
// The return value is kept in a separate field and does not appear here.
std::string Params(const com::MethodDesc& m) {
  std::string s;
  for (const com::ParamDesc& p : m.params) {
    if (!s.empty()) s += ' ';
    s += Utf8(p.name) + ':' + ((p.flags & com::PARAMFLAG_FOUT) ? 'b' : 'i');
  }
  return s;
}

TEST(TypeDescriptionTest, MethodsInFunctionTableOrder) {
  // The order of the rows matters, because they are matched to the methods by index. The IDs
  // cannot be worked out from that index: GetQcCate at index 7 ends in 7, but CheckRight at index
  // 8 ends in A.
  const MethodRow rows[] = {
      {"BillList", 0x60030000, "vlngArtID:i vstrDB:i vstrErr:b", com::VT_DISPATCH},
      {"GetAQLRst", 0x60030001, "vstrDB:i vstrErr:b", com::VT_DISPATCH},
      {"QcCateRst", 0x60030002, "vstrDB:i vstrErr:b", com::VT_DISPATCH},
      {"AddNew", 0x60030003, "vlngArtID:i vstrQcCateID:i vrstDetail:i vstrDB:i vstrErr:b",
       com::VT_BOOL},
      {"Edit", 0x60030004, "vlngArtID:i vstrQcCateID:i vrstDetail:i vstrDB:i vstrErr:b",
       com::VT_BOOL},
      {"Delete", 0x60030005, "vlngArtID:i vstrDB:i vstrErr:b", com::VT_BOOL},
      {"GetContent", 0x60030006,
       "vlngArtID:i vstrArtCode:b vstrArtName:b vstrQcCateID:b vstrQcCateName:b vstrDB:i "
       "vstrErr:b",
       com::VT_DISPATCH},
      {"GetQcCate", 0x60030007, "vlngArtID:i vstrQcCateID:b vstrDB:i vstrErr:b", com::VT_BOOL},
      {"CheckRight", 0x6003000A, "vblnRead:b vblnEdit:b vstrDB:i vstrErr:b", com::VT_BOOL},
      {"SetImage", 0x6003000B, "vblnClear:i vlngArtID:i vvarImage:i vstrDB:i vstrErr:b",
       com::VT_BOOL},
      {"GetImage", 0x6003000C, "vlngArtID:i vvarImage:b vstrDB:i vstrErr:b", com::VT_BOOL},
  };
  const auto& methods = _QC_ArtQc::Desc().methods;
  // Must stop the test on a mismatch, since the loop runs over the methods and would read past the
  // end of rows if there were more of them.
  ASSERT_EQ(methods.size(), std::size(rows));
  for (std::size_t i = 0; i < methods.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(Utf8(methods[i].name), rows[i].name);
    EXPECT_EQ(methods[i].dispid, rows[i].id);
    EXPECT_EQ(Params(methods[i]), rows[i].params);
    EXPECT_EQ(methods[i].retval.vt, rows[i].ret);
    EXPECT_EQ(methods[i].retval.flags, com::PARAMFLAG_FOUT | com::PARAMFLAG_FRETVAL);
    // Checks only that a function is set; calling it is left to tests that have an object.
    EXPECT_NE(methods[i].invoke, nullptr);
  }
}

TEST(VersionInfoTest, VersionsAndStrings) {
  const resources::VersionInfo& v = resources::ComponentVersion();
  // The array is copied into a vector so that the four parts are compared, and printed on failure,
  // as one value.
  EXPECT_EQ(std::vector<int>(v.fileVersion, v.fileVersion + 4), (std::vector<int>{1, 0, 0, 2}));
  EXPECT_EQ(std::vector<int>(v.productVersion, v.productVersion + 4),
            (std::vector<int>{1, 0, 0, 2}));
  EXPECT_EQ(v.language, 0x0409);
  EXPECT_EQ(v.codePage, 1200);
  const std::pair<const char16_t*, const char*> expected[] = {
      {u"Comments", "物品质检文档"},          {u"FileVersion", "1.00.0002"},
      {u"ProductVersion", "1.00.0002"},       {u"InternalName", "Orlinde"},
      {u"OriginalFilename", "libOrlinde.so"}, {u"OLESelfRegister", ""},
  };
  for (const auto& [key, value] : expected) {
    EXPECT_EQ(Utf8(resources::VersionText(key)), value) << Utf8(key);
  }
  // A direct search of the entries shows that the key is stored, which a comparison of looked-up
  // text does not show by itself.
  bool selfRegister = false;
  for (const auto& s : v.strings) selfRegister = selfRegister || s.key == u"OLESelfRegister";
  EXPECT_TRUE(selfRegister);
}

TEST(StringTableTest, SixTextsUnderLanguage2052) {
  const std::pair<std::int32_t, const char*> expected[] = {
      {10040, "对象没有运行在事务中，请与管理员联系！"},
      {10090, "没有读物品质检文档的权限！"},
      {10100, "没有维护物品质检文档的权限！"},
      {20040, "對象沒有運行在事務中，請與管理員聯繫！"},
      {20090, "沒有讀物品質檢文檔的權限！"},
      {20100, "沒有物品質檢文檔的權限！"},
  };
  const resources::StringTable& t = resources::ComponentStrings();
  // Keeps an extra entry from going unnoticed, because the loop below loads just the listed IDs.
  ASSERT_EQ(t.entries().size(), std::size(expected));
  for (const auto& [id, text] : expected) {
    EXPECT_EQ(Utf8(t.Load(id)), text) << id;
  }
  for (const auto& e : t.entries()) EXPECT_EQ(e.language, 2052);
}

TEST(StringTableTest, UnknownIdIsAFault) {
  // Covers zero, a neighbour of a real ID, a round number between the two groups, a number past
  // both and a negative one. Load must throw for them instead of returning some text.
  for (std::int32_t id : {0, 10041, 20000, 30040, -10040}) {
    EXPECT_THROW(resources::ComponentStrings().Load(id), com::Error) << id;
  }
}

}  // namespace
}  // namespace orlinde
