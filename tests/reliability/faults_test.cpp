// Faults of the environment during a document write: a read-only database file, a full disk,
// a missing table, an unregistered session component, a class missing from the catalog.
// Each ends with its failure and an event-log report, leaves the database as it was, and the
// same call works once the fault is gone.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/ado/sessions.h"
#include "platform/com/activation.h"
#include "platform/complus/complus.h"
#include "testing/qc_calls.h"
#include "tests/support/erp_fixture.h"

namespace orlinde::test {
namespace {

constexpr int kArticle = 7;

// Root writes any file; a service account would not. Drops the override from this thread's
// effective capabilities (kept in its permitted set) while it lives.
class NoDacOverride {
 public:
  NoDacOverride() {
    if (::geteuid() != 0) return;
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &hdr, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    active_ = ::syscall(SYS_capset, &hdr, reduced) == 0;
  }
  ~NoDacOverride() {
    if (!active_) return;
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    ::syscall(SYS_capset, &hdr, saved_);
  }
  NoDacOverride(const NoDacOverride&) = delete;
  NoDacOverride& operator=(const NoDacOverride&) = delete;

 private:
  __user_cap_data_struct saved_[2] = {};
  bool active_ = false;
};

// A disk that is full for this process: no file may grow past `limit` bytes.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    rlimit l{limit, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t oldHandler_;
};

class FaultsTest : public ErpFixture {
 protected:
  void SetUp() override {
    if (const char* b = std::getenv("ORLINDE_TEST_BACKEND"); b && std::string(b) != "sqlite") {
      GTEST_SKIP() << "file-level faults of the embedded database";
    }
    Exec(
        "INSERT INTO QC_Cate (ID, Name) VALUES ('C1', 'Castings');"
        "INSERT INTO FD_Article (ID, ArtCode, Name) VALUES (7, 'ART-7', 'Bolt');"
        "INSERT INTO FD_ArtPlan (ID, Type, QcCateID) VALUES (7, 'P', NULL);");
  }

  // Large enough that its rows cannot fit in a nearly full disk.
  static ado::Recordset BigDocument() {
    std::vector<Row> rows;
    for (int i = 1; i <= 300; ++i) {
      rows.push_back({Utf16(std::to_string(i)), u"Item", std::u16string(255, u's'), u"A", u"B",
                      std::u16string(255, u'm')});
    }
    return MakeItems(rows);
  }

