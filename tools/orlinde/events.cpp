#include "tools/orlinde/events.h"

#include <systemd/sd-journal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/com/utf.h"
#include "tools/orlinde/errors.h"
#include "tools/orlinde/text.h"

namespace orlinde::cli {
namespace {

namespace fs = std::filesystem;

std::string Escaped(std::string_view s);

std::string TypeText(const nlohmann::json& type) {
  if (type.is_number_integer()) {
    switch (type.get<int>()) {
      case 1:
        return "error";
      case 2:
        return "warning";
      case 4:
        return "information";
      default:
        return "type " + std::to_string(type.get<int>());
    }
  }
  if (type.is_string()) return Escaped(type.get<std::string>());
  return "?";
}

// Control characters (and DEL) escaped; CR LF kept only where `keepCrLf`.
std::string Escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02X", u);
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

std::string Field(const nlohmann::json& entry, const char* name) {
  auto it = entry.find(name);
  if (it == entry.end() || it->is_null()) return "";
  if (it->is_string()) return Escaped(it->get<std::string>());
  return it->dump();
}

// The message's own line breaks are CR LF (or LF, as the journal keeps it); the text
// between them is shown escaped, so a lone CR cannot overwrite the line.
std::vector<std::string> MessageLines(const std::string& message) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = message.find('\n', start);
    std::size_t end = lf == std::string::npos ? message.size() : lf;
    std::size_t cut = (end > start && message[end - 1] == '\r') ? end - 1 : end;
    lines.push_back(Escaped(std::string_view(message).substr(start, cut - start)));
    if (lf == std::string::npos) return lines;
    start = lf + 1;
  }
}

}  // namespace

std::string FormatEvent(std::string_view line) {
  nlohmann::json entry = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
  if (entry.is_discarded() || !entry.is_object()) {
    return "(not an event-log entry) " + Escaped(line) + "\n";
  }
  std::string heading = Field(entry, "time");
  auto type = entry.find("type");
  heading += "  " + (type == entry.end() ? std::string("?") : TypeText(*type));
  heading += "  " + Field(entry, "source");
  std::string details;
  auto add = [&](const char* label, const std::string& value) {
    if (value.empty()) return;
    details += details.empty() ? "" : ", ";
    details += label + value;
  };
  add("event ", Field(entry, "event_id"));
  add("pid ", Field(entry, "pid"));
  add("thread ", Field(entry, "tid"));
  if (!details.empty()) heading += "  (" + details + ")";
  std::string out = heading + "\n";
  std::string message;
  if (auto it = entry.find("message"); it != entry.end() && it->is_string()) {
    message = it->get<std::string>();
  }
  for (const auto& l : MessageLines(message)) out += "    " + l + "\n";
  return out;
}

std::string JournalEntryAsJson(const std::map<std::string, std::string>& fields) {
  auto get = [&](const char* name) -> std::string {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  };
  nlohmann::json entry = nlohmann::json::object();
  if (std::string us = get("__REALTIME_TIMESTAMP"); !us.empty()) {
    const long long micros = std::strtoll(us.c_str(), nullptr, 10);
    const time_t secs = static_cast<time_t>(micros / 1000000);
    tm utc{};
    ::gmtime_r(&secs, &utc);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  micros % 1000000);
    entry["time"] = buf;
  }
  std::string type = get("ORLINDE_TYPE");
  if (type.empty()) {
    const std::string priority = get("PRIORITY");
    type = priority == "4"                        ? "warning"
           : (priority == "6" || priority == "5") ? "information"
                                                  : "error";
  }
  entry["type"] = type;
  std::string source = get("ORLINDE_SOURCE");
  entry["source"] = source.empty() ? get("SYSLOG_IDENTIFIER") : source;
  if (std::string id = get("ORLINDE_EVENT_ID"); !id.empty()) {
    entry["event_id"] = std::strtoull(id.c_str(), nullptr, 10);
  }
  std::string pid = get("_PID");
  if (pid.empty()) pid = get("SYSLOG_PID");
  if (!pid.empty()) entry["pid"] = std::strtoll(pid.c_str(), nullptr, 10);
  if (std::string tid = get("TID"); !tid.empty()) {
    entry["tid"] = std::strtoull(tid.c_str(), nullptr, 10);
  }
  std::string message = get("MESSAGE");
  // A report from another source carries its name in front of the text as well.
  if (!source.empty() && message.rfind(source + ": ", 0) == 0) {
    message.erase(0, source.size() + 2);
  }
  entry["message"] = message;
  return entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

fs::path EventLogPath(const std::string& option) {
  if (!option.empty()) return option;
  if (const char* env = std::getenv("ORLINDE_EVENTLOG"); env && *env) return env;
  return {};
}

