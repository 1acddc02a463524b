// The file on disk: creation, links, other writers, and the permission rules.
#include <grp.h>
#include <gtest/gtest.h>

#include <optional>

#include "platform/registry/store.h"
#include "tests/registry/registry_fixture.h"

namespace {

using namespace orlinde_registry_test;
using namespace reg;
using namespace std::literals;
namespace fs = std::filesystem;

TEST_F(RegistryTest, MissingFileIsEmptyUntilFirstWriteCreatesItPrivate) {
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software", u"x").rc, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(LastLoadError(), "");
  EXPECT_EQ(RegistryPath(), file_.string());
  EXPECT_FALSE(fs::exists(file_));
  mode_t oldMask = ::umask(0);  // the mode must not depend on the umask
  LSTATUS rc = SetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"PWD", u"secret");
  ::umask(oldMask);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  struct stat st;
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((file_.string() + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 2);
}

TEST_F(RegistryTest, WriteThroughALinkReplacesItsTarget) {
  fs::create_directory(dir_ / "real", dir_);
  fs::permissions(dir_ / "real", fs::perms::owner_all);
  fs::path target = dir_ / "real" / "settings.reg";
  WriteFile(target, "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\S]\n\"a\"=\"1\"\n");
  fs::create_symlink(target, file_);
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"b", u"2"), ERROR_SUCCESS);
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_NE(ReadFile(target).find("\"a\"=\"1\"\n\"b\"=\"2\"\n"), std::string::npos)
      << ReadFile(target);
}

TEST_F(RegistryTest, ChangeByAnotherWriterIsSeenAtNextRead) {
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"Server", u"first"), ERROR_SUCCESS);
  std::u16string value;
  ASSERT_EQ(GetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"Server", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, u"first");
  WriteRegistry(
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\S]\n"
      "\"Server\"=\"second\"\n");
  ASSERT_EQ(GetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"Server", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, u"second");
  // A write starts from what the file holds now, not from what this process saw.
  WriteRegistry(
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\S]\n"
      "\"Server\"=\"third\"\n\"Other\"=\"o\"\n");
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"New", u"n"), ERROR_SUCCESS);
  ASSERT_EQ(GetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"Other", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, u"o");
  ASSERT_EQ(GetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"Server", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, u"third");
}

TEST_F(RegistryTest, FileOrDirectoryWritableByOthersIsRefused) {
  const std::string text =
      "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software\\S]\n\"a\"=\"1\"\n";
  struct Case {
    mode_t fileMode;
    mode_t dirMode;
    const char* says;
  };
  const Case cases[] = {
      {0620, 0700, "writable by group or others (mode 0620)"},
      {0602, 0700, "writable by group or others (mode 0602)"},
      {0600, 0770, "directory is writable by group or others"},
      {0600, 0707, "directory is writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    WriteRegistry(text);
    ASSERT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\S", u"a").rc, ERROR_SUCCESS);
    ASSERT_EQ(::chmod(file_.c_str(), c.fileMode), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), c.dirMode), 0);
    EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\S", u"a").rc, ERROR_ACCESS_DENIED);
    EXPECT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"b", u"x"), ERROR_ACCESS_DENIED);
    std::string error = LastLoadError();
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\S", u"a").rc, ERROR_SUCCESS);
    EXPECT_EQ(LastLoadError(), "");
  }
  // A sticky shared directory (like /tmp) cannot be used to replace our file.
  ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\S", u"a").rc, ERROR_SUCCESS);
}

// The installed file's lock is state in the system's lock directory; any other file's lock is
// beside it, so that every writer of one file takes the same lock.
TEST(RegistryLock, TheInstalledFilesLockIsInTheLockDirectory) {
  const std::string installed = detail::DefaultPath();
  const std::string lock = detail::LockPathFor(installed);
  EXPECT_NE(lock.rfind("/etc/", 0), 0u) << lock;  // not in the configuration tree
  EXPECT_EQ(lock.substr(lock.rfind('/')), installed.substr(installed.rfind('/')) + ".lock");
  EXPECT_EQ(detail::LockPathFor("/tmp/elsewhere/registry.reg"), "/tmp/elsewhere/registry.reg.lock");
  const std::string beside = installed.substr(0, installed.rfind('/')) + "/other.reg";
  EXPECT_EQ(detail::LockPathFor(beside), beside + ".lock");
}

