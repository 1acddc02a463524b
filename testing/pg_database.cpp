/*
 * Gives a test its own PostgreSQL database: a PgDatabase makes one under a generated name, loads
 * the schema through a connection it keeps, and drops the database when it goes. Statement text
 * takes one of two routes, PgRun for plain text that may hold several statements, and RunParams
 * for one statement with bound values. Both end in Check, which turns a server error into an
 * exception. The methods of PgDatabase share the one connection and take mutex_ before using it.
 * Creating and dropping go through a separate short-lived connection to the "postgres" database.
 */
#include "testing/pg_database.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/ado/postgresql/pg_connect.h"
#include "platform/com/utf.h"
#include "testing/scratch.h"

namespace orlinde::test {
namespace {

// The server's built-in type number for bytea, compared with PQftype to tell binary columns from
// text ones.
constexpr Oid kByteaOid = 17;

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what);
}

// Takes the result over and hands it back, so a failed one is freed while the exception leaves.
// libpq reports a null result as PGRES_FATAL_ERROR and an empty statement text as
// PGRES_EMPTY_QUERY, so both throw here too.
PgResult Check(PGconn* c, PgResult r, std::string_view sql) {
  const ExecStatusType st = PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    Fail("SQL failed: " + std::string(PQerrorMessage(c)) + " in: " + std::string(sql));
  }
  return r;
}

// resultFormat is libpq's code for the whole result: 0 for text, 1 for binary.
PgResult RunParams(PGconn* c, std::string_view sql, const std::vector<Cell>& params,
                   int resultFormat) {
  const std::string text = PgParameterMarkers(sql);
  // Sized once up front: values keeps pointers into these strings, and a reallocation would leave
  // them dangling.
  std::vector<std::string> u8(params.size());
  std::vector<const char*> values(params.size(), nullptr);
  for (std::size_t i = 0; i < params.size(); ++i) {
    // The pointer stays null, which libpq sends as SQL NULL; an empty text still gets a pointer
    // and stays distinct from it.
    if (!params[i]) continue;
    u8[i] = com::Utf16ToUtf8(*params[i]);
    values[i] = u8[i].c_str();
  }
  return Check(c,
               PgResult(PQexecParams(c, text.c_str(), static_cast<int>(params.size()), nullptr,
                                     values.data(), nullptr, nullptr, resultFormat)),
               sql);
}

std::vector<std::uint8_t> FromHex(const char* text, int length) {
  // bytea_output hex: "\x" and two digits a byte.
  std::vector<std::uint8_t> out;
  // Setting bit 0x20 folds A-F onto a-f. For "4F" the digits are 4 and 15, giving 4 * 16 + 15 =
  // 79.
  auto digit = [](char ch) { return ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10; };
  for (int i = 2; i + 1 < length; i += 2) {
    out.push_back(static_cast<std::uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
  }
  return out;
}

}  // namespace

// Completed here and only forward declared in the header, so the destructor of PgDatabase, which
// destroys the unique_ptr to it, has to stay in this file.
struct PgDatabase::Connection {
  PgHandle conn;
};

std::optional<PgCluster> PgClusterFromEnvironment() {
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // A variable set to nothing counts as missing.
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
  std::optional<std::string> host = env("ORLINDE_PG_HOST");
  std::optional<std::string> port = env("ORLINDE_PG_PORT");
  std::optional<std::string> user = env("ORLINDE_PG_USER");
  std::optional<std::string> file = env("ORLINDE_PG_PASSWORD_FILE");
  if (!host || !port || !user || !file) return std::nullopt;
  std::ifstream in(*file);
  std::string password;
  // An empty file fails in getline and gives nullopt, while an empty first line passes as an empty
  // password.
  if (!in || !std::getline(in, password)) return std::nullopt;
  return PgCluster{*host, *port, *user, password};
}

