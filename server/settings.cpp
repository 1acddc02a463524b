/*
 * Turns registry values and text into server settings, and sets the process's malloc thresholds.
 * ReadRegistrySettings starts from a default Settings and overwrites just the values it can read,
 * passing endpoint text through ParseEndpoint; malformed endpoints and zero numbers throw
 * std::invalid_argument. Separately, PlanAllocator decides from the environment which thresholds
 * to set, and TuneAllocator applies that plan.
 */
#include "server/settings.h"

#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "platform/com/utf.h"
#include "platform/registry/registry.h"

namespace orlinde::server {
namespace {

constexpr std::u16string_view kKey = u"Software\\Orlinde\\Server";

// Splits at semicolons, trims spaces (not tabs) and drops empty parts: " a; ;b;" gives "a" and
// "b".
std::vector<std::string> Split(std::string_view s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // A start equal to the size is still valid for substr and yields an empty part, which is
  // dropped; the next start is past the size and ends the loop.
  while (start <= s.size()) {
    std::size_t end = s.find(';', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view part = s.substr(start, end - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// On failure *out is left alone, so the caller's default survives; a value that is read replaces
// it, even when empty.
bool ReadString(std::u16string_view name, std::string* out) {
  std::u16string v;
  if (reg::GetString(reg::HKEY_LOCAL_MACHINE, kKey, name, &v) != reg::ERROR_SUCCESS) return false;
  *out = com::Utf16ToUtf8(v);
  return true;
}

// Keeps the default when the value can't be read. An explicit 0 is an error, so it can't be used
// to mean "no limit".
template <class T>
void ReadNumber(std::u16string_view name, T* out) {
  reg::DWORD v = 0;
  if (reg::GetDword(reg::HKEY_LOCAL_MACHINE, kKey, name, &v) != reg::ERROR_SUCCESS) return;
  if (v == 0) {
    throw std::invalid_argument("HKLM\\Software\\Orlinde\\Server\\" + com::Utf16ToUtf8(name) +
                                " must not be 0");
  }
  // Durations in the registry are plain milliseconds, so 30000 is 30 s, whereas ParseDuration
  // takes a bare number as seconds.
  if constexpr (std::is_same_v<T, std::chrono::milliseconds>) {
    *out = std::chrono::milliseconds(v);
  } else {
    *out = v;
  }
}

}  // namespace

Endpoint ParseEndpoint(std::string_view text) {
  Endpoint e;
  e.text = std::string(text);
  if (text.starts_with("unix:")) {
    e.kind = Endpoint::Kind::kUnix;
    e.path = std::string(text.substr(5));
    if (e.path.empty() || e.path.front() != '/') {
      throw std::invalid_argument("\"" + e.text + "\": unix: takes an absolute socket path");
    }
    return e;
  }
  if (text.starts_with("https://")) {
    e.kind = Endpoint::Kind::kHttps;
    std::string_view rest = text.substr(8);
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::string_view port;
    if (rest.starts_with("[")) {
      auto close = rest.find(']');
      // If nothing follows the bracket, substr returns an empty view, so the comparison fails
      // cleanly and the format error is thrown.
      if (close == std::string_view::npos || rest.substr(close + 1, 1) != ":") {
        throw std::invalid_argument("\"" + e.text + "\" is not https://HOST:PORT");
      }
      e.host = std::string(rest.substr(1, close - 1));
      port = rest.substr(close + 2);
    } else {
      auto colon = rest.rfind(':');
      if (colon == std::string_view::npos) {
        throw std::invalid_argument("\"" + e.text + "\" is not https://HOST:PORT");
      }
      e.host = std::string(rest.substr(0, colon));
      port = rest.substr(colon + 1);
    }
    unsigned value = 0;
    // from_chars takes no sign or leading space, and the check on end rejects trailing characters:
    // "8443x" and "8443/path" fail, as do an empty port, 0 and 70000.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (e.host.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
        value > 65535) {
      throw std::invalid_argument("\"" + e.text + "\" is not https://HOST:PORT");
    }
    e.port = static_cast<unsigned short>(value);
    return e;
  }
  // Would be rejected below anyway; caught here so that the message can name the alternatives.
  if (text.starts_with("http://")) {
    throw std::invalid_argument("\"" + e.text +
                                "\": plain HTTP is not offered; use https:// (TLS with client "
                                "certificates) or unix:PATH");
  }
  throw std::invalid_argument("\"" + e.text + "\" is neither unix:PATH nor https://HOST:PORT");
}

Settings ReadRegistrySettings() {
  Settings s;
  std::string text;
  if (ReadString(u"Listen", &text)) {
    for (const auto& e : Split(text)) s.endpoints.push_back(ParseEndpoint(e));
  }
  ReadString(u"Certificate", &s.certFile);
  ReadString(u"Key", &s.keyFile);
  ReadString(u"ClientCA", &s.clientCaFile);
  // A value that is read replaces the whole list, while Listen entries are appended one by one.
  if (ReadString(u"Classes", &text)) s.classes = Split(text);
  ReadNumber(u"Workers", &s.workers);
  ReadNumber(u"MaxCallsInFlight", &s.maxCallsInFlight);
  ReadNumber(u"MaxConnections", &s.maxConnections);
  ReadNumber(u"MaxBodyBytes", &s.maxBodyBytes);
  ReadNumber(u"MaxHeaderBytes", &s.maxHeaderBytes);
  ReadNumber(u"IdleTimeout", &s.idleTimeout);
  ReadNumber(u"ReadTimeout", &s.readTimeout);
  ReadNumber(u"DrainTimeout", &s.drainTimeout);
  return s;
}

// A bare number means seconds: "30" and "30s" give 30000 ms, "250ms" gives 250 and "2m" gives
// 120000. Zero is rejected, as in the registry.
std::chrono::milliseconds ParseDuration(std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Whatever follows the digits must match a unit exactly, so "30 s" fails on its space.
  std::string_view unit(end, text.data() + text.size() - end);
  if (ec != std::errc() || end == text.data() || n == 0) {
    throw std::invalid_argument("\"" + std::string(text) + "\" is not a duration (30s, 250ms)");
  }
  if (unit == "ms") return std::chrono::milliseconds(n);
  if (unit.empty() || unit == "s") return std::chrono::seconds(n);
  if (unit == "m") return std::chrono::minutes(n);
  throw std::invalid_argument("\"" + std::string(text) + "\" is not a duration (30s, 250ms)");
}

// A threshold already set in the environment is removed from the plan, each independently of the
// other, so the operator's choice wins. Taking getenv as a parameter lets the decision run against
// any set of variables.
AllocatorPlan PlanAllocator(const std::function<const char*(const char*)>& getenv) {
  // A BillList of 10 000 documents holds about 10 MiB while it is answered: kept, the next
  // call finds its pages in place. Answers of a few MiB (a 1 MiB picture as Base64) come
  // from the heap; larger ones are still mapped for themselves and given back at once.
  AllocatorPlan plan{.trimThreshold = 16u << 20, .mmapThreshold = 4u << 20};
  // A variable that is present but empty counts as not set.
  auto set = [&](const char* name) {
    const char* v = getenv(name);
    return v && *v;
  };
  if (set("MALLOC_TRIM_THRESHOLD_")) plan.trimThreshold.reset();
  if (set("MALLOC_MMAP_THRESHOLD_")) plan.mmapThreshold.reset();
  if (const char* tunables = getenv("GLIBC_TUNABLES")) {
    // NAME=VALUE pairs separated by ':'.
    std::string_view rest(tunables);
    while (!rest.empty()) {
      // Without a further ':' find returns npos, and min turns that into the end of the text.
      const std::size_t end = std::min(rest.find(':'), rest.size());
      const std::string_view pair = rest.substr(0, end);
      const std::string_view name = pair.substr(0, pair.find('='));
      if (name == "glibc.malloc.trim_threshold") plan.trimThreshold.reset();
      if (name == "glibc.malloc.mmap_threshold") plan.mmapThreshold.reset();
      // Steps over the separator too; min keeps the step within the view after the last pair,
      // which has none.
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  return plan;
}

void TuneAllocator() {
  const AllocatorPlan plan = PlanAllocator([](const char* name) { return std::getenv(name); });
  // mallopt takes an int, which both planned values fit (16777216 and 4194304). Setting either one
  // also stops glibc from adjusting its mmap threshold dynamically.
  if (plan.trimThreshold) ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(*plan.trimThreshold));
  if (plan.mmapThreshold) ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(*plan.mmapThreshold));
}

}  // namespace orlinde::server