  static std::string SchemaStatementFor(const std::string& table) {
    std::ifstream in(SchemaFile());
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    const auto at = text.find("CREATE TABLE " + table + " (");
    return text.substr(at, text.find(");", at) + 2 - at);
  }
};

struct FaultCase {
  const char* name;
  std::function<void(FaultsTest&)> inject;
  std::function<void(FaultsTest&)> heal;
  const char* label;  // the fault exit's label in vstrErr and in the report
  const char* cause;  // a piece of the description that names the cause
};

TEST_F(FaultsTest, EachFaultFailsCleanlyAndTheNextCallWorks) {
  std::unique_ptr<NoDacOverride> noOverride;
  const std::string felvaro = FelvaroLibrary();
  const FaultCase cases[] = {
      {"read-only database file",
       [&](FaultsTest& t) {
         std::filesystem::permissions(t.DatabasePath(), std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::group_read |
                                                            std::filesystem::perms::others_read);
         noOverride = std::make_unique<NoDacOverride>();
       },
       [&](FaultsTest& t) {
         noOverride.reset();
         std::filesystem::permissions(t.DatabasePath(), std::filesystem::perms::owner_write,
                                      std::filesystem::perm_options::add);
       },
       "Orlinde.AddNew", "readonly"},
      {"the item table is missing", [](FaultsTest& t) { t.Exec("DROP TABLE QC_ArtQcDetail"); },
       [](FaultsTest& t) {
         t.Exec(SchemaStatementFor("QC_ArtQcDetail"));
         t.Exec("CREATE INDEX IX_QC_ArtQcDetail_ArtID ON QC_ArtQcDetail (ArtID)");
       },
       "Orlinde.AddNew", "QC_ArtQcDetail"},
      {"the usage-log table is missing, after the items were written",
       [](FaultsTest& t) { t.Exec("DROP TABLE SM_UseLog"); },
       [](FaultsTest& t) { t.Exec(SchemaStatementFor("SM_UseLog")); }, "Share_Bus.MakeLog",
       "SM_UseLog"},
      {"the session component is not registered",
       [&](FaultsTest&) { ASSERT_EQ(com::RegisterServerLibrary(felvaro, true), com::S_OK); },
       [&](FaultsTest&) {
         ASSERT_EQ(com::RegisterServerLibrary(felvaro, false), com::S_OK);
         ASSERT_EQ(complus::InstallClass(u"Felvaro.SM_User", u"Felvaro"), com::S_OK);
       },
       "Share_Bus.GetUserLang", "SM_User"},
  };

  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Dump();
    const std::size_t logged = EventLogEntries().size();
    c.inject(*this);
    {
      auto qc = CreateQcArtQc();
      ado::Recordset items = BigDocument();
      auto r = qc::AddNew(qc.get(), kArticle, u"C1", items, Db());
      c.heal(*this);
      EXPECT_EQ(r.hr, com::S_OK);
      EXPECT_FALSE(r.ok);
      EXPECT_TRUE(EndsWith(r.err, Utf16(std::string("-") + c.label))) << Utf8(r.err);
      EXPECT_NE(Utf8(r.err).find(c.cause), std::string::npos) << Utf8(r.err);
    }
    EXPECT_TRUE(Dump() == before) << "the database changed";
    bool reported = false;
    for (const std::string& m : EventLogMessages(logged)) {
      reported = reported || m.rfind(std::string("Method: ") + c.label, 0) == 0;
    }
    EXPECT_TRUE(reported) << "no event-log report from " << c.label;

    // The fault is gone: the same call goes through, and is undone for the next case.
    auto qc = CreateQcArtQc();
    ado::Recordset items = BigDocument();
    auto r = qc::AddNew(qc.get(), kArticle, u"C1", items, Db());
    EXPECT_TRUE(r.ok) << Utf8(r.err);
    Exec(
        "DELETE FROM QC_ArtQcDetail; DELETE FROM SM_UseLog;"
        "UPDATE FD_ArtPlan SET QcCateID = NULL WHERE ID = 7");
  }
}

TEST_F(FaultsTest, AFullDiskWritesNothingAndTheNextCallWorks) {
  const std::string before = Dump();
  const std::size_t logged = EventLogEntries().size();
  Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  {
    // Room for the write-ahead log's first pages, not for the document's rows.
    FileSizeLimit fullDisk(64 * 1024);
    auto qc = CreateQcArtQc();
    ado::Recordset items = BigDocument();
    auto r = qc::AddNew(qc.get(), kArticle, u"C1", items, Db());
    if (r.hr == com::S_OK) {
      // The rows did not fit while the statements ran: the fault exit.
      EXPECT_FALSE(r.ok);
      EXPECT_TRUE(EndsWith(r.err, u"-Orlinde.AddNew")) << Utf8(r.err);
      EXPECT_NE(Utf8(r.err).find("full"), std::string::npos) << Utf8(r.err);
      EXPECT_GT(EventLogEntries().size(), logged);
    } else {
      // They did not fit when the transaction committed, after the method's vote: the call
      // fails as an aborted transaction, its result does not read True, and the report names
      // the class, the method and the cause.
      EXPECT_EQ(r.hr, com::CONTEXT_E_ABORTED);
      EXPECT_NE(r.raw, com::VARIANT_TRUE);
      bool reported = false;
      for (const std::string& m : EventLogMessages(logged)) {
        reported = reported || (m.find("Class: Orlinde.QC_ArtQc") != std::string::npos &&
                                m.find("Method: AddNew") != std::string::npos &&
                                m.find("disk") != std::string::npos);
      }
      std::string all;
      for (const std::string& m : EventLogMessages(logged)) all += m + "\n";
      EXPECT_TRUE(reported) << "no report of the failed commit in: " << all;
    }
  }
  EXPECT_TRUE(Dump() == before) << "the database changed";

  auto qc = CreateQcArtQc();
  ado::Recordset items = BigDocument();
  auto r = qc::AddNew(qc.get(), kArticle, u"C1", items, Db());
  EXPECT_EQ(r.hr, com::S_OK);
  EXPECT_TRUE(r.ok) << Utf8(r.err);
}