PgHandle PgConnect(const PgCluster& c, const std::string& db) {
  ado::postgresql::ConnectKeywords keywords;
  // Other code here relies on these settings: the UTF-16 conversions expect UTF-8 from the server,
  // and FromHex and the length sum in Query expect hex bytea.
  keywords.Add("host", c.host)
      .Add("port", c.port)
      .Add("user", c.user)
      .Add("password", c.password)
      .Add("dbname", db)
      .Add("client_encoding", "UTF8")
      .Add("options", "-c bytea_output=hex -c client_min_messages=warning");
  // The handle owns the connection before its status is looked at, because libpq wants PQfinish
  // for a failed connection as well.
  PgHandle conn(keywords.Connect());
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    Fail("cannot connect to the PostgreSQL test cluster: " +
         std::string(conn ? PQerrorMessage(conn.get()) : "out of memory"));
  }
  return conn;
}

PgResult PgRun(PGconn* c, std::string_view sql) {
  // PQexec needs a terminating zero, which a string_view does not promise.
  std::string text(sql);
  return Check(c, PgResult(PQexec(c, text.c_str())), sql);
}

// The process id separates concurrent processes and the counter separates calls within one; the
// random part guards against a leftover database from an earlier process with the same id. A
// result looks like prefix_4711_1_52034.
std::string PgUniqueDatabaseName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return std::string(prefix) + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) +
         "_" + std::to_string(rd() % 1000000);
}

// The name goes in unquoted, so it must be a plain lower-case identifier: the server folds
// capitals in the statement, but not in the dbname that PgConnect sends later. template0 accepts
// an encoding that differs from the one template1 has.
void PgCreateDatabase(const PgCluster& cluster, const std::string& name) {
  PgHandle admin = PgConnect(cluster, "postgres");
  PgRun(admin.get(), "CREATE DATABASE " + name + " ENCODING 'UTF8' TEMPLATE template0");
}

// Swallows errors because it runs in a destructor and while another exception is being handled.
// The connection goes to "postgres", as a session cannot drop the database it is connected to.
void PgDropDatabase(const PgCluster& cluster, const std::string& name) noexcept {
  try {
    // FORCE: pooled connections to it may still be open in this process.
    PgHandle admin = PgConnect(cluster, "postgres");
    PgRun(admin.get(), "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  } catch (const std::exception&) {
  }
}

// A numbered marker keeps its number, and bare ones count up on their own: "a = ?2 AND b = '?'"
// becomes "a = $2 AND b = '?'", and "?, ?" becomes "$1, $2".
std::string PgParameterMarkers(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 8);
  int next = 0;
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char ch = sql[i];
    if (quote) {
      out += ch;
      if (ch == quote) quote = 0;  // a doubled quote just reopens at the next character
      continue;
    }
    if (ch == '\'' || ch == '"') {
      quote = ch;
      out += ch;
      continue;
    }
    if (ch != '?') {
      out += ch;
      continue;
    }
    std::size_t j = i + 1;
    while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') ++j;
    out += '$';
    if (j > i + 1) {
      out.append(sql.substr(i + 1, j - i - 1));
      // The loop's own increment then lands on j, the first character after the digits.
      i = j - 1;
    } else {
      out += std::to_string(++next);
    }
  }
  return out;
}

PgDatabase::PgDatabase(PgCluster cluster, std::string_view schema)
    : cluster_(std::move(cluster)), name_(PgUniqueDatabaseName("orlinde_e2e")) {
  PgCreateDatabase(cluster_, name_);
  // The destructor does not run for an object whose constructor threw, so the database made above
  // has to be dropped here before the error goes on.
  try {
    conn_ = std::make_unique<Connection>(Connection{PgConnect(cluster_, name_)});
    PgRun(conn_->conn.get(), schema);
  } catch (...) {
    conn_.reset();
    PgDropDatabase(cluster_, name_);
    throw;
  }
}

PgDatabase::~PgDatabase() {
  conn_.reset();
  PgDropDatabase(cluster_, name_);
}

void PgDatabase::Exec(std::string_view sql) const {
  // libpq does not allow two threads to use one connection at the same time.
  std::lock_guard lock(mutex_);
  PgRun(conn_->conn.get(), sql);
}

void PgDatabase::Exec(std::string_view sql, const std::vector<Cell>& params) const {
  std::lock_guard lock(mutex_);
  RunParams(conn_->conn.get(), sql, params, 0);
}

