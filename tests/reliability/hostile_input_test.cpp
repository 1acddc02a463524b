// Hostile input through the installed component: SQL-looking text, quotes, NULs, unpaired
// surrogates and very long strings in every text argument and item field are stored exactly
// or refused, never executed; database names that try to leave the data directory or to
// inject connection-string keys are refused; a relative library path or a registry file that
// others can write is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/com/activation.h"
#include "platform/registry/registry.h"
#include "testing/qc_calls.h"
#include "tests/support/erp_fixture.h"

namespace orlinde::test {
namespace {

namespace fs = std::filesystem;

// A database name is appended to this prefix unchanged to form the key that holds its Server,
// UserID and PWD values, so a test can register settings under whatever name it likes.
const std::u16string kSettingsRoot = u"SoftWare\\Tobrenvik\\Vantrel\\";

// An aggregate whose last member has a default, so an entry names a stored form only where it
// differs from the text it passes in.
struct Hostile {
  const char* name;
  std::u16string text;
  // What a database holding UTF-8 keeps: an unpaired surrogate as U+FFFD, its neighbours
  // untouched. Empty: the text itself.
  std::u16string stored = {};
  // Empty can stand for "same as text" because no entry expects an empty string to be stored.
  const std::u16string& Stored() const { return stored.empty() ? text : stored; }
};

const std::vector<Hostile>& HostileTexts() {
  // Built on the first call and shared by the tests. The entry with the embedded NUL passes its
  // length, 3, because a string built from the pointer alone would stop at the NUL and hold just
  // "a".
  static const std::vector<Hostile> all = {
      {"statement injection", u"'; DROP TABLE FD_Article; --"},
      {"always true", u"\" OR 1=1 --"},
      {"closing a parameter list", u"1); DELETE FROM QC_ArtQcDetail; --"},
      {"quotes of every kind", u"'\"`[]''\"\"’"},
      {"embedded NUL", std::u16string(u"a\0b", 3)},
      {"unpaired high surrogate", u"x\xD800y", u"x\xFFFDy"},
      {"unpaired low surrogate", u"\xDC00", u"\xFFFD"},
      {"full-width and combining", u"Ｃ１é\x0301"},
      {"very long", std::u16string(100000, u'长')},
  };
  return all;
}

// Article 7 starts with category C1 and no item rows; the tests edit it or aim calls at it.
class HostileInputTest : public ErpFixture {
 protected:
  void SetUp() override {
    Exec(
        "INSERT INTO QC_Cate (ID, Name) VALUES ('C1', 'Castings');"
        "INSERT INTO FD_Article (ID, ArtCode, Name) VALUES (7, 'ART-7', 'Bolt');"
        "INSERT INTO FD_ArtPlan (ID, Type, QcCateID) VALUES (7, 'P', 'C1');");
  }
  // Every table and every row count: proves that no statement was smuggled in.
  std::string Shape() const {
    std::string out;
    // The fixed order makes two results comparable as plain strings. Values changed inside
    // existing rows do not show here, only tables and counts, as in "QC_Cate=1 ".
    for (const Row& r : Query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY 1")) {
      const std::string t = Utf8(*r[0]);
      out += t + "=" + Scalar("SELECT COUNT(*) FROM \"" + t + "\"").value_or("?") + " ";
    }
    return out;
  }
};

TEST_F(HostileInputTest, TextArgumentsAreStoredExactlyNeverExecuted) {
  for (const Hostile& h : HostileTexts()) {
    SCOPED_TRACE(h.name);
    auto qc = CreateQcArtQc();
    // As the category.
    ado::Recordset none = MakeItems({});
    // The empty item list leaves the category as the only hostile value in this call. No length
    // cut applies, so even the 100,000-character text has to come back whole.
    auto edited = qc::Edit(qc.get(), 7, h.text, none, Db());
    ASSERT_EQ(edited.hr, com::S_OK);
    ASSERT_TRUE(edited.ok) << Utf8(edited.err);
    auto cate = qc::GetQcCate(qc.get(), 7, Db());
    EXPECT_TRUE(cate.ok);
    EXPECT_TRUE(cate.cate == h.Stored()) << "the category came back as " << Utf8(cate.cate);

    // In every item field that takes free text, within its length limit.
    auto cut = [&](const std::u16string& s, std::size_t n) { return s.substr(0, n); };
    // The cuts count UTF-16 units. From the first text, the 4-unit field gets "'; D" and the
    // 20-unit field "'; DROP TABLE FD_Art".
    const Row item{cut(h.text, 4), cut(h.text, 20), cut(h.text, 255), u"A", u"", cut(h.text, 255)};
    // Cutting the stored form at the same lengths stays aligned, because U+FFFD takes one UTF-16
    // unit, just like the unpaired surrogate it replaces.
    const Row stored{cut(h.Stored(), 4),  cut(h.Stored(), 20), cut(h.Stored(), 255), u"A", u"",
                     cut(h.Stored(), 255)};
    ado::Recordset items = MakeItems({item});
    // Puts the category back to C1 and leaves one item row, which the next round's Edit with no
    // items has to clear for the row count below to stay at 1.
    edited = qc::Edit(qc.get(), 7, u"C1", items, Db());
    ASSERT_TRUE(edited.ok) << Utf8(edited.err);
    auto content = qc::GetContent(qc.get(), 7, Db());
    ASSERT_TRUE(content.rs) << Utf8(content.err);
    const std::vector<Row> rows = ReadAll(content.rs, ItemFields());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0] == stored) << "an item field came back changed";