// Whoever can write a directory on the way to the file can replace it: the target of a link
// and every directory above the file are examined as the file's own directory is.
TEST_F(RegistryTest, ADirectoryOthersCanWriteAnywhereOnTheWayIsRefused) {
  const std::string text =
      "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software\\S]\n\"a\"=\"1\"\n";
  const fs::path open = dir_ / "open";
  fs::create_directories(open / "inner");
  fs::permissions(open / "inner", fs::perms::owner_all);
  WriteFile(open / "inner" / "settings.reg", text);
  WriteFile(open / "settings.reg", text);
  struct Case {
    const char* name;
    fs::path registry;
    fs::path link;  // made to point at registry, when set
    std::string refusedDir;
  };
  const Case cases[] = {
      {"a link into it", open / "settings.reg", file_, open.string()},
      {"a directory below it", open / "inner" / "settings.reg", {}, open.string()},
      {"a link to a directory below it", open / "inner" / "settings.reg", file_, open.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file_);
    fs::path use = c.registry;
    if (!c.link.empty()) {
      fs::create_symlink(c.registry, c.link);
      use = c.link;
    }
    ::setenv("ORLINDE_REGISTRY", use.c_str(), 1);
    fs::permissions(open, fs::perms::owner_all);
    EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\S", u"a").rc, ERROR_SUCCESS)
        << LastLoadError();
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    // The directories are examined again when the file changes, which is what a writable
    // directory would let others do; a chmod is such a change.
    ASSERT_EQ(::chmod(c.registry.c_str(), 0600), 0);
    EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\S", u"a").rc, ERROR_ACCESS_DENIED);
    EXPECT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"b", u"x"), ERROR_ACCESS_DENIED);
    const std::string error = LastLoadError();
    EXPECT_EQ(error.rfind(c.refusedDir + ": refused: ", 0), 0u) << error;
    EXPECT_NE(error.find("writable by group or others (mode 0777)"), std::string::npos) << error;
  }
  ::chmod(open.c_str(), 0700);
}

// A password may be read by the file's owner and group, never by everybody; found when the
// file is read and when its mode changes after.
TEST_F(RegistryTest, APasswordInAFileEverybodyCanReadIsRefused) {
  const std::string head =
      "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software\\S]\n";
  struct Case {
    std::string values;
    mode_t mode;
    LSTATUS rc;
  };
  const Case cases[] = {
      {"\"Server\"=\"s\"\n\"PWD\"=\"secret\"\n", 0644, ERROR_ACCESS_DENIED},
      {"\"pwd\"=hex:01\n", 0604, ERROR_ACCESS_DENIED},
      {"\"Server\"=\"s\"\n\"PWD\"=\"secret\"\n", 0640, ERROR_SUCCESS},
      {"\"Server\"=\"s\"\n\"PWD\"=\"\"\n", 0644, ERROR_SUCCESS},
      {"\"Server\"=\"s\"\n", 0644, ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values + " " + std::to_string(c.mode));
    WriteFile(file_, head + c.values, c.mode);
    EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\S", u"Server").rc,
              c.rc == ERROR_SUCCESS && c.values.find("Server") == std::string::npos
                  ? ERROR_FILE_NOT_FOUND
                  : c.rc);
    if (c.rc != ERROR_SUCCESS) {
      EXPECT_NE(LastLoadError().find("refused: the registry file holds a password (PWD) and is "
                                     "readable by others (mode 0" +
                                     std::to_string(c.mode / 64) + std::to_string(c.mode / 8 % 8) +
                                     std::to_string(c.mode % 8) + "); chmod o-r"),
                std::string::npos)
          << LastLoadError();
    }
  }
  // Read while private, then opened to everybody.
  WriteFile(file_, head + "\"PWD\"=\"secret\"\n", 0600);
  ASSERT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\S", u"PWD").rc, ERROR_SUCCESS);
  ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\S", u"PWD").rc, ERROR_ACCESS_DENIED);
  // A write that would put a password into a file everybody reads is refused.
  WriteFile(file_, head + "\"Server\"=\"s\"\n", 0644);
  EXPECT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"PWD", u"secret"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadFile(file_), head + "\"Server\"=\"s\"\n");
  ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\S", u"Server").rc, ERROR_SUCCESS);
}

