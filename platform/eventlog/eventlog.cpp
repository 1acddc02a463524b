#include "platform/base/fd.h"
#include "platform/eventlog/eventlog.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/utf.h"

namespace eventlog {
namespace {

constexpr char kDefaultSocket[] = "/dev/log";

using Fd = base::UniqueFd;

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
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long>(now.tv_nsec / 1000));
  return buf;
}

bool WriteToFile(const char* path, std::u16string_view source, std::uint16_t type,
                 std::uint32_t eventId, std::u16string_view message) {
  std::string line = "{\"time\":\"" + UtcTimestamp() + "\",\"type\":";
  if (const char* name = TypeName(type)) {
    AppendJsonString(&line, name);
  } else {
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

  Fd fd(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (fd.get() < 0) return false;
  // One write per entry: appends of concurrent writers then never interleave.
  for (;;) {
    ssize_t n = ::write(fd.get(), line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(line.size());
  }
}

// The tag may not hold blanks, colons or brackets, which end it in the syslog format.
std::string Tag(std::u16string_view source) {
  std::string tag = base::Utf16ToUtf8(source);
  for (char& c : tag) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || c == ':' || c == '[' || c == ']' || u == 0x7F) c = '_';
  }
  if (tag.empty()) tag = "orlinde";
  return tag;
}

// CR LF and lone CR become LF: journald shows a message holding CR as a binary blob.
std::string SyslogText(std::u16string_view message) {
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

std::string SyslogDatagram(std::u16string_view source, std::uint16_t type,
                           std::u16string_view message) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = ::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  constexpr int kFacilityUser = 1;
  char head[96];
  std::snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d ", kFacilityUser * 8 + Severity(type),
                kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec);
  std::string out = head;
  out.append(Tag(source)).append("[").append(std::to_string(::getpid())).append("]: ");
  out.append(SyslogText(message));
  return out;
}

bool SendToSyslog(std::u16string_view source, std::uint16_t type, std::u16string_view message) {
  const char* override = std::getenv("ORLINDE_SYSLOG_SOCKET");
  const char* path = (override && *override) ? override : kDefaultSocket;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) return false;
  std::strcpy(addr.sun_path, path);
  auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  std::string datagram = SyslogDatagram(source, type, message);
  // Never block the caller on a slow log daemon: a full queue loses the entry.
  {
    Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    ssize_t n = ::sendto(fd.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         sa, sizeof addr);
    if (n == static_cast<ssize_t>(datagram.size())) return true;
    if (errno != EPROTOTYPE) return false;
  }
  // A stream socket: each message ends with a NUL.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return false;
  if (::connect(fd.get(), sa, sizeof addr) != 0) return false;
  datagram.push_back('\0');
  ssize_t n = ::send(fd.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return n == static_cast<ssize_t>(datagram.size());
}

}  // namespace

bool ReportEvent(std::u16string_view source, std::uint16_t type, std::uint32_t eventId,
                 std::u16string_view message) noexcept {
  try {
    const char* file = std::getenv("ORLINDE_EVENTLOG");
    if (file && *file) return WriteToFile(file, source, type, eventId, message);
    return SendToSyslog(source, type, message);
  } catch (...) {
    return false;
  }
}

std::uint64_t CurrentThreadId() noexcept {
  return static_cast<std::uint64_t>(::syscall(SYS_gettid));
}

}  // namespace eventlog
