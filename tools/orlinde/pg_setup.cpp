/*
 * Reads the administrator's password and builds the component's tables in a PostgreSQL database
 * through libpq. SchemaTables extracts the table names from the DDL; the caller passes them to
 * PgSetup::Existing to learn what is there, and then to Build if those tables are to be dropped. A
 * PgSetup holds one connection from construction to destruction, and its queries go through
 * Impl::Exec, which turns a failed result into a Failure. Server messages pass through
 * Impl::Message, which needs the stored password to recognise it in the text.
 */
#include "tools/orlinde/pg_setup.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "platform/ado/postgresql/pg_connect.h"
#include "platform/base/fd.h"
#include "platform/com/utf.h"
#include "tools/orlinde/embedded_sql.h"
#include "tools/orlinde/errors.h"

namespace orlinde::cli {
namespace {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Breaks and tabs become spaces and the trailing ones go, since libpq ends its messages with a
// newline: "a\nb\n" becomes "a b".
std::string OneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

void Wipe(std::string& s) {
  // Writing through a volatile pointer keeps the compiler from dropping the zeroing as a store
  // nobody reads. It has to come before clear(), after which size() is 0.
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

}  // namespace

std::string ReadPassword(std::istream& in, const std::string& from) {
  std::string password((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Failure("cannot read the password from " + from);
  // One LF goes first and then one CR, because the CR of a CR LF pair is last only once the LF is
  // gone. "pw\r\n" gives "pw", while "pw\n\n" keeps one LF as part of the password.
  if (!password.empty() && password.back() == '\n') password.pop_back();
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) throw UsageError("the password from " + from + " is empty");
  if (password.find('\0') != std::string::npos) {
    // The text is zeroed before the throw, as unwinding would free the string with its bytes still
    // in place.
    Wipe(password);
    throw UsageError("the password from " + from + " holds NUL, which libpq cannot pass");
  }
  if (!com::IsValidUtf8(password)) {
    Wipe(password);
    throw UsageError("the password from " + from + " is not valid UTF-8");
  }
  return password;
}

std::string ReadPasswordFile(const std::filesystem::path& file) {
  // The file is opened once, and both the mode check and the reading use this descriptor, so a
  // path replaced in between cannot make them look at different files.
  const base::UniqueFd owned(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = owned.get();
  if (fd < 0) {
    throw Failure("cannot open the password file " + file.string() + ": " +
                  std::error_code(errno, std::generic_category()).message());
  }
  // As libpq treats ~/.pgpass: a password others can read is no secret any more.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    throw Failure("cannot examine the password file " + file.string() + ": " +
                  std::error_code(errno, std::generic_category()).message());
  }
  // Mode 0640 has the group read bit set and is refused; 0600 and 0400 pass. Pipes and other
  // non-regular files are exempt from the test.
  if (S_ISREG(st.st_mode) && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw UsageError("the password file " + file.string() + " is refused: group or others may " +
                     "access it (mode " + mode + "); chmod 600 it");
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal that interrupts the read is no error; the loop tries again.
      if (errno == EINTR) continue;
      Wipe(content);
      throw Failure("cannot read the password from " + file.string());
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  std::istringstream in(std::move(content));
  Wipe(content);
  return ReadPassword(in, file.string());
}

// Collects the words of the script and takes the one after each "create table" pair: "CREATE TABLE
// QC_Sample (" gives "qc_sample". The name must follow TABLE directly, so the DDL must not say IF
// NOT EXISTS there. Quotes are skipped like other punctuation, and a quoted name would lose its
// capitals.
std::vector<std::string> SchemaTables(std::string_view schemaSql) {
  // Words, lower-cased, with "--" comments skipped: CREATE TABLE is followed by the name.
  auto isWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  std::vector<std::string> words;
  for (std::size_t i = 0; i < schemaSql.size();) {
    if (schemaSql.substr(i, 2) == "--") {
      // The index stops on the line break, which the last branch steps over; a comment without one
      // runs to the end of the text.
      i = schemaSql.find('\n', i);
      if (i == std::string_view::npos) break;
    } else if (isWord(schemaSql[i])) {
      std::string word;
      for (; i < schemaSql.size() && isWord(schemaSql[i]); ++i) {
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(schemaSql[i])));
      }
      words.push_back(std::move(word));
    } else {
      ++i;
    }
  }
  std::vector<std::string> tables;
  // Adding to w instead of subtracting from size() avoids wrapping below zero when there are fewer
  // than two words.
  for (std::size_t w = 0; w + 2 < words.size(); ++w) {
    if (words[w] == "create" && words[w + 1] == "table") tables.push_back(words[w + 2]);
  }
  return tables;
}

struct PgSetup::Impl {
  PGconn* conn = nullptr;
  std::string password;
  std::string database;

  // This runs even when the PgSetup constructor throws, because impl_ is complete by then; a
  // failed connection is closed and the password zeroed on that path too.
  ~Impl() {
    if (conn) PQfinish(conn);
    Wipe(password);
  }

