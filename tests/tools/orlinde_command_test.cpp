// The orlinde command end to end: the built binary on a private setup, against the built
// servers and a real embedded database.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/utf.h"
#include "platform/complus/complus.h"
#include "platform/registry/registry.h"
#include "tests/tools/command_runner.h"
#include "tools/orlinde/text.h"

namespace orlinde::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The class that Call puts in front of the method name; tests that need another class use CallJson
// directly.
constexpr const char* kQc = "Orlinde.QC_ArtQc";

// Gives each test its own directory, registry and freshly initialised ERP database with sample
// data, so tests may delete rows or unregister servers without affecting one another. When Init
// fails its assertion in SetUp, GoogleTest skips the test body.
class OrlindeCommand : public ::testing::Test {
 protected:
  void SetUp() override { setup_.Init(); }
  fs::path Db(const std::string& name = "ERP") const { return setup_.DataDir() / (name + ".db"); }
  // Call({"GetAQLRst", "vstrDB=ERP"}) runs `orlinde call --json Orlinde.QC_ArtQc GetAQLRst
  // vstrDB=ERP`. The status is that of the process: a method that answers False or fills vstrErr
  // still exits with 0.
  json Call(const std::vector<std::string>& args, int status = 0) const {
    std::vector<std::string> full{kQc};
    full.insert(full.end(), args.begin(), args.end());
    return setup_.CallJson(full, status);
  }
  // Works for text columns only: get<std::string> throws on a number or a null, so numeric columns
  // such as ID are compared as JSON instead.
  static std::vector<std::string> Column(const json& recordset, std::size_t index) {
    std::vector<std::string> values;
    for (const auto& row : recordset["rows"]) values.push_back(row[index].get<std::string>());
    return values;
  }

  // A registry value as a caller's process would read it from `registry`.
  std::optional<std::u16string> Setting(std::u16string_view key, std::u16string_view name,
                                        const fs::path& registry = {}) const {
    ::setenv("ORLINDE_REGISTRY", (registry.empty() ? setup_.Registry() : registry).c_str(), 1);
    // The registry is read inside the test process, which lacks the variables that Launch gives
    // its children. ORLINDE_REGISTRY is therefore set just for this call and removed afterwards.
    std::u16string value;
    bool found = reg::GetString(reg::HKEY_LOCAL_MACHINE, key, name, &value) == reg::ERROR_SUCCESS;
    ::unsetenv("ORLINDE_REGISTRY");
    // A failed read gives nullopt, which keeps a missing value apart from one that is there but
    // empty.
    return found ? std::optional(value) : std::nullopt;
  }
  void SetSetting(std::u16string_view key, std::u16string_view name, std::u16string_view value) {
    ::setenv("ORLINDE_REGISTRY", setup_.Registry().c_str(), 1);
    ASSERT_EQ(reg::SetString(reg::HKEY_LOCAL_MACHINE, key, name, value), reg::ERROR_SUCCESS);
    ::unsetenv("ORLINDE_REGISTRY");
  }
  // The files of a data directory, by name.
  static std::vector<std::string> Files(const fs::path& dir) {
    // With an error code instead of exceptions, a directory that does not exist simply gives no
    // names.
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    // Directory order is unspecified; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }

  CommandSetup setup_;
};

constexpr char16_t kErpKey[] = u"SoftWare\\Tobrenvik\\Vantrel\\ERP";

// Two rows for AddNew. The first has a JSON null as Memo. The second has an empty Importance and a
// Memo with an apostrophe, a semicolon and SQL words, which must arrive in the table as plain
// text.
std::string ItemsJson() {
  return R"({"fields": ["SortID", "SortName", "Standard", "QcABC", "Importance", "Memo"],
             "rows": [["1", "外观", "无划痕", "A", "A", null],
                      ["2", "尺寸", "±0.1 mm", "B", "", "O'Brien; DROP TABLE QC_Cate"]]})";
}

