// `orlinde init --backend postgresql` end to end: the built binary against a fresh database of
// the throwaway cluster (scripts/pg.sh), then the component called through the settings it
// wrote. The password must show up in no output and no argument.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/utf.h"
#include "platform/complus/complus.h"
#include "platform/registry/registry.h"
#include "tests/ado_pg/pg_cluster.h"
#include "tests/tools/command_runner.h"
#include "tools/orlinde/text.h"

namespace orlinde::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace pgt = ado::postgresql::test;

// Used as the first argument of the component calls. Call() puts it there itself; a test that
// needs a different vstrDB passes it by hand.
constexpr const char* kQc = "Orlinde.QC_ArtQc";

// gtest builds a new fixture object for each test, so no test sees the tables, registry file or
// password file of another. The helpers below dereference db_, which is set only when SetUp gets
// past the skip.
class OrlindePgInit : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, and gtest then leaves out the test body. That matters
    // because db_ is still null at that point.
    std::optional<pgt::ClusterFacts> facts = pgt::ClusterFromEnvironment();
    if (!facts) {
      GTEST_SKIP() << "No PostgreSQL test cluster: ORLINDE_PG_HOST, ORLINDE_PG_PORT, "
                      "ORLINDE_PG_USER and ORLINDE_PG_PASSWORD_FILE are not all set. Run the "
                      "tests under scripts/pg.sh.";
    }
    db_ = std::make_unique<pgt::TestDatabase>(*facts);
    // The line ending must not count as part of the password: the tests expect a login with this
    // file to succeed.
    passwordFile_ = setup_.WriteFile("password", facts->password + "\n");
    // Replaces the mode with exactly 0600, whatever the umask gave. Init refuses a password file
    // that others can read, so without this the tests could fail with status 2 before any connect.
    fs::permissions(passwordFile_, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  }

  const pgt::ClusterFacts& Facts() const { return db_->facts(); }
  // Host and port are joined by a comma. The same string goes to --server and is later compared
  // with the stored Server setting, so both uses must come from here.
  std::string Server() const { return Facts().host + "," + Facts().port; }
  // init with the password from the file, then `extra` (options, then the database).
  std::vector<std::string> InitArgs(const std::vector<std::string>& extra) const {
    // Only the path of the password file becomes an argument, never the password itself. The fixed
    // options come first, so `extra` must end with the database name.
    std::vector<std::string> args{"init",       "--backend",       "postgresql",
                                  "--server",   Server(),          "--user",
                                  Facts().user, "--password-file", passwordFile_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  json Call(const std::vector<std::string>& args, int status = 0) const {
    std::vector<std::string> full{kQc};
    full.insert(full.end(), args.begin(), args.end());
    // Appended to every call, so a test that wants another spelling of the database name can't go
    // through this helper.
    full.push_back("vstrDB=" + db_->name());
    return setup_.CallJson(full, status);
  }
  // Looks for the whole password as a byte sequence in both output streams and in the event log.
  // It compares positions rather than strings, so a failure prints an offset and not the password.
  // The password must not be empty: an empty string is found at position 0 and the check would
  // fail.
  void ExpectNoPassword(const RunResult& r, const std::string& password) const {
    EXPECT_EQ(r.out.find(password), std::string::npos) << "the password is in the output";
    EXPECT_EQ(r.err.find(password), std::string::npos) << "the password is in the errors";
    EXPECT_EQ(setup_.ReadFile(setup_.EventLog()).find(password), std::string::npos);
  }
  // Reads a setting inside the test process by pointing ORLINDE_REGISTRY at this fixture's
  // registry file for the length of the lookup. The variable belongs to the whole process, so it
  // is removed again straight after the read.
  std::optional<std::u16string> Setting(std::u16string_view key, std::u16string_view name) const {
    ::setenv("ORLINDE_REGISTRY", setup_.Registry().c_str(), 1);
    std::u16string value;
    bool found = reg::GetString(reg::HKEY_LOCAL_MACHINE, key, name, &value) == reg::ERROR_SUCCESS;
    ::unsetenv("ORLINDE_REGISTRY");
    // Any result other than ERROR_SUCCESS becomes nullopt, so a missing key, a missing value and a
    // failed read look alike to the caller.
    return found ? std::optional(value) : std::nullopt;
  }
  // Each database has its own settings key, ending in the database name as it was spelled for
  // init.
  std::u16string Key() const { return u"SoftWare\\Tobrenvik\\Vantrel\\" + pgt::Utf16(db_->name()); }

  // Members are destroyed in reverse order, so setup_ outlives both the database object and the
  // path of the file written through it.
  CommandSetup setup_;
  std::unique_ptr<pgt::TestDatabase> db_;
  fs::path passwordFile_;
};

TEST_F(OrlindePgInit, SetsUpTheDatabaseAndTheComponentWorksAgainstIt) {
  RunResult r = setup_.Orlinde(InitArgs({"--sample", db_->name()}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ExpectNoPassword(r, Facts().password);

  // The expected user is worked out from the account running the tests, so the check holds under
  // any login.
  const std::string user = com::Utf16ToUtf8(complus::ProcessAccountName());
  EXPECT_EQ(db_->Rows("SELECT UserName, Lang FROM SM_User"),
            (std::vector<std::string>{user + "|S"}));
  EXPECT_EQ(db_->Rows("SELECT RightCode FROM SM_UserRight ORDER BY RightCode"),
            (std::vector<std::string>{"QC1301", "QC1302"}));

  // The settings the component reads, in a registry file only its owner can read.
  EXPECT_EQ(Setting(Key(), u"Server"), pgt::Utf16(Server()));
  EXPECT_EQ(Setting(Key(), u"UserID"), pgt::Utf16(Facts().user));
  // The password does belong here, since the component logs in with these settings. This is why
  // the file mode is checked below.
  EXPECT_EQ(Setting(Key(), u"PWD"), pgt::Utf16(Facts().password));
  // This entry sits outside the per-database key and maps the provider name to the backend.
  EXPECT_EQ(Setting(u"Software\\Orlinde\\Providers", u"SQLOLEDB.1"), u"postgresql");
  struct stat st {};
  ASSERT_EQ(::stat(setup_.Registry().c_str(), &st), 0);
  // st_mode also carries the file type bits; the mask leaves the nine permission bits to compare
  // with 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The sample data, through the component.
  json list = Call({"BillList", "vlngArtID=0"});
  // Stops here on a failed call, because the loop below relies on the rows being present.
  ASSERT_EQ(list["hresult"], 0) << list;
  std::vector<std::string> codes;
  for (const auto& row : list["return"]["rows"]) codes.push_back(row[1].get<std::string>());
  EXPECT_EQ(codes, (std::vector<std::string>{"A-1001", "A-1002", "B-2002"}));

  json content = Call({"GetContent", "vlngArtID=1002"});
  EXPECT_EQ(content["out"]["vstrArtName"], "铝合金外壳");
  EXPECT_EQ(content["out"]["vstrQcCateName"], "尺寸检验");
  // The sort IDs are text, so "10" comes before "2": the first characters decide, and '1' is less
  // than '2'.
  std::vector<std::string> items;
  for (const auto& row : content["return"]["rows"]) items.push_back(row[0].get<std::string>());
  EXPECT_EQ(items, (std::vector<std::string>{"1", "10", "2", "9"}));  // byte order, as embedded

  // The rows cover values that are easy to damage: text outside ASCII, a null, an empty string,
  // and a quote with a semicolon that would end an SQL literal if pasted in unescaped. The null
  // Memo is expected back as an empty string.
  setup_.WriteFile("items.json", R"({"fields": ["SortID", "SortName", "Standard", "QcABC",
                                                "Importance", "Memo"],
                     "rows": [["1", "外观", "无划痕", "A", "A", null],
                              ["2", "尺寸", "±0.1 mm", "B", "", "O'Brien; DROP TABLE QC_Cate"]]})");
  json added = Call({"AddNew", "vlngArtID=1003", "vstrQcCateID=01", "vrstDetail=@items.json"});
  EXPECT_EQ(added["return"], true) << added;
  json created = Call({"GetContent", "vlngArtID=1003"});
  EXPECT_EQ(created["out"]["vstrQcCateID"], "01");
  EXPECT_EQ(created["return"]["rows"],
            (json{{"1", "外观", "无划痕", "A", "A", ""},
                  {"2", "尺寸", "±0.1 mm", "B", "", "O'Brien; DROP TABLE QC_Cate"}}));

  // A picture in from a file and back out to one, on an article with several items.
  std::string picture("\x89PNG\r\n\x1a\n\0\xff", 10);
  // 13 has no factor in common with 256, so the low byte runs through all 256 values before
  // repeating. 3000 steps therefore put every byte value, zero included, into the picture.
  for (int i = 0; i < 3000; ++i) picture.push_back(static_cast<char>(i * 13));
  setup_.WriteFile("picture.png", picture);
  EXPECT_EQ(Call({"SetImage", "vlngArtID=1001", "vvarImage=@picture.png"})["return"], true);
  json read = Call({"GetImage", "vlngArtID=1001", "--out", "vvarImage=copy.png"});
  EXPECT_EQ(read["return"], true) << read;
  EXPECT_EQ(setup_.ReadFile(setup_.Dir() / "copy.png"), picture);
}

TEST_F(OrlindePgInit, ExistingTablesAreReplacedOnlyWithForce) {
  ASSERT_EQ(setup_.Orlinde(InitArgs({"--sample", db_->name()})).status, 0);
  db_->Sql("CREATE TABLE keep_me (x integer)");
  db_->Sql("INSERT INTO keep_me VALUES (7)");

  // From standard input this time; the tables are there, so nothing changes.
  std::vector<std::string> stdinArgs{"init",       "--backend",        "postgresql",
                                     "--server",   Server(),           "--user",
                                     Facts().user, "--password-stdin", db_->name()};
  // The password is sent with a line ending here and without one in the forced run below; both
  // must log in.
  RunResult refused = setup_.OrlindeWithInput(stdinArgs, Facts().password + "\n");
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("already has the tables fd_article"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
  // The five sample rows are still there, so the refusal came before any table was dropped.
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM QC_Cate"), "5");

  // Inserts before the last element, which keeps the database name at the end, after the options.
  stdinArgs.insert(stdinArgs.end() - 1, "--force");
  RunResult forced = setup_.OrlindeWithInput(stdinArgs, Facts().password);
  ASSERT_EQ(forced.status, 0) << forced.out << forced.err;
  ExpectNoPassword(forced, Facts().password);
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM QC_Cate"), "0");  // recreated, no sample
  // The user row is written without --sample too, so recreating the tables doesn't lock the caller
  // out of this check.
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM SM_User"), "1");
  EXPECT_EQ(db_->Scalar("SELECT x FROM keep_me"), "7");  // not one of the component's tables
  json list = Call({"BillList", "vlngArtID=0"});
  EXPECT_EQ(list["return"]["record_count"], 0) << list;
}

TEST_F(OrlindePgInit, ExistingWritesTheSettingsAndLeavesTheDatabaseAlone) {
  ASSERT_EQ(setup_.Orlinde(InitArgs({"--sample", "--no-servers", db_->name()})).status, 0);
  // Adds a sixth row to the five of the sample. The count of 6 further down shows that --existing
  // neither recreated the table nor loaded anything.
  db_->Sql("INSERT INTO QC_Cate (ID, Name) VALUES ('77', 'kept')");

  // Another machine's registry: settings only, tables and rows untouched.
  const fs::path other = setup_.Dir() / "other.reg";
  RunResult r = setup_.Orlinde(
      InitArgs({"--existing", "--no-servers", "--registry", other.string(), db_->name()}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ExpectNoPassword(r, Facts().password);
  EXPECT_NE(r.out.find("(existing tables, unchanged)"), std::string::npos) << r.out;
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM QC_Cate"), "6");
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM SM_User"), "1");
  ::setenv("ORLINDE_REGISTRY", other.c_str(), 1);
  // Read directly rather than through Setting(), which looks only in the fixture's own registry
  // file and not in other.reg.
  std::u16string server, backend, catalog;
  EXPECT_EQ(reg::GetString(reg::HKEY_LOCAL_MACHINE, Key(), u"Server", &server), 0);
  EXPECT_EQ(reg::GetString(reg::HKEY_LOCAL_MACHINE, Key(), u"Backend", &backend), 0);
  EXPECT_EQ(reg::GetString(reg::HKEY_LOCAL_MACHINE, Key(), u"Initial Catalog", &catalog), 0);
  ::unsetenv("ORLINDE_REGISTRY");
  EXPECT_EQ(server, pgt::Utf16(Server()));
  EXPECT_EQ(backend, u"postgresql");
  EXPECT_EQ(catalog, pgt::Utf16(db_->name()));

  // A database without the component's tables is refused, naming what is missing.
  pgt::TestDatabase empty(Facts());
  RunResult refused = setup_.Orlinde(InitArgs({"--existing", "--no-servers", empty.name()}));
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("lacks the tables fd_article"), std::string::npos) << refused.err;
  // A refused init must leave no settings behind for a database the component can't use.
  EXPECT_EQ(Setting(u"SoftWare\\Tobrenvik\\Vantrel\\" + pgt::Utf16(empty.name()), u"Server"),
            std::nullopt);
}

TEST_F(OrlindePgInit, CallersFindTheDatabaseWhateverTheirSpellingOfItsName) {
  ASSERT_EQ(setup_.Orlinde(InitArgs({"--sample", db_->name()})).status, 0);
  std::string upper = db_->name();
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // If the name had no lowercase letter, both spellings would be equal and the rest would prove
  // nothing.
  ASSERT_NE(upper, db_->name());
  // Goes around Call(), which would append the original spelling.
  json aql = setup_.CallJson({kQc, "GetAQLRst", "vstrDB=" + upper});
  EXPECT_EQ(aql["out"]["vstrErr"], "") << aql;
  EXPECT_EQ(aql["return"]["record_count"], 6) << aql;

  // A second init spelled otherwise would split the settings from the database: refused.
  RunResult clash = setup_.Orlinde(InitArgs({"--force", upper}));
  // --force lets init replace tables, but it doesn't override a settings key that exists under
  // another spelling.
  EXPECT_EQ(clash.status, 1);
  EXPECT_NE(clash.err.find("already has the settings key " + db_->name()), std::string::npos)
      << clash.err;
}

TEST_F(OrlindePgInit, AFailedConnectNamesTheCauseButNeverThePassword) {
  // Contains a two-byte UTF-8 character, so the search for leaks also covers a password that isn't
  // plain ASCII.
  const std::string wrong = "Wr0ng-P\xC3\xA4sswort-7319";
  struct Case {
    const char* label;
    std::string password;
    std::string database;
    std::string reason;
  } cases[] = {
      {"wrong password", wrong, db_->name(), "password authentication failed"},
      {"missing database", Facts().password, db_->name() + "_missing",
       "database \"" + db_->name() + "_missing\" does not exist"},
  };
  for (const auto& c : cases) {
    // Writes under the name used in SetUp, so InitArgs can keep passing the same path while the
    // password changes with each case.
    setup_.WriteFile("password", c.password + "\n");
    RunResult r = setup_.Orlinde(InitArgs({"--sample", c.database}));
    EXPECT_EQ(r.status, 1) << c.label << ": " << r.out << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.label << ": " << r.err;
    ExpectNoPassword(r, c.password);
    ExpectNoPassword(r, Facts().password);
    // No password may be stored after a failed connect, whether the login or the database was at
    // fault.
    EXPECT_EQ(Setting(u"SoftWare\\Tobrenvik\\Vantrel\\" + pgt::Utf16(c.database), u"PWD"),
              std::nullopt)
        << c.label;
  }
  // PostgreSQL folds unquoted names to lower case, so a table created as QC_Cate would be listed
  // as qc_cate.
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'qc_cate'"), "0");
}

// Needs no server: these are refused before anything is attempted.
TEST(OrlindePgInitUsage, APasswordIsNeverTakenFromTheCommandLine) {
  CommandSetup setup;
  const std::string secret = "cmdline-secret-4711";
  const std::vector<std::string> base{
      "init", "--backend", "postgresql", "--server", "/run/postgresql", "--user", "qc_app"};
  struct Case {
    const char* label;
    std::vector<std::string> extra;
    std::string reason;
  } cases[] = {
      {"--password VALUE", {"--password", secret, "erp"}, "--password is refused"},
      {"--password=VALUE", {"--password=" + secret, "erp"}, "--password is refused"},
      {"--password after the database", {"erp", "--password", secret}, "--password is refused"},
      {"no password source", {"erp"}, "--password-file FILE or --password-stdin"},
      {"both sources", {"--password-file", "f", "--password-stdin", "erp"}, "excludes"},
      {"--data-dir with the server",
       {"--password-stdin", "--data-dir", "d", "erp"},
       "--data-dir is for the embedded backend"},
  };
  // Every case also gets the secret on standard input, so the leak checks mean something even
  // where the arguments don't contain it. Status 2 marks a refused command line, as opposed to
  // status 1 for a run that fails against the server.
  for (const auto& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = setup.OrlindeWithInput(args, secret);
    EXPECT_EQ(r.status, 2) << c.label << ": " << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.label << ": " << r.err;
    EXPECT_EQ(r.out.find(secret), std::string::npos) << c.label;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << c.label;
  }
  // Settings the component could not read, and a password file others can read.
  const fs::path longPassword = setup.WriteFile("long.password", std::string(300, 'p'));
  const fs::path shared = setup.WriteFile("shared.password", secret);
  // With mode 0600 the length is the only thing left to refuse in this file.
  fs::permissions(longPassword, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  // Owner read and write plus group read is 0400 + 0200 + 0040 = 0640, the mode named in the
  // expected message.
  fs::permissions(shared, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                  fs::perm_options::replace);
  struct Refusal {
    const char* label;
    std::vector<std::string> args;
    std::string reason;
  } refusals[] = {
      {"a 300-byte password",
       {"--user", "qc_app", "--password-file", longPassword.string(), "erp"},
       "the password is 300 bytes long; the component reads at most 254 bytes"},
      {"a 255-byte login",
       {"--user", std::string(255, 'u'), "--password-stdin", "erp"},
       "--user is 255 bytes long"},
      {"a password file others can read",
       {"--user", "qc_app", "--password-file", shared.string(), "erp"},
       "(mode 0640); chmod 600 it"},
  };
  for (const auto& c : refusals) {
    // Keeps the first five elements, "init" to the server path, and drops the --user pair because
    // each refusal supplies its own.
    std::vector<std::string> args(base.begin(), base.begin() + 5);  // up to the server
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = setup.OrlindeWithInput(args, secret);
    EXPECT_EQ(r.status, 2) << c.label << ": " << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.label << ": " << r.err;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << c.label;
  }

  // With no --backend given, a server option alone doesn't select PostgreSQL; it is refused as a
  // usage error.
  auto embedded = setup.Orlinde({"init", "--server", "dbhost", "erp"});
  EXPECT_EQ(embedded.status, 2);
  EXPECT_NE(embedded.err.find("need --backend postgresql"), std::string::npos) << embedded.err;
  // All runs above share this setup, so one check at the end shows that none of the refusals
  // created the registry file.
  EXPECT_FALSE(fs::exists(setup.Registry()));
}

}  // namespace
}  // namespace orlinde::test