    // As the error text a caller passes in: left alone.
    auto listed = qc::BillList(qc.get(), 0, Db(), h.text);
    EXPECT_EQ(listed.hr, com::S_OK);
    EXPECT_TRUE(listed.err == h.text);
  }
  // The edits write usage-log rows, so that count is read from the database and only the table's
  // presence is checked. The single QC_ArtQcDetail row is the last round's item. FD_ArtPlan
  // precedes FD_Article because SQLite compares names by byte, and "P" sorts before "i".
  EXPECT_EQ(Shape(),
            "FD_ArtPlan=1 FD_Article=1 QC_ArtQcDetail=1 QC_Cate=1 QC_Sample=0 "
            "SM_UseLog=" +
                Scalar("SELECT COUNT(*) FROM SM_UseLog").value_or("?") +
                " SM_User=1 SM_UserRight=2 ");
}

TEST_F(HostileInputTest, HostileDatabaseNamesFailCleanly) {
  const std::string before = Shape();
  for (const Hostile& h : HostileTexts()) {
    SCOPED_TRACE(h.name);
    auto qc = CreateQcArtQc();
    const com::Bstr db(h.text);
    ado::Recordset items = MakeItems({{u"1", u"x", u"", u"A", u"", u""}});
    // Three writing methods get the same bad name. Each must report its failure through the result
    // and the error text while the HRESULT stays S_OK.
    const qc::Outcome results[] = {
        qc::AddNew(qc.get(), 7, u"C1", items, db),
        qc::Edit(qc.get(), 7, u"C1", items, db),
        qc::SetImage(qc.get(), com::VARIANT_FALSE, 7,
                     com::Variant::Bytes(std::vector<std::uint8_t>{1, 2}), db),
    };
    for (const auto& r : results) {
      EXPECT_EQ(r.hr, com::S_OK);
      EXPECT_FALSE(r.ok);
      EXPECT_FALSE(r.err.empty());
    }
    // For this reading call, the missing recordset is the sign of failure.
    auto content = qc::GetContent(qc.get(), 7, db);
    EXPECT_EQ(content.hr, com::S_OK);
    EXPECT_FALSE(content.rs);
  }
  // The counts include SM_UseLog, so the refused calls must not have left a log row in the
  // fixture's database either.
  EXPECT_EQ(Shape(), before);
}

TEST_F(HostileInputTest, ADatabaseNameCannotLeaveTheDataDirectoryOrAddKeys) {
  // A second data directory with a database of its own, which no caller may reach.
  const fs::path elsewhere = Dir() / "elsewhere";
  // "sub" has to exist, since "sub/../Other" resolves on Linux only if the directory it steps
  // through is there.
  fs::create_directories(elsewhere / "sub");
  fs::copy_file(DatabasePath(), elsewhere / "QcErp.db");
  // Article 99 is added after the first copy and deleted again after the second, so the fixture's
  // own database no longer holds it when the cases run.
  Exec(
      "INSERT INTO FD_Article (ID, ArtCode, Name) VALUES (99, 'ELSEWHERE', 'x');"
      "INSERT INTO FD_ArtPlan (ID, Type, QcCateID) VALUES (99, 'P', 'C1')");
  fs::copy_file(DatabasePath(), elsewhere / "Other.db");
  Exec("DELETE FROM FD_ArtPlan WHERE ID = 99; DELETE FROM FD_Article WHERE ID = 99");
  const std::string data = (Dir() / "data").string();
  const std::string away = elsewhere.string();

  struct Case {
    const char* name;
    std::string db;      // the name a caller passes
    std::string server;  // the settings registered under that name
  };
  // Where the server is the proper data directory, the name itself tries to lead away; where it is
  // already the other directory, the name tries to pick a database there. "Nothing" has no file in
  // either, so only the injected catalog key could open one.
  const Case cases[] = {
      {"a parent step", "../elsewhere/Other", data},
      {"an absolute path", away + "/Other", data},
      {"a step down and up", "sub/../Other", away},
      {"a Data Source key", "QcErp;Data Source=" + away, data},
      {"a quoted Data Source key", "QcErp\";Data Source=" + away + ";x=\"", data},
      {"a second catalog", "Nothing;Initial Catalog=Other", away},
      {"a provider key", "Other;Provider=SQLite", away},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string name = Utf16(c.db);
    // With settings registered under the exact name, the refusal cannot be put down to a name that
    // has none.
    ASSERT_EQ(
        reg::SetString(reg::HKEY_LOCAL_MACHINE, kSettingsRoot + name, u"Server", Utf16(c.server)),
        reg::ERROR_SUCCESS);
    reg::SetString(reg::HKEY_LOCAL_MACHINE, kSettingsRoot + name, u"UserID", u"qc_app");
    reg::SetString(reg::HKEY_LOCAL_MACHINE, kSettingsRoot + name, u"PWD", u"pw");
    auto qc = CreateQcArtQc();
    auto listed = qc::BillList(qc.get(), 99, com::Bstr(name));
    EXPECT_EQ(listed.hr, com::S_OK);
    EXPECT_FALSE(listed.rs) << "the call reached a database through \"" << c.db << "\"";
    EXPECT_FALSE(listed.err.empty());
  }
}

