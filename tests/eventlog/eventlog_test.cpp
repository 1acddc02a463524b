/*
 * Sends reports through ReportEvent and checks what arrives at each place a report can go: a file
 * of JSON lines, a syslog socket, the journal's socket, and standard error when none of these can
 * take it. The sink is chosen by environment variables read at the time of the report, so a test
 * sets its variable first and the fixture clears all three beforehand. The socket tests bind the
 * receiving end themselves and then report and read on one thread, which works because the kernel
 * holds the message until it is read. The file tests parse the lines back and compare whole texts,
 * and also cover writers in parallel and files the sink must refuse.
 */
#include "platform/eventlog/eventlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/utf.h"
#include "testing/scratch.h"

namespace {

namespace fs = std::filesystem;

// A fresh directory per test; the sink variables are restored afterwards.
class EventLogTest : public ::testing::Test {
 protected:
  // Parses with exceptions off, so a bad line comes back as a discarded value: it fails the test
  // with its text and reading goes on. A file that is missing gives an empty list, not a failure,
  // so callers must check how many entries they got.
  std::vector<nlohmann::json> ReadEntries(const fs::path& file) {
    std::ifstream in(file);
    std::vector<nlohmann::json> entries;
    for (std::string line; std::getline(in, line);) {
      nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(entry.is_discarded()) << "not one JSON object: " << line;
      if (!entry.is_discarded()) entries.push_back(std::move(entry));
    }
    return entries;
  }

  // A socket standing in for the log daemon's.
  int Listen(int type, const fs::path& path) {
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds, so the last byte stays zero from the
    // initialisation above and ends the path.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (type == SOCK_STREAM) {
      // Only a stream socket listens. The backlog lets a reporter connect, send and close before
      // the test gets to accept, which one thread needs.
      EXPECT_EQ(::listen(fd, 4), 0);
    }
    ::setenv("ORLINDE_SYSLOG_SOCKET", path.c_str(), 1);
    // The descriptor is the caller's to close.
    return fd;
  }

  // What the report wrote on standard error.
  template <class F>
  std::string Stderr(F f) {
    // GoogleTest captures the descriptor itself, so text written straight to it is caught as well
    // as stream output. Captures do not nest: f must not start one.
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
  }

  // Declared first because dir_ is initialised from it, and so destroyed last, after the variables
  // have been restored.
  orlinde::test::TempDir scratch_{"orlinde-log"};
  fs::path dir_ = scratch_.path();
  // Each test starts with no sink named; whatever was named before is back afterwards.
  orlinde::test::ScopedEnv eventLog_{"ORLINDE_EVENTLOG", std::nullopt};
  orlinde::test::ScopedEnv syslog_{"ORLINDE_SYSLOG_SOCKET", std::nullopt};
  orlinde::test::ScopedEnv journal_{"ORLINDE_JOURNAL_SOCKET", std::nullopt};
};

// s has the shape: '9' a digit, '_' a digit or blank, 'A' an upper-case and 'a' a lower-case
// letter, any other character itself.
bool HasShape(std::string_view s, std::string_view shape) {
  // The loop indexes both strings with one counter, so unequal lengths have to be turned away
  // first.
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = false;
    switch (shape[i]) {
      case '9':
        ok = c >= '0' && c <= '9';
        break;
      case '_':
        ok = c == ' ' || (c >= '0' && c <= '9');
        break;
      case 'A':
        ok = c >= 'A' && c <= 'Z';
        break;
      case 'a':
        ok = c >= 'a' && c <= 'z';
        break;
      default:
        // In "9999-99-99T99" the dashes and the T stand for themselves. A literal '9', '_', 'A' or
        // 'a' cannot be asked for.
        ok = c == shape[i];
    }
    if (!ok) return false;
  }
  return true;
}