std::vector<Row> PgDatabase::Query(std::string_view sql) const {
  std::lock_guard lock(mutex_);
  // No values are bound, so a parameter marker in the text makes the server reject the statement.
  PgResult r = RunParams(conn_->conn.get(), sql, {}, 0);
  std::vector<Row> rows;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    Row row;
    for (int c = 0; c < PQnfields(r.get()); ++c) {
      if (PQgetisnull(r.get(), i, c)) {
        row.emplace_back(std::nullopt);
      } else if (PQftype(r.get(), c) == kByteaOid) {
        // Counts bytes from the hex text without decoding it: "\x0a0b" has length 6, and (6 - 2) /
        // 2 = 2.
        const int hexLength = PQgetlength(r.get(), i, c);
        row.emplace_back(com::Utf8ToUtf16(std::to_string((hexLength - 2) / 2)));
      } else {
        row.emplace_back(com::Utf8ToUtf16(
            std::string_view(PQgetvalue(r.get(), i, c), PQgetlength(r.get(), i, c))));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::vector<std::uint8_t>> PgDatabase::Blob(std::string_view sql) const {
  std::lock_guard lock(mutex_);
  // Binary format delivers the bytes as they are, with no hex to decode.
  PgResult r = RunParams(conn_->conn.get(), sql, {}, 1);
  // Tested before the type, so a Null gives nullopt whatever the column's type is. An empty bytea
  // is not Null and comes back as an empty vector.
  if (PQntuples(r.get()) == 0 || PQnfields(r.get()) == 0 || PQgetisnull(r.get(), 0, 0)) {
    return std::nullopt;
  }
  if (PQftype(r.get(), 0) != kByteaOid) Fail("not a bytea column in: " + std::string(sql));
  const auto* data = reinterpret_cast<const std::uint8_t*>(PQgetvalue(r.get(), 0, 0));
  return std::vector<std::uint8_t>(data, data + PQgetlength(r.get(), 0, 0));
}

std::string PgDatabase::Dump() const {
  std::lock_guard lock(mutex_);
  // The statements below go straight to PgRun, because Query would lock mutex_ a second time and
  // it is not recursive.
  PGconn* c = conn_->conn.get();
  PgResult tables =
      PgRun(c, "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY tablename");
  std::ostringstream out;
  for (int t = 0; t < PQntuples(tables.get()); ++t) {
    const std::string name = PQgetvalue(tables.get(), t, 0);
    out << "[" << name << "]\n";
    // No row order is kept here: sorting by every column shows any change all the same.
    const int columns = PQnfields(PgRun(c, "SELECT * FROM \"" + name + "\" LIMIT 0").get());
    std::string order;
    // Sorts by column position: three columns give " ORDER BY 1, 2, 3". A table without columns
    // gets no clause.
    for (int i = 1; i <= columns; ++i) order += (i > 1 ? ", " : " ORDER BY ") + std::to_string(i);
    PgResult rows = PgRun(c, "SELECT * FROM \"" + name + "\"" + order);
    for (int i = 0; i < PQntuples(rows.get()); ++i) {
      for (int col = 0; col < columns; ++col) {
        out << (col ? "|" : "");
        if (PQgetisnull(rows.get(), i, col)) {
          out << "<null>";
        } else if (PQftype(rows.get(), col) == kByteaOid) {
          const std::vector<std::uint8_t> b =
              FromHex(PQgetvalue(rows.get(), i, col), PQgetlength(rows.get(), i, col));
          // A blob is shown by its size and a hash over its bytes in order, which keeps the dump
          // short while changed content still shows. The unsigned product wraps at 64 bits.
          std::uint64_t h = 1469598103934665603ull;
          for (std::uint8_t byte : b) h = (h ^ byte) * 1099511628211ull;
          // The stream keeps its number base, so it is set back to decimal for the sizes that
          // follow.
          out << "<blob " << b.size() << " " << std::hex << h << std::dec << ">";
        } else {
          out << "'" << PQgetvalue(rows.get(), i, col) << "'";
        }
      }
      out << "\n";
    }
  }
  return out.str();
}

}  // namespace orlinde::test
