/*
 * Delivers one report to the first log sink that applies: a named file of JSON lines, the systemd
 * journal, a syslog socket, or standard error. ReportEvent reads the environment on each call,
 * picks the sink and tries the next one only when nobody serves the current one. Each sink has its
 * own formatter, which turns the UTF-16 text into UTF-8 and builds the whole entry in memory
 * before it is sent. Sockets are opened per report and used without waiting, so no connection is
 * kept between calls. The only state shared across threads is the path of the last log file
 * complained about.
 */
#include "platform/eventlog/eventlog.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/base/fd.h"
#include "platform/base/utf.h"
#include "platform/registry/trusted_path.h"

namespace eventlog {
namespace {

constexpr char kDefaultSocket[] = "/dev/log";
constexpr char kJournalSocket[] = "/run/systemd/journal/socket";
// Every report of the installation, from any source, under one identifier.
constexpr char kIdentifier[] = "Orlinde";
constexpr char16_t kIdentifier16[] = u"Orlinde";

using Fd = base::UniqueFd;

// Returns null for a type outside the three known ones; callers then write the bare number, so the
// value is not lost.
const char* TypeName(std::uint16_t type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
      return "error";
    case EVENTLOG_WARNING_TYPE:
      return "warning";
    case EVENTLOG_INFORMATION_TYPE:
      return "information";
    default:
      return nullptr;
  }
}

// syslog severities: err, warning, info.
int Severity(std::uint16_t type) {
  // The error type and every unknown type share the default, 3.
  switch (type) {
    case EVENTLOG_WARNING_TYPE:
      return 4;
    case EVENTLOG_INFORMATION_TYPE:
      return 6;
    default:
      return 3;
  }
}

void AppendJsonString(std::string* out, std::string_view s) {
  out->push_back('"');
  for (char ch : s) {
    // Where char is signed, the bytes of a multi-byte UTF-8 character would be negative and pass
    // the test for control characters below. As unsigned they are 0x80 or more and are copied
    // unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out->append(buf);
        } else {
          out->push_back(ch);
        }
    }
  }
  out->push_back('"');
}

std::string UtcTimestamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  ::gmtime_r(&now.tv_sec, &utc);
  char buf[96];
  // Nanoseconds are cut, not rounded, to six digits: 1234567 ns gives .001234. UTC keeps entries
  // comparable across time zones and clock changes for summer time.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long>(now.tv_nsec / 1000));
  return buf;
}

std::string ErrnoText(int e) {
  char buf[256];
  // The GNU strerror_r returns the text's address, which may be a fixed string rather than buf, so
  // the result is used and not the buffer.
  return strerror_r(e, buf, sizeof buf);
}

// For the directory check: "a.log" gives ".", "/a.log" gives "/", and "/x/y/a.log" gives "/x/y".
std::string DirOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Opens the file for one append. It must be this account's own regular file, which nobody
// else can write or replace: a link could aim the entry at another file (the registry), a
// FIFO would block the caller. *why says what stood in the way.
int OpenLogFile(const std::string& path, std::string* why) {
  bool dirExists = false;
  if (!reg::CheckDirectoryChain(DirOf(path), "the event-log file's directory", reg::Owners{true},
                                &dirExists, why)) {
    return -1;
  }
  // The check can pass for a directory that is not there, so its existence is tested separately.
  // The directory is not created here.
  if (!dirExists) {
    *why = DirOf(path) + ": the event-log file's directory does not exist";
    return -1;
  }
  // O_NOFOLLOW refuses a link only in the last path component; the directories above it are
  // covered by the check before. O_NONBLOCK makes the open of a FIFO without a reader fail instead
  // of wait. A file created here gets at most mode 0600.
  int fd =
      ::open(path.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    // Saved first, because building the strings below may allocate and change errno.
    int e = errno;
    *why = path + ": " +
           (e == ELOOP ? std::string("the event-log file is a symbolic link") : ErrnoText(e));
    return -1;
  }
  // Closes the descriptor on every refusal below; only the Release at the end hands it to the
  // caller.
  Fd guard(fd);
  struct stat st;
  // Asks about the open descriptor, not the path, so the answers hold for the very file that will
  // be written, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    *why = path + ": " + ErrnoText(errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = path + ": the event-log file is not a regular file";
    return -1;
  }
  if (st.st_uid != ::geteuid()) {
    *why = path + ": the event-log file belongs to user " + std::to_string(st.st_uid) +
           ", not to this process's user " + std::to_string(::geteuid());
    return -1;
  }
  // Mode 0644 passes, since reading by others is allowed; 0664 is refused.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    *why = path + ": the event-log file is writable by group or others (mode " +
           reg::OctalMode(st.st_mode) + "; chmod go-w)";
    return -1;
  }
  return guard.Release();
}