// The service account's model: the account owns the directory, the file and its lock; root
// writes for it and leaves all three as they were; a caller in the file's group reads it; a
// caller who may not write the directory is told so before anything is touched.
class ServiceAccountTest : public RegistryTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other accounts";
    RegistryTest::SetUp();
    const char* old = std::getenv("ORLINDE_SERVICE_USER");
    savedUser_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("ORLINDE_SERVICE_USER", "daemon", 1);  // uid 1 on every Debian system
  }
  void TearDown() override {
    if (::geteuid() != 0) return;
    if (savedUser_) {
      ::setenv("ORLINDE_SERVICE_USER", savedUser_->c_str(), 1);
    } else {
      ::unsetenv("ORLINDE_SERVICE_USER");
    }
    RegistryTest::TearDown();
  }
  // Runs f in a child process as uid with the one group gid; its exit status.
  template <class F>
  int AsUser(uid_t uid, gid_t gid, F f) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(99);
      _exit(f());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::optional<std::string> savedUser_;
};

TEST_F(ServiceAccountTest, RootWritesKeepTheOwnerGroupAndModeAndTheGroupReads) {
  constexpr uid_t kService = 1;
  constexpr gid_t kGroup = 1;
  constexpr uid_t kCaller = 4242;  // another account, in the file's group
  WriteFile(file_,
            "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software\\S]\n"
            "\"PWD\"=\"secret\"\n",
            0640);
  ASSERT_EQ(::chown(file_.c_str(), kService, kGroup), 0);
  ASSERT_EQ(::chown(dir_.c_str(), kService, kGroup), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0750), 0);

  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"Server", u"db1"), ERROR_SUCCESS)
      << LastLoadError();
  struct stat st;
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kService);
  EXPECT_EQ(st.st_gid, kGroup);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat((file_.string() + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kService);

  // The service account itself writes: the lock root made is its own.
  EXPECT_EQ(AsUser(kService, kGroup,
                   [] {
                     return SetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"UserID", u"u") ==
                                    ERROR_SUCCESS
                                ? 0
                                : 1;
                   }),
            0);
  // A caller in the group reads the password; writing is refused with the way out.
  const std::string dir = dir_.string();
  EXPECT_EQ(
      AsUser(kCaller, kGroup,
             [&] {
               std::u16string pwd;
               if (GetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"PWD", &pwd) != ERROR_SUCCESS ||
                   pwd != u"secret") {
                 return 1;
               }
               if (SetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"x", u"y") !=
                   ERROR_ACCESS_DENIED) {
                 return 2;
               }
               const std::string error = LastLoadError();
               return error == dir +
                                   ": cannot write the registry: this account (user 4242) "
                                   "may not write in its directory, which belongs to "
                                   "user 1; run the command as that account (sudo -u) "
                                   "or as root"
                          ? 0
                          : 3;
             }),
      0);
  std::u16string user;
  ASSERT_EQ(GetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"UserID", &user), ERROR_SUCCESS);
  EXPECT_EQ(user, u"u");
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kService);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
}

// Root making the file in the account's directory makes it the account's.
TEST_F(ServiceAccountTest, ANewFileInTheAccountsDirectoryIsTheAccounts) {
  ASSERT_EQ(::chown(dir_.c_str(), 1, 1), 0);
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"PWD", u"p"), ERROR_SUCCESS);
  struct stat st;
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
}

}  // namespace
