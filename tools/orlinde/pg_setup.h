// The server side of `init --backend postgresql`: the component's tables in an existing
// PostgreSQL database, through libpq. The password only ever goes to libpq; no text this
// produces holds it.
#pragma once

#include <filesystem>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orlinde::cli {

// The password as an administrator keeps it: the whole input, less one trailing line break.
// Failure when it cannot be read; UsageError when it is empty or holds NUL.
std::string ReadPassword(std::istream& in, const std::string& from);
std::string ReadPasswordFile(const std::filesystem::path& file);

// The tables a schema creates, as PostgreSQL names them (unquoted names fold to lower case).
std::vector<std::string> SchemaTables(std::string_view schemaSql);

// A connection to the database named in `Server`/`UserID` form; Failure, naming the server,
// login and database but never the password, when the connect fails or the database cannot
// hold the component's Unicode texts.
class PgSetup {
 public:
  PgSetup(const std::string& server, const std::string& user, const std::string& database,
          const std::string& password);
  ~PgSetup();
  PgSetup(const PgSetup&) = delete;
  PgSetup& operator=(const PgSetup&) = delete;

  // Which of `tables` exist (as any relation) in the schema the DDL would create them in.
  std::vector<std::string> Existing(const std::vector<std::string>& tables);

  // One transaction: drops `dropFirst` (tables only), creates the schema, loads the sample
  // data, and enters `user` in SM_User (language S) with the rights `rights`.
  void Build(const std::vector<std::string>& dropFirst, bool sample, const std::string& user,
             const std::vector<std::string>& rights);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orlinde::cli