// Holds what a JSON writer must escape or encode: CR LF, quotes, a backslash, a tab, a control
// character and non-ASCII text. It ends in a field with no value, so a trimmed trailing blank
// would show.
const std::u16string kReport =
    u"Method: Orlinde.GetContent\r\n Thread ID: 0x1A2B\r\n Err.Number: -2147217900\r\n"
    u" Err.Description: \"quoted\" \\ back\tslash 非法物品标识！\x01\r\n Err.Source: ";

TEST_F(EventLogTest, FileSinkWritesOneJsonLinePerEntry) {
  fs::path file = dir_ / "events.jsonl";
  ::setenv("ORLINDE_EVENTLOG", file.c_str(), 1);
  ASSERT_TRUE(eventlog::ReportEvent(u"Orlinde", eventlog::EVENTLOG_ERROR_TYPE, 7, kReport));
  // The second report has quotes in its source, event number 0 and an empty text, which must still
  // make an entry of its own.
  ASSERT_TRUE(eventlog::ReportEvent(u"Src \"x\"", eventlog::EVENTLOG_WARNING_TYPE, 0, u""));

  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The sink created this file, so the mode is its doing: readable and writable by the owner
  // alone. The mask drops the file-type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<nlohmann::json> entries = ReadEntries(file);
  ASSERT_EQ(entries.size(), 2u);
  const nlohmann::json& e = entries[0];
  EXPECT_EQ(e["type"], "error");
  EXPECT_EQ(e["source"], "Orlinde");
  EXPECT_EQ(e["event_id"], 7);
  EXPECT_EQ(e["pid"], ::getpid());
  EXPECT_EQ(e["tid"], eventlog::CurrentThreadId());
  // Parsing has undone the escapes, so this compares the complete text, control character
  // included.
  EXPECT_EQ(e["message"].get<std::string>(), com::Utf16ToUtf8(kReport));
  EXPECT_TRUE(HasShape(e["time"].get<std::string>(), "9999-99-99T99:99:99.999999Z")) << e["time"];
  EXPECT_EQ(entries[1]["type"], "warning");
  EXPECT_EQ(entries[1]["source"], "Src \"x\"");
  EXPECT_EQ(entries[1]["message"], "");

  // CR LF stays visible as escapes inside the one line.
  std::ifstream in(file);
  std::string first;
  std::getline(in, first);
  EXPECT_NE(first.find(R"(GetContent\r\n Thread ID)"), std::string::npos) << first;
}