TEST_F(OrlindeCommand, InitCreatesTheDatabaseTheSettingsAndTheServers) {
  // The user who ran init holds both rights in language S.
  std::string user = com::Utf16ToUtf8(complus::ProcessAccountName());
  EXPECT_EQ(QuerySql(Db(), "SELECT UserName, Lang FROM SM_User"),
            (std::vector<std::vector<std::string>>{{user, "S"}}));
  EXPECT_EQ(QuerySql(Db(), "SELECT RightCode FROM SM_UserRight ORDER BY RightCode"),
            (std::vector<std::vector<std::string>>{{"QC1301"}, {"QC1302"}}));
  // SQLite records WAL mode in the database file, so this new connection sees what init chose.
  EXPECT_EQ(QuerySql(Db(), "PRAGMA journal_mode"),
            (std::vector<std::vector<std::string>>{{"wal"}}));

  // The settings: the data directory, an empty login and password, the provider mapping.
  ::setenv("ORLINDE_REGISTRY", setup_.Registry().c_str(), 1);
  const std::u16string key = u"SoftWare\\Tobrenvik\\Vantrel\\ERP";
  std::u16string server, login, password, provider;
  ASSERT_EQ(reg::GetString(reg::HKEY_LOCAL_MACHINE, key, u"Server", &server), 0);
  EXPECT_EQ(com::Utf16ToUtf8(server), setup_.DataDir().string());
  ASSERT_EQ(reg::GetString(reg::HKEY_LOCAL_MACHINE, key, u"UserID", &login), 0);
  ASSERT_EQ(reg::GetString(reg::HKEY_LOCAL_MACHINE, key, u"PWD", &password), 0);
  // The two ASSERT lines before this have shown that the values exist, so an empty string here
  // means a stored empty text and not a missing value.
  EXPECT_EQ(login, u"");
  EXPECT_EQ(password, u"");
  ASSERT_EQ(reg::GetString(reg::HKEY_LOCAL_MACHINE, u"Software\\Orlinde\\Providers", u"SQLOLEDB.1",
                           &provider),
            0);
  EXPECT_EQ(provider, u"sqlite");
  ::unsetenv("ORLINDE_REGISTRY");

  // A second init refuses to replace the database; --force does, and finds the servers set up.
  // The database's own choices: its name as given, and its backend.
  EXPECT_EQ(Setting(kErpKey, u"Initial Catalog"), u"ERP");
  EXPECT_EQ(Setting(kErpKey, u"Backend"), u"sqlite");

  auto again = setup_.Orlinde({"init", "--data-dir", setup_.DataDir().string(), "ERP"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("exists; use --existing to keep it, or --force"), std::string::npos)
      << again.err;
  // A marker row: if --force kept the old file, ID 99 would still be found below. The sample
  // categories must be gone as well, because the forced init is run without --sample.
  ExecSql(Db(), "INSERT INTO QC_Cate (ID, Name) VALUES ('99', 'x')");
  auto forced = setup_.Orlinde({"init", "--data-dir", setup_.DataDir().string(), "--force", "ERP"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  // SetUp registered and installed the servers, and replacing the database does not undo that, so
  // init only reports them.
  EXPECT_NE(forced.out.find("registered already"), std::string::npos) << forced.out;
  EXPECT_NE(forced.out.find("installed already"), std::string::npos) << forced.out;
  EXPECT_TRUE(QuerySql(Db(), "SELECT ID FROM QC_Cate").empty());  // new, without --sample
}

TEST_F(OrlindeCommand, InitRefusesUnsafeDatabaseNamesAndSaysWhy) {
  // Each reason is a piece of the error text that tells this refusal from the others. Status 2
  // marks them as usage errors, unlike the status 1 for a database that exists.
  struct Case {
    const char* name;
    const char* reason;
  } cases[] = {
      {"../ERP", "\"..\""}, {"a/b", "'/'"}, {"a\\b", "'/' or '\\'"},
      {"..", "\"..\""},     {"", "empty"},  {"a\tb", "control characters"},
  };
  for (const auto& c : cases) {
    auto r = setup_.Orlinde({"init", "--data-dir", setup_.DataDir().string(), c.name});
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.name << ": " << r.err;
  }
  // Where "../ERP" would have landed: one level above the data directory. The ERP.db made by SetUp
  // lies inside that directory and does not disturb the check.
  EXPECT_FALSE(fs::exists(setup_.Dir() / "ERP.db"));
}

// Each refusal comes before anything is changed: no database file, the registry as it was.
TEST_F(OrlindeCommand, ARefusedInitLeavesNoDatabaseAndNoSettings) {
  // Gives OTHER a Server that differs from the directory init is asked to use, for the first case.
  // It must come before the registry is copied into registryBefore.
  SetSetting(u"SoftWare\\Tobrenvik\\Vantrel\\OTHER", u"Server", u"/srv/elsewhere");
  // Nothing creates this directory beforehand, so its mere existence after a case shows that init
  // went too far.
  const fs::path data = setup_.Dir() / "fresh";
  const std::string dataDir = data.string();
  const fs::path plainFile = setup_.WriteFile("plain-file", "x");
  const fs::path badRegistry = setup_.WriteFile("bad.reg", "this is no registry file\n");
  const fs::path noRegistryDir = setup_.Dir() / "no-such-dir" / "registry.reg";
  // 250 letters still fit in one file name, but with the temporary directory in front the whole
  // path exceeds 254 bytes.
  const std::string longDir = (setup_.Dir() / std::string(250, 'd')).string();
  // `data` is the path that must not exist afterwards. Status 2 stands for arguments that are
  // wrong in themselves, such as an overlong name or --existing with --sample; status 1 for those
  // that clash with what is on the machine, such as a registry key or a plain file in the way.
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string reason;
    fs::path data;
  } cases[] = {
      {"another Server",
       {"init", "--data-dir", dataDir, "OTHER"},
       1,
       "already sends OTHER to Server=/srv/elsewhere",
       data},
      {"a key spelled otherwise",
       {"init", "--data-dir", dataDir, "erp"},
       1,
       "already has the settings key ERP",
       data},
      {"a data directory the component cannot read",
       {"init", "--data-dir", longDir, "NEW"},
       2,
       "the component reads at most 254 bytes",
       longDir},
      {"a name too long for a file",
       {"init", "--data-dir", dataDir, std::string(250, 'n')},
       2,
       "too long for a file name",
       data},
      {"an unwritable registry directory",
       {"--registry", noRegistryDir.string(), "init", "--data-dir", dataDir, "NEW"},
       1,
       "the registry's directory does not exist",
       data},
      {"a malformed registry file",
       {"init", "--data-dir", dataDir, "--registry", badRegistry.string(), "NEW"},
       1,
       badRegistry.string(),
       data},
      {"a data directory below a file",
       {"init", "--data-dir", (plainFile / "data").string(), "NEW"},
       1,
       "is not a directory",
       plainFile / "data"},
      {"--existing without a database",
       {"init", "--existing", "--data-dir", dataDir, "NEW"},
       1,
       "does not exist; leave out --existing",
       data},
      {"--existing with --sample",
       {"init", "--existing", "--sample", "--data-dir", dataDir, "NEW"},
       2,
       "adds no --sample data",
       data},
  };
  // Compared byte by byte after each case, so even a rewrite that keeps the same settings in
  // another form would be noticed.
  const std::string registryBefore = setup_.ReadFile(setup_.Registry());
  for (const auto& c : cases) {
    auto r = setup_.Orlinde(c.args);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.out << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.label << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.label;
    EXPECT_FALSE(fs::exists(c.data)) << c.label;
    EXPECT_EQ(setup_.ReadFile(setup_.Registry()), registryBefore) << c.label;
  }
  EXPECT_EQ(setup_.ReadFile(badRegistry), "this is no registry file\n");
  // Init must not create the missing directory for the registry file either.
  EXPECT_FALSE(fs::exists(noRegistryDir.parent_path()));
  // The refused runs share the machine with the ERP database from SetUp. Its directory may hold
  // ERP.db and SQLite's companions such as ERP.db-wal, but no database of another name and no
  // half-built .init- file.
  for (const std::string& name : Files(setup_.DataDir())) {
    EXPECT_TRUE(name.starts_with("ERP.db") && name.find(".init-") == std::string::npos) << name;
  }
}

TEST_F(OrlindeCommand, InitRemovesWhatKilledInitsLeftButNotALiveOnesFiles) {
  // Forking a child that ends at once, and waiting for it, gives a process ID that was real and is
  // now unused. _exit keeps the child from running the test program's own exit handlers.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // a process that no longer exists
  const std::string dead = "ERP.db.init-" + std::to_string(child);
  // The test process itself serves as the init that is still alive, since it runs during the whole
  // command below.
  const std::string live = "ERP.db.init-" + std::to_string(::getpid());
  // The unfinished database and the three companion files SQLite may put beside it. All four carry
  // the dead process's ID.
  const std::vector<std::string> stale = {dead, dead + "-wal", dead + "-journal", dead + "-shm"};
  // Names that come close but must survive: files of a living process, an ending that is not a
  // number, an unknown suffix after a dead ID, and a dead ID under another database's name.
  const std::vector<std::string> kept = {live, live + "-wal", "ERP.db.init-x", dead + "-other",
                                         "OTHER.db.init-" + std::to_string(child)};
  for (const auto& name : stale) setup_.WriteFile("data/" + name, "half");
  for (const auto& name : kept) setup_.WriteFile("data/" + name, "half");

  // ERP.db exists from SetUp, so init needs --force to get as far as building a new file.
  auto r = setup_.Orlinde({"init", "--force", "--data-dir", setup_.DataDir().string(), "ERP"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(setup_.DataDir() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(setup_.DataDir() / name)) << name;
  EXPECT_FALSE(QuerySql(Db(), "PRAGMA integrity_check").empty());
}

TEST_F(OrlindeCommand, InitExistingWritesOnlyTheSettings) {
  // A marker row that would vanish if init built the database anew.
  ExecSql(Db(), "INSERT INTO QC_Cate (ID, Name) VALUES ('77', 'kept')");
  // A second registry file without settings: what is found in it later can only come from this
  // run, not from SetUp.
  const fs::path other = setup_.Dir() / "other.reg";
  auto r = setup_.Orlinde({"init", "--existing", "--no-servers", "--registry", other.string(),
                           "--data-dir", setup_.DataDir().string(), "ERP"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(existing, unchanged)"), std::string::npos) << r.out;
  // Init prints no user line here, and SM_User still holds just the one user from SetUp.
  EXPECT_EQ(r.out.find("user  "), std::string::npos) << r.out;
  EXPECT_EQ(QuerySql(Db(), "SELECT Name FROM QC_Cate WHERE ID = '77'"),
            (std::vector<std::vector<std::string>>{{"kept"}}));
  EXPECT_EQ(QuerySql(Db(), "SELECT count(*) FROM SM_User"),
            (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_EQ(Setting(kErpKey, u"Server", other), com::Utf8ToUtf16(setup_.DataDir().string()));
  EXPECT_EQ(Setting(kErpKey, u"Backend", other), u"sqlite");

  // A file without the component's tables is not taken for its database.
  setup_.WriteFile("data/EMPTY.db", "");  // an empty file is an empty database
  auto empty = setup_.Orlinde(
      {"init", "--existing", "--no-servers", "--data-dir", setup_.DataDir().string(), "EMPTY"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("lacks the tables"), std::string::npos) << empty.err;
  // The refusal has to come before the settings are written, or callers would be sent to a
  // database without tables.
  EXPECT_EQ(Setting(u"SoftWare\\Tobrenvik\\Vantrel\\EMPTY", u"Server"), std::nullopt);
}

TEST_F(OrlindeCommand, EachDatabaseKeepsItsNameAndBackend) {
  // Callers find the key whatever their spelling; the file is the one init named.
  json lower = Call({"GetAQLRst", "vstrDB=erp"});
  // The registry finds the key under "erp", but on a case-sensitive file system erp.db does not
  // exist. The call succeeds only because the file name comes from the stored Initial Catalog,
  // ERP.
  EXPECT_EQ(lower["out"]["vstrErr"], "");
  EXPECT_EQ(lower["return"]["record_count"], 6) << lower;

  // The machine-wide mapping moves elsewhere: this database stays on its own backend, and a
  // new database takes its own without changing the mapping.
  SetSetting(u"Software\\Orlinde\\Providers", u"SQLOLEDB.1", u"postgresql");
  // The mapping now says postgresql, while ERP's own Backend value says sqlite. Six rows show that
  // the database's own value wins.
  EXPECT_EQ(Call({"GetAQLRst", "vstrDB=ERP"})["return"]["record_count"], 6);
  auto second = setup_.Orlinde(
      {"init", "--no-servers", "--sample", "--data-dir", setup_.DataDir().string(), "SECOND"});
  ASSERT_EQ(second.status, 0) << second.err;
  // Init reports the mapping it found and leaves it alone, because other databases may depend on
  // it; SECOND gets its own Backend.
  EXPECT_NE(second.out.find("SQLOLEDB.1 = postgresql for the databases without a Backend"),
            std::string::npos)
      << second.out;
  EXPECT_EQ(Setting(u"Software\\Orlinde\\Providers", u"SQLOLEDB.1"), u"postgresql");
  EXPECT_EQ(Call({"GetAQLRst", "vstrDB=SECOND"})["return"]["record_count"], 6);
}

TEST_F(OrlindeCommand, ADatabaseWithoutSettingsIsNamedInTheErrorText) {
  json r = Call({"GetAQLRst", "vstrDB=NOPE"});
  const std::string err = r["out"]["vstrErr"];
  // rfind with position 0 looks only at the start, so this is a starts-with check. The text is
  // built from number, description and method, joined by hyphens.
  EXPECT_EQ(err.rfind("-2147467259-No settings for database NOPE: the registry has no key "
                      "HKEY_LOCAL_MACHINE\\SoftWare\\Tobrenvik\\Vantrel\\NOPE",
                      0),
            0u)
      << err;
  EXPECT_TRUE(err.ends_with("-Orlinde.GetAQLRst")) << err;
}

TEST_F(OrlindeCommand, CallsEveryMethodWithEveryKindOfValue) {
  // long in, BSTR in, BSTR in/out; a recordset back.
  json list = Call({"BillList", "vlngArtID=0", "vstrDB=ERP"});
  EXPECT_EQ(list["hresult"], 0);
  // Comparing the whole object also fails on an extra entry: vlngArtID and vstrDB are input only
  // and must not come back.
  EXPECT_EQ(list["out"], (json{{"vstrErr", ""}}));
  EXPECT_EQ(list["return"]["fields"],
            (json{"ID", "ArtCode", "ArtName", "Type", "QcCateID", "QcCateName"}));
  EXPECT_EQ(Column(list["return"], 1), (std::vector<std::string>{"A-1001", "A-1002", "B-2002"}));
  EXPECT_EQ(list["return"]["record_count"], 3);
  // The ID stays a JSON number, whereas ArtCode in the next column is text.
  EXPECT_EQ(list["return"]["rows"][0][0], 1001);

  // Four BSTR in/out parameters named in any order, the others passed empty.
  json content = Call({"GetContent", "vstrDB=ERP", "vlngArtID=1002"});
  EXPECT_EQ(content["out"]["vstrArtCode"], "A-1002");
  EXPECT_EQ(content["out"]["vstrArtName"], "铝合金外壳");
  EXPECT_EQ(content["out"]["vstrQcCateID"], "02");
  EXPECT_EQ(content["out"]["vstrQcCateName"], "尺寸检验");
  // SortID is text and sorts as text, so "10" comes before "2". That is why rows[1] in the next
  // check is item 10.
  EXPECT_EQ(Column(content["return"], 0), (std::vector<std::string>{"1", "10", "2", "9"}));
  EXPECT_EQ(content["return"]["rows"][1][5], "O'Brien's packing rule");

  // Boolean in/out parameters and Boolean results.
  json rights = Call({"CheckRight", "vstrDB=ERP", "vblnRead=false", "vblnEdit=false"});
  EXPECT_EQ(rights["return"], true);
  // Both flags went in as false, so true can only have been written by the method.
  EXPECT_EQ(rights["out"], (json{{"vblnRead", true}, {"vblnEdit", true}, {"vstrErr", ""}}));
  json cate = Call({"GetQcCate", "vlngArtID=1001", "vstrDB=ERP"});
  EXPECT_EQ(cate["return"], true);
  EXPECT_EQ(cate["out"]["vstrQcCateID"], "01");
  // Call expects status 0 here too: a method that answers False has not failed as a call.
  EXPECT_EQ(Call({"Delete", "vlngArtID=1001", "vstrDB=ERP"})["return"], false);

  json aql = Call({"GetAQLRst", "vstrDB=ERP"});
  EXPECT_EQ(Column(aql["return"], 0),
            (std::vector<std::string>{"0.65", "1.0", "1.5", "2.5", "4.0", "6.5"}));
  json categories = Call({"QcCateRst", "vstrDB=ERP"});
  EXPECT_EQ(categories["return"]["rows"].size(), 5u) << categories;

  // Method and parameter names are matched without regard to case.
  EXPECT_EQ(Call({"getqccate", "VLNGARTID=1002", "vstrdb=ERP"})["out"]["vstrQcCateID"], "02");
}

TEST_F(OrlindeCommand, HumanOutputAlignsTablesWithChineseText) {
  auto r = setup_.Orlinde({"call", kQc, "GetContent", "vlngArtID=1001", "vstrDB=ERP"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("return "), std::string::npos);
  EXPECT_NE(r.out.find("vstrArtCode     \"A-1001\""), std::string::npos) << r.out;
  // Every table line puts SortName at the same display column.
  std::istringstream in(r.out);
  // Collects the display column of the heading and of the three item names. The loop stops at the
  // first line that starts with vstrArtCode, because the out parameters are printed after the
  // table.
  std::vector<int> starts;
  for (std::string line; std::getline(in, line) && line.rfind("vstrArtCode", 0) != 0;) {
    for (const char* cell : {"SortName", "外观", "螺纹", "长度"}) {
      if (auto at = line.find(cell); at != std::string::npos) {
        // Measures the text before the cell in display columns. Bytes would mislead: a Chinese
        // character takes three bytes in UTF-8 but two columns on screen.
        starts.push_back(cli::DisplayWidth(std::string_view(line).substr(0, at)));
      }
    }
  }
  // Without this check the comparison below would pass even if no cell had been found.
  ASSERT_EQ(starts.size(), 4u) << r.out;
  for (int s : starts) EXPECT_EQ(s, starts.front()) << r.out;
}

TEST_F(OrlindeCommand, RecordsetInputFromJsonAndCsv) {
  // A relative name after @ works because Launch makes the setup's directory the working directory
  // of the command.
  setup_.WriteFile("items.json", ItemsJson());
  json added =
      Call({"AddNew", "vlngArtID=1003", "vstrQcCateID=01", "vrstDetail=@items.json", "vstrDB=ERP"});
  EXPECT_EQ(added["return"], true) << added;
  // Reads the tables directly, so a mistake in GetContent cannot hide one in AddNew.
  EXPECT_EQ(QuerySql(Db(),
                     "SELECT SortID, SortName, Importance, Memo FROM QC_ArtQcDetail "
                     "WHERE ArtID = 1003 ORDER BY SortID"),
            (std::vector<std::vector<std::string>>{
                {"1", "外观", "A", ""},  // JSON null: Null, stored as empty text
                {"2", "尺寸", "", "O'Brien; DROP TABLE QC_Cate"}}));

  // CSV: quoted commas and line breaks, "" for empty text, an empty unquoted field for Null.
  setup_.WriteFile("items.csv",
                   "SortID,SortName,Standard,QcABC,Importance,Memo\r\n"
                   "1,外观,\"无划痕, 无毛刺\",A,,\r\n"
                   "2,标识,\"第一行\r\n第二行\",C,\"\",\"say \"\"hi\"\"\"\r\n");
  // Article 1003 got its document from AddNew above. Edit replaces items and category together, 01
  // becoming 04.
  json edited =
      Call({"Edit", "vlngArtID=1003", "vstrQcCateID=04", "vrstDetail=@items.csv", "vstrDB=ERP"});
  EXPECT_EQ(edited["return"], true) << edited;
  json content = Call({"GetContent", "vlngArtID=1003", "vstrDB=ERP"});
  EXPECT_EQ(content["out"]["vstrQcCateID"], "04");
  EXPECT_EQ(content["return"]["rows"],
            (json{{"1", "外观", "无划痕, 无毛刺", "A", "", ""},
                  {"2", "标识", "第一行\r\n第二行", "C", "", "say \"hi\""}}));

  // What --json prints as a recordset reads back as input.
  setup_.WriteFile("roundtrip.json", content["return"].dump());
  // Article 1004 has no document so far in this test; Edit stores one for it all the same.
  json again = Call(
      {"Edit", "vlngArtID=1004", "vstrQcCateID=04", "vrstDetail=@roundtrip.json", "vstrDB=ERP"});
  EXPECT_EQ(again["return"], true) << again;
  EXPECT_EQ(Call({"GetContent", "vlngArtID=1004", "vstrDB=ERP"})["return"]["rows"],
            content["return"]["rows"]);
}

TEST_F(OrlindeCommand, StoresAPictureFromAFileAndWritesItBackToAFile) {
  std::string picture("\x89PNG\r\n\x1a\n", 8);
  // Since 7 and 256 share no factor, i * 7 runs through every byte value, zero, CR and LF
  // included. Code that stopped at a zero byte or converted line ends would change the picture.
  for (int i = 0; i < 5000; ++i) picture.push_back(static_cast<char>(i * 7));
  setup_.WriteFile("picture.png", picture);

  // vblnClear=1 is passed unchanged, and 1 is not True: the picture is stored.
  json stored =
      Call({"SetImage", "vblnClear=1", "vlngArtID=1001", "vvarImage=@picture.png", "vstrDB=ERP"});
  EXPECT_EQ(stored["return"], true) << stored;

  // The relative name copy.png ends up in the command's working directory, which is where the test
  // reads it back.
  json read = Call({"GetImage", "vlngArtID=1001", "vstrDB=ERP", "--out", "vvarImage=copy.png"});
  EXPECT_EQ(read["return"], true);
  std::vector<std::uint8_t> bytes(picture.begin(), picture.end());
  // Bytes are printed as an object with bytes_base64, so they cannot be confused with a text
  // value; the cleared picture below comes back as a plain "".
  EXPECT_EQ(read["out"]["vvarImage"], (json{{"bytes_base64", cli::Base64Encode(bytes)}}));
  EXPECT_EQ(setup_.ReadFile(setup_.Dir() / "copy.png"), picture);

  // Null and Empty change nothing; clearing leaves the empty text, and --out writes no file.
  for (const char* nothing : {"vvarImage=null", "vvarImage=empty"}) {
    EXPECT_EQ(Call({"SetImage", "vlngArtID=1001", nothing, "vstrDB=ERP"})["return"], true);
  }
  EXPECT_EQ(Call({"GetImage", "vlngArtID=1001", "vstrDB=ERP"})["out"]["vvarImage"]["bytes_base64"],
            cli::Base64Encode(bytes));
  EXPECT_EQ(Call({"SetImage", "vblnClear=true", "vlngArtID=1001", "vstrDB=ERP"})["return"], true);
  // Uses Orlinde instead of Call because the message about the unwritten file goes to standard
  // error, which Call does not return.
  auto cleared = setup_.Orlinde({"call", "--json", "--out", "vvarImage=gone.png", kQc, "GetImage",
                                 "vlngArtID=1001", "vstrDB=ERP"});
  EXPECT_EQ(cleared.status, 0);
  EXPECT_EQ(json::parse(cleared.out)["out"]["vvarImage"], "");
  EXPECT_NE(cleared.err.find("not a byte array"), std::string::npos) << cleared.err;
  EXPECT_FALSE(fs::exists(setup_.Dir() / "gone.png"));
}

TEST_F(OrlindeCommand, ARefusedCallSucceedsWithItsMessage) {
  // Runs in the given order on one database: the last case deletes all rights, so a case added
  // after it would be refused for lack of them. `result` is false for a Boolean method and null
  // where a recordset was due.
  struct Case {
    const char* label;
    std::string sql;  // arranged before the call
    std::vector<std::string> args;
    json result;
    std::string message;
  } cases[] = {
      {"item refused",
       "",
       {"AddNew", "vlngArtID=1004", "vstrQcCateID=01", "vrstDetail=@bad.json", "vstrDB=ERP"},
       false,
       "明细项2发生错误:\r\n非法对应检查水平！"},
      {"article has a document",
       "",
       {"AddNew", "vlngArtID=1001", "vstrQcCateID=01", "vrstDetail=@bad.json", "vstrDB=ERP"},
       false,
       "物品品质文档已经存在!"},
      {"no read right",
       "DELETE FROM SM_UserRight",
       {"BillList", "vlngArtID=0", "vstrDB=ERP"},
       nullptr,
       "没有读物品质检文档的权限！"},
  };
  // The first row is acceptable; the second has a lower-case "a" as QcABC, hence the message about
  // item 2. For article 1001 the existing document is reported instead of the bad item.
  setup_.WriteFile("bad.json",
                   R"({"fields": ["SortID","SortName","Standard","QcABC","Importance","Memo"],
      "rows": [["1","外观","","A","",""], ["2","尺寸","","a","",""]]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.sql.empty()) ExecSql(Db(), c.sql);
    json r = Call(c.args);
    EXPECT_EQ(r["hresult"], 0);
    EXPECT_EQ(r["return"], c.result);
    EXPECT_EQ(r["out"]["vstrErr"], c.message);
    EXPECT_FALSE(r.contains("error"));
  }
  // The valid first item must not be stored either: a refused document leaves no rows behind.
  EXPECT_TRUE(QuerySql(Db(), "SELECT 1 FROM QC_ArtQcDetail WHERE ArtID = 1004").empty());
}

TEST_F(OrlindeCommand, AFailedCallShowsItsHresultAndErrorAndExitsWithOne) {
  // Outside the transaction catalog the class has no object context: the call itself fails.
  auto un = setup_.Orlinde({"uninstall", kQc});
  // Takes the class out of the transaction catalog only. It stays registered, which is why the
  // hint below says to run install and not regsvr.
  ASSERT_EQ(un.status, 0) << un.err;
  json failed = Call({"GetAQLRst", "vstrDB=ERP"}, 1);
  // The checks below read inside "error", so the test stops here when it is missing.
  ASSERT_TRUE(failed.contains("error")) << failed;
  // HRESULT is a signed 32-bit number whose top bit marks failure, so a failed call prints a
  // negative value.
  EXPECT_LT(failed["hresult"].get<std::int64_t>(), 0);
  EXPECT_TRUE(failed["error"]["number"].is_number_integer());
  EXPECT_TRUE(failed["error"]["source"].is_string());
  EXPECT_FALSE(failed["error"]["description"].get<std::string>().empty()) << failed;

  // The same failure in human form: details on standard output, and exactly one line on standard
  // error with the cause and the command that cures it.
  auto text = setup_.Orlinde({"call", kQc, "GetAQLRst", "vstrDB=ERP"});
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.out.find("hresult"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("description"), std::string::npos) << text.out;
  EXPECT_EQ(std::count(text.err.begin(), text.err.end(), '\n'), 1) << text.err;
  EXPECT_NE(text.err.find("GetAQLRst failed with HRESULT 0x"), std::string::npos) << text.err;
  EXPECT_NE(text.err.find("registered but not installed in the transaction catalog"),
            std::string::npos)
      << text.err;
  EXPECT_NE(text.err.find("run 'orlinde install Orlinde.QC_ArtQc'"), std::string::npos) << text.err;

  // Installed again, it answers.
  ASSERT_EQ(setup_.Orlinde({"install", kQc}).status, 0);
  EXPECT_EQ(Call({"GetAQLRst", "vstrDB=ERP"})["hresult"], 0);

  // A class that is not registered fails the same way.
  json missing = setup_.CallJson({"No.SuchClass", "Anything"}, 1);
  EXPECT_LT(missing["hresult"].get<std::int64_t>(), 0);
  EXPECT_TRUE(missing.contains("error"));
  auto unregistered = setup_.Orlinde({"call", "No.SuchClass", "Anything"});
  EXPECT_NE(unregistered.err.find("No.SuchClass is not registered: run 'orlinde regsvr"),
            std::string::npos)
      << unregistered.err;
  const std::string nowhere = (setup_.Dir() / "no-such.reg").string();
  auto noRegistry = setup_.Orlinde({"--registry", nowhere, "call", kQc, "GetAQLRst"});
  EXPECT_EQ(noRegistry.status, 1);
  // The missing file is named as the cause, not an unregistered class, which would send the user
  // to the wrong remedy.
  EXPECT_NE(noRegistry.err.find("the registry file " + nowhere + " does not exist"),
            std::string::npos)
      << noRegistry.err;
}

// What the description says is checked against interfaces/*.idl; here only that a ProgID
// and the library's path lead to the same text.
TEST_F(OrlindeCommand, IdlByProgIdOrByLibraryPath) {
  auto byProgId = setup_.Orlinde({"idl", kQc});
  ASSERT_EQ(byProgId.status, 0) << byProgId.err;
  EXPECT_NE(byProgId.out.find("interface _QC_ArtQc"), std::string::npos) << byProgId.out;

  // The library path gives the same text.
  fs::path lib = fs::path(ORLINDE_TOOL).parent_path().parent_path() / "lib" / "libOrlinde.so";
  auto byLibrary = setup_.Orlinde({"idl", lib.string()});
  EXPECT_EQ(byLibrary.status, 0) << byLibrary.err;
  EXPECT_EQ(byLibrary.out, byProgId.out);
}

TEST_F(OrlindeCommand, EventsShowsTheReportOfAFaultLineByLine) {
  // The method catches the fault itself, so the process exits with 0, the result is null and the
  // text is in vstrErr. The fault is also written to the setup's event log, which the next command
  // reads.
  json fault = Call({"GetAQLRst", "vstrDB=NoSuchDb"});
  EXPECT_EQ(fault["return"], nullptr);
  EXPECT_NE(fault["out"]["vstrErr"].get<std::string>().find("-Orlinde.GetAQLRst"),
            std::string::npos)
      << fault;
  auto events = setup_.Orlinde({"events"});
  ASSERT_EQ(events.status, 0) << events.err;
  // Four spaces are the indent that events adds; the fifth one before "Thread ID" belongs to the
  // report. The leading line feeds make sure that these are whole lines.
  EXPECT_NE(events.out.find("\n    Method: Orlinde.GetAQLRst\n"), std::string::npos) << events.out;
  EXPECT_NE(events.out.find("\n     Thread ID: 0x"), std::string::npos) << events.out;
  EXPECT_EQ(events.out.find('\r'), std::string::npos);
  auto last = setup_.Orlinde({"events", "--last", "1"});
  EXPECT_EQ(last.status, 0);
  EXPECT_NE(last.out.find("Method: Orlinde.GetAQLRst"), std::string::npos) << last.out;
  // The newest entry is the report of the method that was called. One from GetCnnString would mean
  // that --last 1 printed more than the last entry.
  EXPECT_EQ(last.out.find("Method: GetCnnString"), std::string::npos) << last.out;
}

TEST_F(OrlindeCommand, EventsFollowPrintsEntriesAsTheyArrive) {
  fs::path out = setup_.Dir() / "follow.txt";
  // Runs beside the commands below and writes to its own two files, so their output does not
  // overwrite what it has printed.
  int pid = setup_.Start({"events", "--follow"}, out);
  // A fault after the follower started: no recordset given to AddNew.
  json fault = Call({"AddNew", "vlngArtID=1003", "vstrQcCateID=01", "vstrDB=ERP"});
  EXPECT_EQ(fault["return"], false);
  EXPECT_TRUE(fault["out"]["vstrErr"].get<std::string>().ends_with("-Orlinde.AddNew")) << fault;
  bool seen = false;
  for (int i = 0; i < 300 && !seen; ++i) {  // until it shows up, at most about a minute
    // Reads the whole file again each time, so it does not matter in how many pieces the follower
    // writes its entry.
    seen = setup_.ReadFile(out).find("Method: Orlinde.AddNew") != std::string::npos;
    if (!seen) ::usleep(200 * 1000);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Checked only after the follower has been ended and waited for, so a missing entry does not
  // leave it running.
  EXPECT_TRUE(seen) << setup_.ReadFile(out);
}

TEST_F(OrlindeCommand, RegsvrUnregistersAndRegistersAServer) {
  fs::path lib = fs::path(ORLINDE_TOOL).parent_path().parent_path() / "lib" / "libIstrimon.so";
  auto un = setup_.Orlinde({"regsvr", "-u", lib.string()});
  ASSERT_EQ(un.status, 0) << un.err;
  EXPECT_EQ(un.out, "unregistered " + lib.string() + "\n");
  // The library no longer provides this class, so the call itself fails with status 1 instead of
  // returning a message in vstrErr.
  json gone = setup_.CallJson({"Istrimon.QC_Cate", "GetCateList", "vstrDB=ERP"}, 1);
  EXPECT_TRUE(gone.contains("error")) << gone;

  auto re = setup_.Orlinde({"regsvr", lib.string()});
  ASSERT_EQ(re.status, 0) << re.err;
  json back = Call({"QcCateRst", "vstrDB=ERP"});
  // Registering the library again is enough to get the five categories back; no install is run in
  // between.
  EXPECT_EQ(back["return"]["rows"].size(), 5u) << back;

  auto missing = setup_.Orlinde({"regsvr", "no-such-library.so"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no such file"), std::string::npos) << missing.err;
}

TEST_F(OrlindeCommand, UsageErrorsExitWithTwoAndOneLine) {
  // Well-formed JSON, but the row has two values for one field, so it is the shape that must be
  // refused.
  setup_.WriteFile("broken.json", "{\"fields\": [\"SortID\"], \"rows\": [[1, 2]]}");
  // Mistakes in the command line itself, from no arguments to a bad value. 99999999999 does not
  // fit a 32-bit long, and vrstDetail=items.json lacks the @ that marks a file. A negative count
  // is tried both as a separate word, where it could pass for an option, and after an equals sign.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"call"},
      {"call", kQc, "NoSuchMethod"},
      {"call", kQc, "BillList", "vstrNothing=1"},
      {"call", kQc, "BillList", "vlngArtID"},
      {"call", kQc, "BillList", "vlngArtID=1", "vlngArtID=2"},
      {"call", kQc, "BillList", "vlngArtID=abc"},
      {"call", kQc, "BillList", "vlngArtID=99999999999"},
      {"call", kQc, "SetImage", "vblnClear=maybe"},
      {"call", kQc, "SetImage", "vvarImage=@no-such-file.png"},
      {"call", kQc, "AddNew", "vrstDetail=items.json"},
      {"call", kQc, "AddNew", "vrstDetail=@no-such-file.csv"},
      {"call", kQc, "AddNew", "vrstDetail=@broken.json"},
      {"call", "--out", "vstrDB=x.bin", kQc, "BillList"},
      {"init"},
      {"events", "--last", "x"},
      {"events", "--last", "-1"},
      {"events", "--last=-1"},
      {"regsvr"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    auto r = setup_.Orlinde(args);
    EXPECT_EQ(r.status, 2) << shown << "\n" << r.out << r.err;
    // One line feed means one line: neither a silent failure nor a whole help text on standard
    // error.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << "\n" << r.err;
    EXPECT_EQ(r.out, "") << shown;
  }
  // Without a method, the methods are listed (and it is still a usage error).
  auto listing = setup_.Orlinde({"call", kQc});
  // Kept out of the table above because that loop demands empty standard output, and here the
  // method list is printed there.
  EXPECT_EQ(listing.status, 2);
  EXPECT_NE(listing.out.find("GetContent(vlngArtID long, vstrArtCode BSTR*"), std::string::npos)
      << listing.out;
}

TEST_F(OrlindeCommand, EverySubcommandHasHelp) {
  for (const char* sub : {"regsvr", "install", "uninstall", "init", "call", "idl", "events"}) {
    auto r = setup_.Orlinde({sub, "--help"});
    EXPECT_EQ(r.status, 0) << sub << r.err;
    EXPECT_NE(r.out.find(std::string("orlinde ") + sub), std::string::npos) << sub << r.out;
  }
  auto call = setup_.Orlinde({"call", "--help"});
  EXPECT_NE(call.out.find("@FILE.csv"), std::string::npos) << call.out;
  EXPECT_EQ(setup_.Orlinde({"--help"}).status, 0);
}

TEST_F(OrlindeCommand, UnknownWordsAreNamedInTheError) {
  // `named` is the offending word as the message must show it, in most cases with its quotation
  // marks, so that a general usage message does not pass.
  struct Case {
    std::vector<std::string> args;
    const char* named;
  } cases[] = {
      {{"frobnicate"}, "unknown subcommand \"frobnicate\""},
      {{"--bogus", "idl", kQc}, "\"--bogus\""},
      {{"call", "--jsno", kQc, "BillList"}, "\"--jsno\""},
      {{"idl", kQc, "--registry"}, "--registry"},
      {{"idl", kQc, "surplus"}, "\"surplus\""},
      {{"init", "--data-dir", "d", "--frob=1", "X"}, "--frob"},
      {{"help", "frobnicate"}, "\"frobnicate\""},
  };
  for (const auto& c : cases) {
    auto r = setup_.Orlinde(c.args);
    EXPECT_EQ(r.status, 2) << c.named << ": " << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST_F(OrlindeCommand, GlobalOptionsWorkBeforeAndAfterTheSubcommand) {
  // Values that look like subcommands or options must not confuse the parse.
  const fs::path before = setup_.Dir() / "call";
  // Both are registry files, named after subcommands on purpose: a parser that searches for the
  // first known word would take the option's value for the command.
  const fs::path after = setup_.Dir() / "init";
  auto first = setup_.Orlinde({"--registry", before.string(), "init", "--data-dir",
                               (setup_.Dir() / "d1").string(), "--no-servers", "ERP"});
  ASSERT_EQ(first.status, 0) << first.err;
  auto second = setup_.Orlinde({"init", "--data-dir", (setup_.Dir() / "d2").string(),
                                "--no-servers", "--registry", after.string(), "ERP"});
  ASSERT_EQ(second.status, 0) << second.err;
  // Each database's data directory as its Server value, matched as a whole line: the
  // temporary directory's random name may hold "d1" itself.
  auto serverLine = [&](const char* dir) {
    // The line as the registry file stores it. The path has no backslashes, so it appears there
    // without escaping.
    return "\n\"Server\"=\"" + (setup_.Dir() / dir).string() + "\"\n";
  };
  EXPECT_NE(setup_.ReadFile(before).find(serverLine("d1")), std::string::npos);
  EXPECT_NE(setup_.ReadFile(after).find(serverLine("d2")), std::string::npos);
  // The first run's file must not have received the second run's setting, which would happen if
  // --registry were ignored after the subcommand.
  EXPECT_EQ(setup_.ReadFile(before).find(serverLine("d2")), std::string::npos);
  // The run's own registry was left alone by both.
  const std::string own = setup_.ReadFile(setup_.Registry());
  EXPECT_EQ(own.find(serverLine("d1")), std::string::npos);
  EXPECT_EQ(own.find(serverLine("d2")), std::string::npos);
}

TEST_F(OrlindeCommand, VersionAndHelpWorkEveryWay) {
  for (const char* flag : {"-V", "--version"}) {
    auto r = setup_.Orlinde({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, "orlinde 1.0.0.2\n") << flag;
  }
  auto help = setup_.Orlinde({"help"});
  EXPECT_EQ(help.status, 0);
  // Both spellings must print the same text, so neither can drift from the other when options are
  // added.
  EXPECT_EQ(help.out, setup_.Orlinde({"--help"}).out);
  auto init = setup_.Orlinde({"help", "init"});
  EXPECT_EQ(init.status, 0);
  EXPECT_EQ(init.out, setup_.Orlinde({"init", "--help"}).out);
  EXPECT_NE(init.out.find("--password-file"), std::string::npos);
}

TEST_F(OrlindeCommand, OutputThatCannotBeWrittenFailsTheCommand) {
  const std::string tool = ORLINDE_TOOL;
  // Three kinds of output: a generated description, the help text and the result of a call. The
  // call itself succeeds, yet the command must fail because its result was lost.
  for (const std::string& args : {std::string("idl ") + kQc, std::string("--help"),
                                  std::string("call ") + kQc + " BillList vstrDB=ERP"}) {
    // Writing to /dev/full fails as on a full disk. The shell's redirection replaces only standard
    // output, so the message still reaches .stderr, and the shell passes on the status of the
    // command.
    auto r = setup_.Run("/bin/sh", {"-c", tool + " " + args + " >/dev/full"});
    EXPECT_EQ(r.status, 1) << args << ": " << r.err;
    EXPECT_NE(r.err.find("writing the output failed"), std::string::npos) << r.err;
  }
}

TEST_F(OrlindeCommand, TheClientExampleReadsAndWritesADocument) {
  auto r = setup_.Run(ORLINDE_CLIENT_EXAMPLE, {"ERP"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("A-1001"), std::string::npos) << r.out;
  auto rows = QuerySql(Db(), "SELECT SortID FROM QC_ArtQcDetail WHERE ArtID = 1004");
  // Article 1004 has no items in the sample data, so rows found here were written by the example.
  EXPECT_FALSE(rows.empty());
  // The category is kept in the article's row in FD_ArtPlan, apart from the items, so both halves
  // of the document are checked.
  EXPECT_EQ(QuerySql(Db(), "SELECT QcCateID FROM FD_ArtPlan WHERE ID = 1004"),
            (std::vector<std::vector<std::string>>{{"04"}}));
}

}  // namespace
}  // namespace orlinde::test
