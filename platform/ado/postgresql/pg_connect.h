// Reaching a PostgreSQL server: the Data Source's address and the keywords of one libpq
// connect. The provider and the orlinde command both connect through these.
#pragma once

#include <libpq-fe.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ado::postgresql {

// A Data Source: "host", "host,port", "host:port", "[v6 address]:port", or an absolute
// socket directory with an optional ",port". Nullopt when it is none of these.
struct ServerAddress {
  std::string host;
  std::string port;  // empty: the default
};
std::optional<ServerAddress> ParseDataSource(std::u16string_view dataSource);

// The keywords and values of one PQconnectdbParams call. An empty value is left out, so that
// libpq's default applies. Values are copied in; the copies, a password among them, are
// overwritten when this goes.
class ConnectKeywords {
 public:
  ConnectKeywords() = default;
  ConnectKeywords(const ConnectKeywords&) = delete;
  ConnectKeywords& operator=(const ConnectKeywords&) = delete;
  ~ConnectKeywords();

  ConnectKeywords& Add(const char* keyword, std::string_view value);
  // The server's host and port.
  ConnectKeywords& Add(const ServerAddress& address);

  // Never null but when out of memory; check PQstatus. The database name is taken as a name,
  // never expanded as a connection string.
  PGconn* Connect() const;

 private:
  std::vector<const char*> keywords_;
  std::vector<std::string> values_;
};

}  // namespace ado::postgresql
