/*
 * Splits a Data Source into host and port, and gathers the keywords and values for one libpq
 * connect. An address that ParseDataSource accepts goes into ConnectKeywords through Add, and
 * Connect hands the collected pairs to libpq.
 */
#include "platform/ado/postgresql/pg_connect.h"

#include "platform/com/utf.h"

namespace ado::postgresql {

std::optional<ServerAddress> ParseDataSource(std::u16string_view ds) {
  auto blank = [](auto c) { return c == ' ' || c == '\t'; };
  while (!ds.empty() && blank(ds.front())) ds.remove_prefix(1);
  while (!ds.empty() && blank(ds.back())) ds.remove_suffix(1);
  if (ds.empty()) return std::nullopt;
  const std::string s = com::Utf16ToUtf8(ds);
  ServerAddress a;
  bool hasPort = false;
  auto split = [&](std::size_t sep) {
    a.host = s.substr(0, sep);
    a.port = s.substr(sep + 1);
    hasPort = true;
  };
  if (s.front() == '/') {
    std::size_t comma = s.rfind(',');
    if (comma != std::string::npos) {
      split(comma);
    } else {
      a.host = s;
    }
  } else if (s.front() == '[') {
    std::size_t close = s.find(']');
    if (close == std::string::npos || close == 1) return std::nullopt;
    a.host = s.substr(1, close - 1);
    if (close + 1 < s.size()) {
      if (s[close + 1] != ':' && s[close + 1] != ',') return std::nullopt;
      // For "[::1]:5433" the bracket closes at 4, so the port starts at 6; a separator with
      // nothing after it gives an empty port, refused below.
      a.port = s.substr(close + 2);
      hasPort = true;
    }
  } else if (std::size_t comma = s.find(','); comma != std::string::npos) {
    split(comma);
  } else if (std::size_t colon = s.find(':');
             colon != std::string::npos && s.find(':', colon + 1) == std::string::npos) {
    // Exactly one colon marks a port: "db:5433" splits, while "fe80::1" has two and stays whole.
    split(colon);
  } else {
    a.host = s;  // a name, an IPv4 address or a bare IPv6 address
  }
  while (!a.host.empty() && blank(a.host.back())) a.host.pop_back();
  while (!a.port.empty() && blank(a.port.front())) a.port.erase(0, 1);
  if (a.host.empty()) return std::nullopt;
  const bool path = a.host.front() == '/';
  for (char c : a.host) {
    // libpq reads a comma-separated list of hosts; one Data Source names one server.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == ',') return std::nullopt;
    if (!path && blank(c)) return std::nullopt;
  }
  // hasPort tells "db," (refused, its port is empty) from "db" (accepted, default port). Five
  // digits at most keep n within 99999, so it cannot overflow before the range check.
  if (hasPort) {
    if (a.port.empty() || a.port.size() > 5) return std::nullopt;
    long n = 0;
    for (char c : a.port) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return std::nullopt;
  }
  return a;
}

ConnectKeywords::~ConnectKeywords() {
  for (std::string& v : values_) {
    // Writing through volatile keeps the compiler from dropping stores to memory about to be
    // freed.
    volatile char* p = v.data();
    for (std::size_t i = 0; i < v.size(); ++i) p[i] = 0;
  }
}

ConnectKeywords& ConnectKeywords::Add(const char* keyword, std::string_view value) {
  if (value.empty()) return *this;
  // Only the pointer is kept, so the keyword must outlive this object, as a literal does. Both
  // lists grow together, which keeps each value at its keyword's index.
  keywords_.push_back(keyword);
  values_.emplace_back(value);
  return *this;
}

ConnectKeywords& ConnectKeywords::Add(const ServerAddress& address) {
  return Add("host", address.host).Add("port", address.port);
}

PGconn* ConnectKeywords::Connect() const {
  std::vector<const char*> keywords = keywords_;
  std::vector<const char*> values;
  for (const std::string& v : values_) values.push_back(v.c_str());
  // libpq stops at the first null keyword.
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  // The caller must PQfinish the result, even when the connect failed.
  return PQconnectdbParams(keywords.data(), values.data(), 0);
}

}  // namespace ado::postgresql
