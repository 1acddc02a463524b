// With a known password in the connection settings, connections are made to fail in every way
// the settings and the database allow; no error text, error info, event-log entry or output of
// the orlinde command ever shows the password.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/ado/ado.h"
#include "platform/ado/connection_string.h"
#include "platform/com/error.h"
#include "platform/registry/registry.h"
#include "testing/qc_calls.h"
#include "tests/reliability/child_process.h"
#include "tests/support/erp_fixture.h"

namespace orlinde::test {
namespace {

namespace fs = std::filesystem;

// Quotes and a semicolon, so that it is written quoted into the connection string.
constexpr std::u16string_view kPassword = u"Pw;7\"x'Secret-42";
// The part of kPassword after its last quote mark. It holds neither quote nor semicolon, so
// quoting the password leaves it unchanged and one search finds it raw or quoted.
constexpr std::string_view kTell = "Secret-42";  // what must never be seen
const std::u16string kKey = u"SoftWare\\Tobrenvik\\Vantrel\\QcErp";

// Gives an empty string when the file cannot be opened, so a caller that searches the result must
// also check that it is not empty.
std::string ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class SecretsTest : public ErpFixture {
 protected:
  void SetUp() override {
    Exec(
        "INSERT INTO QC_Cate (ID, Name) VALUES ('C1', 'Castings');"
        "INSERT INTO FD_Article (ID, ArtCode, Name) VALUES (7, 'ART-7', 'Bolt');"
        "INSERT INTO FD_ArtPlan (ID, Type, QcCateID) VALUES (7, 'P', NULL);");
    // A fatal failure in SetUp keeps the test body from running; without the stored password its
    // searches would prove nothing.
    ASSERT_EQ(reg::SetString(reg::HKEY_LOCAL_MACHINE, kKey, u"PWD", kPassword), reg::ERROR_SUCCESS);
  }

  // Every text a caller or an administrator gets from the failing calls.
  void CallEverything(const std::string& why) {
    // Made anew for each breakage. If creation fails, ASSERT_TRUE returns from this function only,
    // so the test still heals the breakage.
    auto qc = CreateQcArtQc();
    ASSERT_TRUE(qc);
    ado::Recordset items = MakeItems({{u"1", u"Length", u"", u"A", u"", u""}});
    Seen(why + ": AddNew", qc::AddNew(qc.get(), 7, u"C1", items, Db()).err);
    Seen(why + ": Edit", qc::Edit(qc.get(), 7, u"C1", items, Db()).err);
    Seen(why + ": BillList", qc::BillList(qc.get(), 0, Db()).err);
    Seen(why + ": GetContent", qc::GetContent(qc.get(), 7, Db()).err);
    Seen(why + ": GetQcCate", qc::GetQcCate(qc.get(), 7, Db()).err);
    Seen(why + ": SetImage", qc::SetImage(qc.get(), com::VARIANT_FALSE, 7,
                                          com::Variant::Bytes(std::vector<std::uint8_t>{1}), Db())
                                 .err);
    Seen(why + ": GetImage", qc::GetImage(qc.get(), 7, Db()).err);
    com::ErrorRecord info;
    if (com::GetErrorInfo(&info) == com::S_OK) {
      Seen(why + ": error info", info.source + u" " + info.description);
    }

    // An ADO client opening the same settings itself.
    try {
      // Takes the password from kPassword, not from the registry, so the case with an overlong PWD
      // leaves this string as it is. Server() reads the registry anew, so a changed Server value
      // reaches this open too.
      ado::Connection c = ado::Connection::Create();
      c.Open(u"Provider=SQLOLEDB.1;Password=" + ado::QuoteConnectionValue(kPassword) +
             u";User ID=qc_app;Initial Catalog=QcErp;Data Source=" + Server());
      c.Close();
    } catch (const com::Error& e) {
      Seen(why + ": ADO open", e.source() + u" " + e.description());
    }

#ifdef ORLINDE_TOOL
    for (const char* method : {"BillList", "GetContent"}) {
      CommandResult r = RunCommand(
          {ORLINDE_TOOL, "call", "Orlinde.QC_ArtQc", method, "vlngArtID=7", "vstrDB=QcErp"});
      Seen(why + ": orlinde call " + std::string(method), Utf16(r.output));
      r = RunCommand({ORLINDE_TOOL, "call", "--json", "Orlinde.QC_ArtQc", method, "vlngArtID=7",
                      "vstrDB=QcErp"});
      Seen(why + ": orlinde call --json " + std::string(method), Utf16(r.output));
    }
#endif
  }

  // EXPECT rather than ASSERT, so that one find does not keep the remaining texts from being
  // searched. The failure message names the call without printing the text. Empty texts are
  // counted in texts_ too.
  void Seen(const std::string& where, const std::u16string& text) {
    ++texts_;
    EXPECT_EQ(Utf8(text).find(kTell), std::string::npos) << where << " shows the password";
  }

  std::u16string Server() const {
    std::u16string s;
    reg::GetString(reg::HKEY_LOCAL_MACHINE, kKey, u"Server", &s);
    return s;
  }

  int texts_ = 0;
};

// One way to make connections fail. heal must undo what inject changed, because the cases share
// one database and one registry and run one after another.
struct Breakage {
  const char* name;
  std::function<void(SecretsTest&)> inject;
  std::function<void(SecretsTest&)> heal;
};

TEST_F(SecretsTest, NoFailingConnectionShowsThePassword) {
  const std::u16string server = Server();
  const fs::path db = DatabasePath();
  // In the same directory as the database, so that the renames stay within one file system;
  // fs::rename cannot move a file to another.
  const fs::path aside = db.string() + ".aside";
  auto setServer = [](const std::u16string& v) {
    ASSERT_EQ(reg::SetString(reg::HKEY_LOCAL_MACHINE, kKey, u"Server", v), reg::ERROR_SUCCESS);
  };
  const Breakage cases[] = {
      {"no database file", [&](SecretsTest&) { fs::rename(db, aside); },
       [&](SecretsTest&) { fs::rename(aside, db); }},
      {"not a database",
       [&](SecretsTest&) {
         // The database must be out of the way before the text takes its path. The temporary
         // stream closes at the end of its statement, so the text is written before the first
         // call, and heal's rename replaces it.
         fs::rename(db, aside);
         std::ofstream(db) << "this is not a database, the password is not here either";
       },
       [&](SecretsTest&) { fs::rename(aside, db); }},
      {"no data directory",
       [&](SecretsTest& t) { setServer(Utf16((t.Dir() / "nowhere").string())); },
       [&](SecretsTest&) { setServer(server); }},
      {"no Server value",
       [&](SecretsTest&) {
         reg::HKEY k = nullptr;
         ASSERT_EQ(
             reg::RegOpenKeyExW(reg::HKEY_LOCAL_MACHINE, kKey.c_str(), 0, reg::KEY_SET_VALUE, &k),
             reg::ERROR_SUCCESS);
         reg::RegDeleteValueW(k, u"Server");
         reg::RegCloseKey(k);
       },
       [&](SecretsTest&) { setServer(server); }},
      {"a Server value with no data",
       [&](SecretsTest&) {
         reg::HKEY k = nullptr;
         ASSERT_EQ(
             reg::RegOpenKeyExW(reg::HKEY_LOCAL_MACHINE, kKey.c_str(), 0, reg::KEY_SET_VALUE, &k),
             reg::ERROR_SUCCESS);
         // The value exists as a REG_SZ of zero bytes, without even a terminating null, which a
         // reader meets differently from a missing value.
         reg::RegSetValueExW(k, u"Server", 0, reg::REG_SZ, nullptr, 0);
         reg::RegCloseKey(k);
       },
       [&](SecretsTest&) { setServer(server); }},
      {"no provider for the connection string",
       [&](SecretsTest&) {
         reg::DeleteTree(reg::HKEY_LOCAL_MACHINE, u"Software\\Orlinde\\Providers");
       },
       [&](SecretsTest&) {
         // inject removed the whole key; heal writes back just the provider that the connection
         // string in CallEverything names.
         reg::SetString(reg::HKEY_LOCAL_MACHINE, u"Software\\Orlinde\\Providers", u"SQLOLEDB.1",
                        u"sqlite");
       }},
      {"a password too long for the settings buffer",
       [&](SecretsTest&) {
         // 16 + 300 = 316 characters, the known password first, so a copy cut off anywhere after
         // the 16th character still contains kTell.
         reg::SetString(reg::HKEY_LOCAL_MACHINE, kKey, u"PWD",
                        std::u16string(kPassword) + std::u16string(300, u'x'));
       },
       [&](SecretsTest&) { reg::SetString(reg::HKEY_LOCAL_MACHINE, kKey, u"PWD", kPassword); }},
  };
  for (const Breakage& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed assertion inside inject or CallEverything returns from that function only, so heal
    // still runs and the next case starts from restored settings.
    c.inject(*this);
    CallEverything(c.name);
    c.heal(*this);
  }

  // Everything the event log holds, raw and as the orlinde command shows it.
  const std::string log = ReadWhole(EventLogFile());
  // A log that could not be read comes back empty, and the search below would then pass without
  // checking anything.
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find(kTell), std::string::npos) << "the event log shows the password";
#ifdef ORLINDE_TOOL
  CommandResult events = RunCommand({ORLINDE_TOOL, "events", "--file", EventLogFile().string()});
  EXPECT_EQ(events.exitCode, 0) << events.output;
  EXPECT_EQ(events.output.find(kTell), std::string::npos) << "orlinde events shows the password";
#endif
  EXPECT_GT(texts_, 0);

  // And with the settings whole again, the same calls work.
  auto qc = CreateQcArtQc();
  auto listed = qc::BillList(qc.get(), 0, Db());
  EXPECT_TRUE(listed.rs) << Utf8(listed.err);
}

}  // namespace
}  // namespace orlinde::test