TEST_F(HostileInputTest, ARelativeLibraryPathIsNeverLoaded) {
  com::CLSID clsid;
  ASSERT_EQ(com::CLSIDFromProgID(u"Orlinde.QC_ArtQc", &clsid), com::S_OK);
  const std::u16string key = u"CLSID\\" + com::FormatGuidW(clsid) + u"\\InprocServer32";
  std::u16string absolute;
  // The unnamed value of this key holds the library path; it is kept so that it can be put back
  // after the loop.
  ASSERT_EQ(reg::GetString(reg::HKEY_CLASSES_ROOT, key, u"", &absolute), reg::ERROR_SUCCESS);
  const fs::path lib = Utf8(absolute);
  // Run from the library's own directory, so that a search would find it.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is restored after the loop. From
  // here all three spellings lead to the real file, which rules out a missing file as the reason
  // for CO_E_DLLNOTFOUND.
  fs::current_path(lib.parent_path());
  for (const std::string& relative :
       {lib.filename().string(), "./" + lib.filename().string(),
        "../" + lib.parent_path().filename().string() + "/" + lib.filename().string()}) {
    SCOPED_TRACE(relative);
    ASSERT_EQ(reg::SetString(reg::HKEY_CLASSES_ROOT, key, u"", Utf16(relative)),
              reg::ERROR_SUCCESS);
    com::ComPtr<_QC_ArtQc> qc;
    EXPECT_EQ(com::CoCreateInstance(clsid, nullptr, com::CLSCTX_INPROC_SERVER, _QC_ArtQc::iid,
                                    reinterpret_cast<void**>(qc.out())),
              com::CO_E_DLLNOTFOUND);
    EXPECT_FALSE(qc);
  }
  fs::current_path(cwd);
  ASSERT_EQ(reg::SetString(reg::HKEY_CLASSES_ROOT, key, u"", absolute), reg::ERROR_SUCCESS);
  // Creation works again with the absolute path, so the relative spelling alone caused the
  // failures.
  EXPECT_TRUE(CreateQcArtQc());
}

TEST_F(HostileInputTest, ARegistryFileOthersCanWriteIsRefused) {
  for (const fs::perms extra : {fs::perms::group_write, fs::perms::others_write}) {
    // Each permission bit is added alone and removed at the end of its round, so either one must
    // be enough for refusal, even for reads.
    fs::permissions(RegistryFile(), extra, fs::perm_options::add);
    com::CLSID clsid;
    EXPECT_NE(com::CLSIDFromProgID(u"Orlinde.QC_ArtQc", &clsid), com::S_OK);
    std::u16string server;
    EXPECT_EQ(reg::GetString(reg::HKEY_LOCAL_MACHINE, kSettingsRoot + u"QcErp", u"Server", &server),
              reg::ERROR_ACCESS_DENIED);
    fs::permissions(RegistryFile(), extra, fs::perm_options::remove);
  }
  // The same process must recover once the mode is restored: an earlier refusal may not stick.
  auto qc = CreateQcArtQc();
  ASSERT_TRUE(qc);
  auto listed = qc::BillList(qc.get(), 0, Db());
  EXPECT_TRUE(listed.rs) << Utf8(listed.err);
}

}  // namespace
}  // namespace orlinde::test