bool WriteToFile(const std::string& path, std::u16string_view source, std::uint16_t type,
                 std::uint32_t eventId, std::u16string_view message, std::string* why) {
  std::string line = "{\"time\":\"" + UtcTimestamp() + "\",\"type\":";
  if (const char* name = TypeName(type)) {
    AppendJsonString(&line, name);
  } else {
    // An unknown type is written as a JSON number, a known one as a string.
    line.append(std::to_string(type));
  }
  line.append(",\"source\":");
  AppendJsonString(&line, base::Utf16ToUtf8(source));
  line.append(",\"event_id\":").append(std::to_string(eventId));
  line.append(",\"pid\":").append(std::to_string(::getpid()));
  line.append(",\"tid\":").append(std::to_string(CurrentThreadId()));
  line.append(",\"message\":");
  AppendJsonString(&line, base::Utf16ToUtf8(message));
  line.append("}\n");

  Fd fd(OpenLogFile(path, why));
  if (fd.get() < 0) return false;
  // One write per entry: appends of concurrent writers then never interleave.
  for (;;) {
    ssize_t n = ::write(fd.get(), line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    // A short write is reported as a failure and the rest is not sent: a second write could land
    // after another process's entry.
    if (n == static_cast<ssize_t>(line.size())) return true;
    *why = path + ": " + (n < 0 ? ErrnoText(errno) : std::string("the entry was written in part"));
    return false;
  }
}

// CR LF and lone CR become LF: journald shows a message holding CR as a binary blob.
std::string SyslogText(std::u16string_view message) {
  // "a\r\nb\rc" becomes "a\nb\nc". NULs are dropped, as a NUL ends a message on a stream syslog
  // socket.
  std::string in = base::Utf16ToUtf8(message);
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else if (in[i] != '\0') {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Under the one identifier, a report from another source says whose it is.
std::string SourcePrefix(std::u16string_view source) {
  if (source.empty() || source == kIdentifier16) return {};
  return base::Utf16ToUtf8(source) + ": ";
}

std::string SyslogDatagram(std::u16string_view source, std::uint16_t type,
                           std::u16string_view message) {
  // Syslog's header wants English month names; a fixed table keeps them independent of the
  // process's locale.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = ::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  constexpr int kFacilityUser = 1;
  char head[96];
  // The number in brackets is facility times 8 plus severity: a warning gives 1 * 8 + 4 = 12, an
  // error 11. The day is padded with a space, not a zero, as the format requires.
  std::snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d ", kFacilityUser * 8 + Severity(type),
                kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec);
  std::string out = head;
  out.append(kIdentifier).append("[").append(std::to_string(::getpid())).append("]: ");
  out.append(SourcePrefix(source)).append(SyslogText(message));
  return out;
}

bool SocketAddress(const char* path, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  // The path and its closing NUL must both fit, so a length equal to the array's size is already
  // too long. Callers treat such a path like a socket without a daemon.
  if (std::strlen(path) >= sizeof addr->sun_path) return false;
  std::strcpy(addr->sun_path, path);
  return true;
}

// kNoDaemon lets ReportEvent go on to the next sink; kFailed ends the report there.
enum class Sent { kYes, kNoDaemon, kFailed };

// A socket that nobody serves is told apart from a daemon that would not take the entry.
Sent Unsent() {
  // Reads errno, so it must be called directly after the failed call, before anything else can
  // change it.
  return (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR) ? Sent::kNoDaemon
                                                                        : Sent::kFailed;
}

Sent SendToSyslog(const char* path, std::u16string_view source, std::uint16_t type,
                  std::u16string_view message) {
  sockaddr_un addr;
  if (!SocketAddress(path, &addr)) return Sent::kNoDaemon;
  auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  std::string datagram = SyslogDatagram(source, type, message);
  // Never block the caller on a slow log daemon: a full queue loses the entry.
  {
    Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return Sent::kFailed;
    ssize_t n = ::sendto(fd.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         sa, sizeof addr);
    if (n == static_cast<ssize_t>(datagram.size())) return Sent::kYes;
    // EPROTOTYPE means that the socket exists but is not a datagram one, so the stream form is
    // tried. Any other error is final for this path.
    if (errno != EPROTOTYPE) return Unsent();
  }
  // A stream socket: each message ends with a NUL.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return Sent::kFailed;
  if (::connect(fd.get(), sa, sizeof addr) != 0) return Unsent();
  datagram.push_back('\0');
  ssize_t n = ::send(fd.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return n == static_cast<ssize_t>(datagram.size()) ? Sent::kYes : Sent::kFailed;
}

// One field of the journal's native protocol: KEY=value, or for a value with line breaks
// KEY, LF, its length as 64-bit little-endian, the value, LF.
void AppendField(std::string* out, std::string_view key, std::string_view value) {
  out->append(key);
  if (value.find('\n') == std::string_view::npos) {
    out->push_back('=');
    out->append(value);
  } else {
    // Without the length form, a line break in the value would end the field and the text after it
    // would be read as further fields. For "a\nb" the length is 3, sent as the byte 3 and seven
    // zero bytes, whatever the host's byte order.
    out->push_back('\n');
    std::uint64_t size = value.size();
    for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    out->append(value);
  }
  out->push_back('\n');
}

std::string JournalEntry(std::u16string_view source, std::uint16_t type, std::uint32_t eventId,
                         std::u16string_view message) {
  std::string out;
  AppendField(&out, "MESSAGE", SourcePrefix(source) + SyslogText(message));
  AppendField(&out, "PRIORITY", std::to_string(Severity(type)));
  AppendField(&out, "SYSLOG_FACILITY", "1");
  AppendField(&out, "SYSLOG_IDENTIFIER", kIdentifier);
  AppendField(&out, "SYSLOG_PID", std::to_string(::getpid()));
  AppendField(&out, "TID", std::to_string(CurrentThreadId()));
  AppendField(&out, "ORLINDE_SOURCE", base::Utf16ToUtf8(source));
  AppendField(&out, "ORLINDE_EVENT_ID", std::to_string(eventId));
  AppendField(&out, "ORLINDE_TYPE", TypeName(type) ? TypeName(type) : std::to_string(type));
  return out;
}

Sent SendToJournal(const char* path, std::u16string_view source, std::uint16_t type,
                   std::uint32_t eventId, std::u16string_view message) {
  sockaddr_un addr;
  if (!SocketAddress(path, &addr)) return Sent::kNoDaemon;
  const std::string entry = JournalEntry(source, type, eventId, message);
  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Sent::kFailed;
  ssize_t n = ::sendto(fd.get(), entry.data(), entry.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (n == static_cast<ssize_t>(entry.size())) return Sent::kYes;
  // A full queue gives EAGAIN and so kFailed; a missing or unserved socket gives kNoDaemon.
  return Unsent();
}

void WriteStderr(const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Gives up silently, as there is no further place to report to.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The last resort: one write, so that concurrent reports do not interleave.
bool WriteToStderr(std::u16string_view source, std::uint16_t type, std::uint32_t eventId,
                   std::u16string_view message) {
  std::string text = std::string(kIdentifier) + "[" + std::to_string(::getpid()) + "]: ";
  text.append(base::Utf16ToUtf8(source.empty() ? kIdentifier16 : source));
  text.append(" (").append(TypeName(type) ? TypeName(type) : std::to_string(type));
  text.append(", event ").append(std::to_string(eventId)).append("): ");
  // Shown on a terminal: no control character of the caller's reaches it as such.
  for (char c : SyslogText(message)) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      // Continuation lines are indented, so a line inside a message cannot pass for the start of
      // another report.
      text.append("\n    ");
    } else if ((u < 0x20 && c != '\t') || u == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      text.append(hex);
    } else {
      text.push_back(c);
    }
  }
  text.push_back('\n');
  WriteStderr(text);
  return true;
}

// Once per file and process: a caller that logs on every call would otherwise drown stderr.
void ReportFileOnce(const std::string& path, const std::string& why) {
  static std::mutex mu;
  static std::string reported;
  // Held during the write too, so threads that fail together on one path produce a single notice.
  // Only the latest path is remembered: a change to another path is reported again.
  std::lock_guard lock(mu);
  if (reported == path) return;
  reported = path;
  WriteStderr(std::string(kIdentifier) + "[" + std::to_string(::getpid()) +
              "]: cannot append to the event-log file (ORLINDE_EVENTLOG) " + why +
              "; its entries go to standard error\n");
}

}  // namespace

// Returns true only when the chosen file or daemon took the whole entry. A report that ended up on
// standard error still returns false.
bool ReportEvent(std::u16string_view source, std::uint16_t type, std::uint32_t eventId,
                 std::u16string_view message) noexcept {
  try {
    const char* file = std::getenv("ORLINDE_EVENTLOG");
    // A named file excludes the sockets: if it cannot be written, the entry goes to standard error
    // and neither journal nor syslog is tried. An empty variable counts as unset.
    if (file && *file) {
      std::string why;
      if (WriteToFile(file, source, type, eventId, message, &why)) return true;
      ReportFileOnce(file, why);
      WriteToStderr(source, type, eventId, message);
      return false;
    }
    const char* journal = std::getenv("ORLINDE_JOURNAL_SOCKET");
    const char* syslog = std::getenv("ORLINDE_SYSLOG_SOCKET");
    const bool journalNamed = journal && *journal;
    const bool syslogNamed = syslog && *syslog;
    // A syslog socket named alone (a test's, a relay's) is the one to use.
    if (journalNamed || !syslogNamed) {
      Sent sent =
          SendToJournal(journalNamed ? journal : kJournalSocket, source, type, eventId, message);
      if (sent == Sent::kYes) return true;
      if (sent == Sent::kFailed) return false;  // a journal that is there but full: no copy
    }
    // Reached when the journal was skipped or nobody serves it. With no variable set, the order is
    // therefore journal, /dev/log, standard error.
    Sent sent = SendToSyslog(syslogNamed ? syslog : kDefaultSocket, source, type, message);
    if (sent == Sent::kYes) return true;
    if (sent == Sent::kFailed) return false;
    WriteToStderr(source, type, eventId, message);
    return false;
  } catch (...) {
    // Building the texts can throw, for instance when memory runs out; in a noexcept function that
    // would end the process.
    return false;
  }
}

// The kernel's thread number, the one system tools show; in the main thread it equals the process
// ID.
std::uint64_t CurrentThreadId() noexcept {
  return static_cast<std::uint64_t>(::syscall(SYS_gettid));
}

}  // namespace eventlog