// The modes a database and its side files have, as the episode left them.
std::string Modes(const std::filesystem::path& db) {
  std::string out;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    const std::string p = db.string() + suffix;
    out += std::string(suffix) + ":" +
           (::stat(p.c_str(), &st) == 0 ? std::to_string(st.st_mode & 0777) : "none") + " ";
  }
  return out;
}

void SetReadOnly(const std::filesystem::path& db, bool readOnly) {
  using std::filesystem::perms;
  std::filesystem::permissions(
      db, perms::owner_write,
      readOnly ? std::filesystem::perm_options::remove : std::filesystem::perm_options::add);
}

// As a service account: the database is read-only for a while, with no connection open when
// it begins, so that the calls of the episode create its -wal and -shm files.
TEST_F(FaultsTest, AReadOnlyEpisodeHealsOnceTheFileCanBeWrittenAgain) {
  ado::provider::DrainPools();
  NoDacOverride serviceAccount;
  SetReadOnly(DatabasePath(), true);
  {
    auto qc = CreateQcArtQc();
    auto r = qc::AddNew(qc.get(), kArticle, u"C1", BigDocument(), Db());
    EXPECT_FALSE(r.ok);
    EXPECT_NE(Utf8(r.err).find("readonly"), std::string::npos) << Utf8(r.err);
  }
  const std::string during = Modes(DatabasePath());
  SetReadOnly(DatabasePath(), false);
  auto qc = CreateQcArtQc();
  auto r = qc::AddNew(qc.get(), kArticle, u"C1", BigDocument(), Db());
  EXPECT_TRUE(r.ok) << Utf8(r.err) << " (modes during the episode: " << during
                    << ", after: " << Modes(DatabasePath()) << ")";
}

// A session taken from the pool after the file was made read-only writes nothing.
TEST_F(FaultsTest, APooledSessionStopsWritingOnceTheFileIsReadOnly) {
  auto qc = CreateQcArtQc();
  ASSERT_TRUE(qc::AddNew(qc.get(), kArticle, u"C1", BigDocument(), Db()).ok);
  const std::string before = Dump();
  {
    NoDacOverride serviceAccount;
    SetReadOnly(DatabasePath(), true);
    auto r = qc::Edit(qc.get(), kArticle, u"C1", MakeItems({{u"1", u"Late", u"", u"A"}}), Db());
    SetReadOnly(DatabasePath(), false);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(Utf8(r.err).find("readonly"), std::string::npos) << Utf8(r.err);
  }
  EXPECT_TRUE(Dump() == before) << "a read-only database was written";
  auto r = qc::Edit(qc.get(), kArticle, u"C1", MakeItems({{u"1", u"Late", u"", u"A"}}), Db());
  EXPECT_TRUE(r.ok) << Utf8(r.err);
}

TEST_F(FaultsTest, AClassMissingFromTheCatalogWritesNothing) {
  const std::string before = Dump();
  ASSERT_EQ(complus::UninstallClass(u"Orlinde.QC_ArtQc"), com::S_OK);
  {
    // Created outside COM+: the object exists, but a voting method has no context to vote on.
    auto qc = CreateQcArtQc();
    ASSERT_TRUE(qc);
    ado::Recordset items = BigDocument();
    auto r = qc::AddNew(qc.get(), kArticle, u"C1", items, Db());
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(com::FAILED(r.hr) || !r.err.empty());
  }
  EXPECT_TRUE(Dump() == before) << "the database changed";
  EXPECT_FALSE(EventLogMessages().empty());

  ASSERT_EQ(complus::InstallClass(u"Orlinde.QC_ArtQc", u"Orlinde"), com::S_OK);
  auto qc = CreateQcArtQc();
  ado::Recordset items = BigDocument();
  auto r = qc::AddNew(qc.get(), kArticle, u"C1", items, Db());
  EXPECT_TRUE(r.ok) << Utf8(r.err);
}

}  // namespace
}  // namespace orlinde::test
