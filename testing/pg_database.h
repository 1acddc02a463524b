// The PostgreSQL test cluster that scripts/pg.sh starts, reached through libpq beside the
// component and the provider: its facts, connections to it, and private databases on it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/scratch.h"

namespace orlinde::test {

using Cell = std::optional<std::u16string>;
using Row = std::vector<Cell>;

struct PgCluster {
  std::string host;  // socket directory or host name
  std::string port;
  std::string user;
  std::string password;
};

// From ORLINDE_PG_HOST, ORLINDE_PG_PORT, ORLINDE_PG_USER and ORLINDE_PG_PASSWORD_FILE (its first
// line); nullopt when any of them is missing or the file cannot be read.
std::optional<PgCluster> PgClusterFromEnvironment();

// A connection to database `db` of the cluster: UTF8, bytea as hex, notices below warnings
// not shown.
PgHandle PgConnect(const PgCluster& cluster, const std::string& db);
// Runs one or more statements; a failure throws with the server's message and the SQL.
PgResult PgRun(PGconn* c, std::string_view sql);
// A database name no other process, and no other database of this one, uses.
std::string PgUniqueDatabaseName(std::string_view prefix);
// Creates the empty UTF8 database `name`; drops it with every connection to it. Dropping
// never throws: the cluster is thrown away at the end of the run, and the database with it.
void PgCreateDatabase(const PgCluster& cluster, const std::string& name);
void PgDropDatabase(const PgCluster& cluster, const std::string& name) noexcept;

// "?1", "?2", ... (and a bare "?") outside literals and quoted names become "$1", "$2", ...
std::string PgParameterMarkers(std::string_view sql);

// A new UTF8 database with a name no other process uses, the given schema loaded; dropped
// again, with every connection to it, when this goes. Statements run on one connection of
// its own (in autocommit), serialized. Failures throw std::runtime_error.
class PgDatabase {
 public:
  PgDatabase(PgCluster cluster, std::string_view schema);
  ~PgDatabase();
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;

  const std::string& name() const { return name_; }
  const PgCluster& cluster() const { return cluster_; }

  // One or more statements.
  void Exec(std::string_view sql) const;
  // One statement, text parameters bound untyped (the server infers their types).
  void Exec(std::string_view sql, const std::vector<Cell>& params) const;
  // Every row, each column as text; Null as nullopt, a bytea as its bytes' count.
  std::vector<Row> Query(std::string_view sql) const;
  // The bytea in the first column of the first row; nullopt for Null or no row.
  std::optional<std::vector<std::uint8_t>> Blob(std::string_view sql) const;
  // Every table of the public schema, its rows in the order of all their columns.
  std::string Dump() const;

 private:
  struct Connection;
  PgCluster cluster_;
  std::string name_;
  mutable std::mutex mutex_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace orlinde::test
