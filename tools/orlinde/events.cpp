#include "tools/orlinde/events.h"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/com/utf.h"
#include "tools/orlinde/errors.h"
#include "tools/orlinde/text.h"

namespace orlinde::cli {
namespace {

namespace fs = std::filesystem;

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
  if (type.is_string()) return type.get<std::string>();
  return "?";
}

std::string Field(const nlohmann::json& entry, const char* name) {
  auto it = entry.find(name);
  if (it == entry.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

std::string FormatEvent(std::string_view line) {
  nlohmann::json entry = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
  if (entry.is_discarded() || !entry.is_object()) {
    return "(not an event-log entry) " + std::string(line) + "\n";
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
  for (const auto& l : SplitLines(com::Utf8ToUtf16(Field(entry, "message")))) {
    out += "    " + com::Utf16ToUtf8(l) + "\n";
  }
  return out;
}

fs::path EventLogPath(const std::string& option) {
  if (!option.empty()) return option;
  if (const char* env = std::getenv("ORLINDE_EVENTLOG"); env && *env) return env;
  throw Failure(
      "ORLINDE_EVENTLOG is not set, so entries go to the system log (see "
      "journalctl -t Orlinde); name a file with --file");
}

void RunEvents(const EventsOptions& options, std::ostream& out) {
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
        if (ec == std::errc::no_such_file_or_directory) return;  // nothing logged yet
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