TEST_F(EventLogTest, ConcurrentFileWritersNeitherLoseNorInterleave) {
  fs::path file = dir_ / "events.jsonl";
  ::setenv("ORLINDE_EVENTLOG", file.c_str(), 1);
  constexpr int kProcesses = 2;
  constexpr int kThreads = 6;
  constexpr int kEntries = 150;
  // Long entries make a torn or interleaved write show.
  auto writeAll = [&](const std::string& who) {
    // A failed report does not end the loop; it only turns the result false, so the other entries
    // are still written and counted.
    bool ok = true;
    for (int i = 0; i < kEntries; ++i) {
      // Each text begins with its own mark, such as "p0#17", up to the first CR LF. The 600 wide
      // characters take three bytes each in UTF-8, 1800 in all.
      std::u16string text = com::Utf8ToUtf16(who + "#" + std::to_string(i)) + u"\r\n" +
                            std::u16string(600, u'写') + u"\r\n" + kReport;
      ok &= eventlog::ReportEvent(u"Orlinde", eventlog::EVENTLOG_ERROR_TYPE, 1, text);
    }
    return ok;
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves by _exit, so it neither runs the fixture's destructors, which would touch
    // the scratch directory the parent still uses, nor goes on to further tests. Forking comes
    // before the threads start, as a child copied from a threaded process could inherit a lock
    // nobody will release.
    if (pid == 0) _exit(writeAll("p" + std::to_string(p)) ? 0 : 1);
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  // One char per thread, not vector<bool>, whose packed bits would make neighbouring threads write
  // the same byte.
  std::vector<char> results(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { results[t] = writeAll("t" + std::to_string(t)); });
  }
  // All threads are joined and all children waited for before the file is read, so nothing is
  // still being appended.
  for (std::thread& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (char ok : results) EXPECT_TRUE(ok);

  std::set<std::string> seen;
  std::set<std::uint64_t> tids;
  const std::string tail =
      "\r\n" + com::Utf16ToUtf8(std::u16string(600, u'写')) + "\r\n" + com::Utf16ToUtf8(kReport);
  for (const nlohmann::json& e : ReadEntries(file)) {
    std::string message = e["message"];
    // Splits the mark from the rest: the rest must equal the common tail exactly, and the mark
    // must not have been seen before.
    std::size_t cut = message.find("\r\n");
    ASSERT_NE(cut, std::string::npos) << message;
    EXPECT_EQ(message.substr(cut), tail);
    EXPECT_TRUE(seen.insert(message.substr(0, cut)).second) << "twice: " << message.substr(0, cut);
    tids.insert(e["tid"].get<std::uint64_t>());
  }
  // (2 + 6) * 150 = 1200 different marks, so no entry is lost. Each child reports from its single
  // thread, which makes 2 + 6 = 8 thread ids.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>((kProcesses + kThreads) * kEntries));
  EXPECT_EQ(tids.size(), static_cast<std::size_t>(kProcesses + kThreads));
}

TEST_F(EventLogTest, SyslogDatagramCarriesTagSeverityAndLines) {
  int fd = Listen(SOCK_DGRAM, dir_ / "log");
  ASSERT_TRUE(eventlog::ReportEvent(u"Orlinde", eventlog::EVENTLOG_ERROR_TYPE, 1,
                                    u"Method: Orlinde.Edit\r\n Err.Number: 5"));
  ASSERT_TRUE(eventlog::ReportEvent(u"My App:x", eventlog::EVENTLOG_INFORMATION_TYPE, 1, u"i"));
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  std::string first(buf, static_cast<std::size_t>(n));
  // <user.err>, an RFC 3164 time stamp, the source as tag with our pid, then the lines.
  const std::string stamp = "<11>Aaa _9 99:99:99 ";
  // The leading number is the facility times 8 plus the severity: user is 1 and err is 3, giving
  // 11. The information entry further down has severity 6, giving 14.
  ASSERT_GT(first.size(), stamp.size());
  EXPECT_TRUE(HasShape(first.substr(0, stamp.size()), stamp)) << first;
  // The comparison runs to the end of the datagram: CR LF has become a lone LF and no newline
  // follows the last line. A source equal to the identifier is not repeated before the text.
  EXPECT_EQ(first.substr(stamp.size()),
            "Orlinde[" + std::to_string(::getpid()) + "]: Method: Orlinde.Edit\n Err.Number: 5");
  n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  std::string second(buf, static_cast<std::size_t>(n));
  // Every source under the one identifier, its own name leading the text.
  EXPECT_EQ(second.rfind("<14>", 0), 0u) << second;
  EXPECT_NE(second.find(" Orlinde[" + std::to_string(::getpid()) + "]: My App:x: i"),
            std::string::npos)
      << second;
  ::close(fd);
}

TEST_F(EventLogTest, SyslogFallsBackToAStreamSocket) {
  // Only a stream socket is bound at this path, and a datagram socket cannot connect to one, so
  // the report succeeds only by trying the other type.
  int fd = Listen(SOCK_STREAM, dir_ / "log");
  ASSERT_TRUE(eventlog::ReportEvent(u"Orlinde", eventlog::EVENTLOG_ERROR_TYPE, 1, u"a\r\nb"));
  int conn = ::accept(fd, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  std::string got;
  char buf[512];
  // Reads until the end of the stream, which comes when the reporting side closes its connection.
  // If that stayed open, this loop would block.
  for (ssize_t n; (n = ::recv(conn, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), '\0');  // the stream framing: one NUL after each message
  EXPECT_NE(got.find("]: a\nb"), std::string::npos) << got;
  ::close(conn);
  ::close(fd);
}

// With no log to take it, the report goes to standard error rather than nowhere; a file that
// cannot be appended to is said so once.
TEST_F(EventLogTest, AnUnreachableSinkSendsTheReportToStandardError) {
  const std::string noDir = (dir_ / "no" / "such" / "events.jsonl").string();
  ::setenv("ORLINDE_EVENTLOG", noDir.c_str(), 1);
  // Both reports run inside one capture, so that a complaint made a second time would be seen.
  std::string err = Stderr([] {
    EXPECT_FALSE(eventlog::ReportEvent(u"Orlinde", eventlog::EVENTLOG_ERROR_TYPE, 1, kReport));
    EXPECT_FALSE(eventlog::ReportEvent(u"Orlinde", eventlog::EVENTLOG_ERROR_TYPE, 2, u"again"));
  });
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(
      err.find("Orlinde[" + pid + "]: cannot append to the event-log file (ORLINDE_EVENTLOG)"), 0u)
      << err;
  // The second search starts one character past the first hit, so it finds only a repetition.
  EXPECT_EQ(err.find("cannot append", err.find("cannot append") + 1), std::string::npos)
      << "said twice: " << err;
  // Each further line of a report is set in by four blanks. The text's own leading blank makes it
  // five here.
  EXPECT_NE(err.find("Orlinde[" + pid +
                     "]: Orlinde (error, event 1): Method: Orlinde.GetContent\n"
                     "     Thread ID: 0x1A2B\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Orlinde (error, event 2): again\n"), std::string::npos) << err;
  // The sink must not create missing directories on the way to its file.
  EXPECT_FALSE(fs::exists(dir_ / "no"));

  ::unsetenv("ORLINDE_EVENTLOG");
  ::setenv("ORLINDE_JOURNAL_SOCKET", (dir_ / "no-journal").c_str(), 1);
  ::setenv("ORLINDE_SYSLOG_SOCKET", (dir_ / "no-syslog").c_str(), 1);
  // Both sockets are named but nothing is bound at either path. The exact comparison below also
  // shows that no complaint about them is added to the report.
  err = Stderr([] {
    EXPECT_FALSE(
        eventlog::ReportEvent(u"Felvaro.SM_User", eventlog::EVENTLOG_WARNING_TYPE, 3, u"a\r\nb"));
  });
  EXPECT_EQ(err, "Orlinde[" + pid + "]: Felvaro.SM_User (warning, event 3): a\n    b\n");
}

// The file is opened only as this account's own regular file that nobody else can write: a
// link once appended an entry to the registry file, a FIFO once held the caller.
TEST_F(EventLogTest, AFileThatIsNotOurOwnPlainFileIsNeverWritten) {
  const fs::path registry = dir_ / "registry.reg";
  { std::ofstream(registry) << "Windows Registry Editor Version 5.00\n"; }
  const std::string registryText = "Windows Registry Editor Version 5.00\n";
  // The link leads to an ordinary file of this account, so only the link itself can be the ground
  // for refusal.
  fs::create_symlink(registry, dir_ / "link.jsonl");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.jsonl").c_str(), 0600), 0);
  // A reader on the FIFO, so that the open itself would succeed and a write could block.
  const int reader = ::open((dir_ / "fifo.jsonl").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  { std::ofstream(dir_ / "shared.jsonl") << ""; }
  // Set by chmod, since the umask could take the group's write bit from a mode given at creation.
  ASSERT_EQ(::chmod((dir_ / "shared.jsonl").c_str(), 0620), 0);
  fs::create_directory(dir_ / "open");
  // Here the file does not exist yet; it is the directory's mode that must rule it out, before
  // anything is created in it.
  ASSERT_EQ(::chmod((dir_ / "open").c_str(), 0777), 0);
  struct Case {
    fs::path file;
    const char* says;
  };
  std::vector<Case> cases = {
      {dir_ / "link.jsonl", "is a symbolic link"},
      {dir_ / "fifo.jsonl", "is not a regular file"},
      {dir_ / "shared.jsonl", "writable by group or others (mode 0620"},
      {dir_ / "open" / "events.jsonl", "writable by group or others (mode 0777)"},
  };
  // Only root may give a file to another user, so this case joins the list only when the test runs
  // as root.
  if (::geteuid() == 0) {
    { std::ofstream(dir_ / "theirs.jsonl") << ""; }
    ASSERT_EQ(::chown((dir_ / "theirs.jsonl").c_str(), 4242, 4242), 0);
    cases.push_back({dir_ / "theirs.jsonl", "belongs to user 4242"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    ::setenv("ORLINDE_EVENTLOG", c.file.c_str(), 1);
    // The reason is expected for each file in turn, so a complaint about one path must not silence
    // the next.
    const std::string err = Stderr([] {
      EXPECT_FALSE(eventlog::ReportEvent(u"Orlinde", eventlog::EVENTLOG_ERROR_TYPE, 1, kReport));
    });
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
  std::ifstream in(registry);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), registryText);
  char buf[64];
  // A non-blocking read gives 0 when no writer has the FIFO open and -1 when one has but wrote
  // nothing. Either will do; a single byte would not.
  EXPECT_LT(::read(reader, buf, sizeof buf), 1);
  ::close(reader);
  EXPECT_FALSE(fs::exists(dir_ / "open" / "events.jsonl"));
  ::chmod((dir_ / "open").c_str(), 0700);
}

// The journal's native protocol: the text, its priority, the one identifier, and the source,
// event and thread as fields of their own.
TEST_F(EventLogTest, JournalEntriesCarryTheSourceAsAField) {
  const fs::path socket = dir_ / "journal";
  // Bound here and not through Listen, which would name the socket as the syslog one.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::setenv("ORLINDE_JOURNAL_SOCKET", socket.c_str(), 1);
  ASSERT_TRUE(eventlog::ReportEvent(u"Istrimon.QC_Cate", eventlog::EVENTLOG_ERROR_TYPE, 7,
                                    u"Method: X\r\n Err.Number: 5"));
  char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  const std::string got(buf, static_cast<std::size_t>(n));
  const std::string message = "Istrimon.QC_Cate: Method: X\n Err.Number: 5";
  // A value with a line break is framed as its name, a newline, its length as 64 bits with the low
  // byte first, the bytes and a newline. This message has 42 bytes, so only the first length byte
  // is not zero; it must stay below 256 for the loop to be right.
  std::string framed = "MESSAGE\n";
  for (int i = 0; i < 8; ++i) framed.push_back(static_cast<char>(i == 0 ? message.size() : 0));
  framed += message + "\n";
  EXPECT_EQ(got.rfind(framed, 0), 0u) << got;
  // These fields are looked for anywhere in the datagram, so their order is free. Priority 3 is
  // the syslog severity for an error.
  for (const std::string& field : std::vector<std::string>{
           "PRIORITY=3\n", "SYSLOG_IDENTIFIER=Orlinde\n", "ORLINDE_SOURCE=Istrimon.QC_Cate\n",
           "ORLINDE_EVENT_ID=7\n", "SYSLOG_PID=" + std::to_string(::getpid()) + "\n",
           "TID=" + std::to_string(eventlog::CurrentThreadId()) + "\n"}) {
    EXPECT_NE(got.find(field), std::string::npos) << field << " in " << got;
  }
  ::close(fd);
}

TEST_F(EventLogTest, ThreadIdIsTheKernelsAndDiffersPerThread) {
  std::uint64_t main = eventlog::CurrentThreadId();
  // On Linux the first thread of a process has the process id as its thread id.
  EXPECT_EQ(main, static_cast<std::uint64_t>(::getpid()));  // gtest runs tests on the main thread
  std::uint64_t other = 0;
  std::thread([&] { other = eventlog::CurrentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  // The main thread is still running while the other one lives, so the kernel cannot give both the
  // same id.
  EXPECT_NE(other, main);
}

}  // namespace