  // A server message as shown: one line, withheld whole should it repeat the password.
  std::string Message(const std::string& raw) const {
    std::string m = OneLine(raw);
    // The test for an empty password is needed because an empty string is found in every text,
    // which would withhold every message.
    if (!password.empty() && m.find(password) != std::string::npos) {
      return "the server's message is withheld because it repeats the password";
    }
    return m;
  }

  Result Exec(const char* sql, const std::string& what, int nParams = 0,
              const char* const* params = nullptr) {
    // PQexec accepts several statements in one string, which a whole schema script needs;
    // PQexecParams takes a single statement but keeps values out of the SQL text.
    Result r(nParams ? PQexecParams(conn, sql, nParams, nullptr, params, nullptr, nullptr, 0)
                     : PQexec(conn, sql));
    // libpq returns a null result when it runs out of memory or cannot send the command; that
    // counts as a fatal error.
    const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      throw Failure(what + " in database " + database + ": " + Message(PQerrorMessage(conn)));
    }
    return r;
  }
};

PgSetup::PgSetup(const std::string& server, const std::string& user, const std::string& database,
                 const std::string& password)
    : impl_(std::make_unique<Impl>()) {
  // Stored before connecting, so that Message can already check the text of a failed connect.
  impl_->password = password;
  impl_->database = database;
  std::optional<ado::postgresql::ServerAddress> address =
      ado::postgresql::ParseDataSource(com::Utf8ToUtf16(server));
  if (!address) {
    throw UsageError("--server " + server +
                     " is not valid: give HOST, HOST,PORT, HOST:PORT or an absolute socket "
                     "directory with an optional ,PORT");
  }
  ado::postgresql::ConnectKeywords keywords;
  keywords.Add(*address)
      .Add("dbname", database)
      .Add("user", user)
      .Add("password", impl_->password)
      .Add("client_encoding", "UTF8")
      .Add("connect_timeout", "15")
      .Add("application_name", "orlinde init");
  impl_->conn = keywords.Connect();
  if (!impl_->conn) throw Failure("cannot connect to the PostgreSQL server: out of memory");
  // A failed connect still yields a connection object. Its message has to be read before the
  // object is finished, which is left to Impl's destructor.
  if (PQstatus(impl_->conn) != CONNECTION_OK) {
    throw Failure("cannot connect to database " + database + " on the PostgreSQL server " + server +
                  " as " + user + ": " + impl_->Message(PQerrorMessage(impl_->conn)));
  }
  // DROP ... IF EXISTS and the like report notices; they are not for the terminal.
  PQsetNoticeProcessor(
      impl_->conn, [](void*, const char*) {}, nullptr);
  const char* encoding = PQparameterStatus(impl_->conn, "server_encoding");
  if (!encoding || std::string_view(encoding) != "UTF8") {
    throw Failure("database " + database + " uses the encoding " +
                  (encoding ? encoding : "(unknown)") +
                  "; the component's texts need UTF8 (CREATE DATABASE ... ENCODING 'UTF8' "
                  "TEMPLATE template0)");
  }
}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
PgSetup::~PgSetup() = default;

std::vector<std::string> PgSetup::Existing(const std::vector<std::string>& tables) {
  std::vector<std::string> found;
  for (const std::string& table : tables) {
    // The bound name is compared exactly with the catalog's, so it must already be folded to lower
    // case, as SchemaTables delivers it.
    const char* params[] = {table.c_str()};
    Result r = impl_->Exec(
        "SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
        "ON n.oid = c.relnamespace WHERE n.nspname = current_schema() AND c.relname = $1",
        "looking for table " + table, 1, params);
    if (PQntuples(r.get()) > 0) found.push_back(table);
  }
  return found;
}

// Everything from the drops to the rights is one transaction, so other sessions see either the old
// tables or the finished new ones. The order matters: old tables must go before the schema creates
// them again, and the sample and user rows need the new tables.
void PgSetup::Build(const std::vector<std::string>& dropFirst, bool sample, const std::string& user,
                    const std::vector<std::string>& rights) {
  // Nothing stays behind on failure: the connection closes with the transaction open.
  impl_->Exec("BEGIN", "beginning");
  for (const std::string& table : dropFirst) {
    // Names come from the compiled-in schema: plain identifiers.
    impl_->Exec(("DROP TABLE IF EXISTS " + table).c_str(), "dropping " + table);
  }
  impl_->Exec(std::string(PgSchemaSql()).c_str(), "creating the schema");
  if (sample) {
    impl_->Exec(std::string(SampleSql()).c_str(), "loading the sample data");
    // The sample numbers its AQL rows itself; later rows take numbers after them.
    impl_->Exec("SELECT setval(pg_get_serial_sequence('qc_sample', 'id'), max(id)) FROM qc_sample",
                "numbering the AQL rows");
  }
  const char* userParam[] = {user.c_str()};
  impl_->Exec("INSERT INTO SM_User (UserName, Lang) VALUES ($1, 'S')", "writing the user row", 1,
              userParam);
  for (const std::string& right : rights) {
    const char* params[] = {user.c_str(), right.c_str()};
    impl_->Exec("INSERT INTO SM_UserRight (UserName, RightCode) VALUES ($1, $2)",
                "writing the user's rights", 2, params);
  }
  impl_->Exec("COMMIT", "committing");
}

}  // namespace orlinde::cli