namespace {

constexpr char kIdentifier[] = "Orlinde";

struct JournalCloser {
  void operator()(sd_journal* j) const { sd_journal_close(j); }
};

std::map<std::string, std::string> EntryFields(sd_journal* j) {
  std::map<std::string, std::string> fields;
  const void* data = nullptr;
  std::size_t length = 0;
  SD_JOURNAL_FOREACH_DATA(j, data, length) {
    std::string_view field(static_cast<const char*>(data), length);
    std::size_t eq = field.find('=');
    if (eq != std::string_view::npos) {
      fields.emplace(std::string(field.substr(0, eq)), std::string(field.substr(eq + 1)));
    }
  }
  std::uint64_t usec = 0;
  if (sd_journal_get_realtime_usec(j, &usec) >= 0) {
    fields["__REALTIME_TIMESTAMP"] = std::to_string(usec);
  }
  return fields;
}

[[noreturn]] void JournalFailure(const std::string& what, int rc) {
  throw Failure("cannot read the journal (" + what + ": " + std::strerror(-rc) +
                "); name the event-log file with --file or ORLINDE_EVENTLOG");
}

void RunJournal(const EventsOptions& options, std::ostream& out) {
  if (options.journalDirectory.empty() && !fs::exists("/run/log/journal") &&
      !fs::exists("/var/log/journal")) {
    throw Failure(
        "ORLINDE_EVENTLOG is not set and this machine has no journal, so the reports went to "
        "syslog (or standard error); name an event-log file with --file");
  }
  sd_journal* raw = nullptr;
  int rc = options.journalDirectory.empty()
               ? sd_journal_open(&raw, SD_JOURNAL_LOCAL_ONLY)
               : sd_journal_open_directory(&raw, options.journalDirectory.c_str(), 0);
  if (rc < 0) JournalFailure("opening it", rc);
  std::unique_ptr<sd_journal, JournalCloser> j(raw);
  const std::string match = std::string("SYSLOG_IDENTIFIER=") + kIdentifier;
  if ((rc = sd_journal_add_match(j.get(), match.data(), match.size())) < 0) {
    JournalFailure("matching its entries", rc);
  }
  bool onEntry = false;  // positioned on an entry still to print
  if (options.last) {
    sd_journal_seek_tail(j.get());
    if (*options.last == 0) {
      sd_journal_previous(j.get());  // on the last entry, so that only new ones follow
    } else {
      rc = sd_journal_previous_skip(j.get(), *options.last);
      if (rc < 0) JournalFailure("reading it", rc);
      onEntry = rc > 0;
    }
  }
  if (onEntry) out << FormatEvent(JournalEntryAsJson(EntryFields(j.get()))) << "\n";
  for (;;) {
    while ((rc = sd_journal_next(j.get())) > 0) {
      out << FormatEvent(JournalEntryAsJson(EntryFields(j.get()))) << "\n";
    }
    if (rc < 0) JournalFailure("reading it", rc);
    out.flush();
    if (!options.follow) return;
    sd_journal_wait(j.get(), static_cast<std::uint64_t>(-1));
  }
}

}  // namespace

void RunEvents(const EventsOptions& options, std::ostream& out) {
  if (options.file.empty()) return RunJournal(options, out);
  std::uintmax_t offset = 0;
  std::string partial;  // a line still being written
  std::deque<std::string> tail;
  bool first = true;
  auto emit = [&](const std::string& line) {
    if (line.empty()) return;
    if (first && options.last) {
      tail.push_back(line);
      if (tail.size() > *options.last) tail.pop_front();
      return;
    }
    out << FormatEvent(line) << "\n";
  };
  for (;;) {
    std::error_code ec;
    std::uintmax_t size = fs::file_size(options.file, ec);
    if (ec) {
      if (!options.follow) {
        // The file of the environment may not be there yet: nothing logged so far.
        if (ec == std::errc::no_such_file_or_directory && !options.named) return;
        throw Failure(options.file.string() + ": " + ec.message());
      }
      size = 0;
    }
    if (size < offset) {  // truncated or replaced: start again from its beginning
      offset = 0;
      partial.clear();
    }
    if (size > offset) {
      std::ifstream in(options.file, std::ios::binary);
      if (!in && !options.follow) throw Failure(options.file.string() + ": cannot read");
      in.seekg(static_cast<std::streamoff>(offset));
      std::string chunk(static_cast<std::size_t>(size - offset), '\0');
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      chunk.resize(static_cast<std::size_t>(in.gcount()));
      offset += chunk.size();
      partial += chunk;
      std::size_t start = 0;
      for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
        emit(partial.substr(start, nl - start));
      }
      partial.erase(0, start);
    }
    if (first) {
      if (!options.follow && !partial.empty()) emit(partial);  // a last line without its LF
      for (const auto& line : tail) out << FormatEvent(line) << "\n";
      tail.clear();
      first = false;
    }
    out.flush();
    if (!options.follow) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace orlinde::cli
