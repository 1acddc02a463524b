/*
 * Launches the orlinde tool and other programs in child processes and opens SQLite databases
 * directly, so that tests can compare what a command says with what it stored. Run, Orlinde,
 * OrlindeWithInput and CallJson go through Launch, which forks and redirects, and then Collect,
 * which waits and reads the captured files back. Start uses Launch alone and leaves the waiting to
 * its caller. The captured output has fixed names in the setup's directory, so foreground runs of
 * one setup must follow one another. ExecSql and QuerySql open and close a connection per call and
 * throw on errors they report.
 */
#include "tests/tools/command_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orlinde::test {
namespace fs = std::filesystem;

CommandSetup::CommandSetup() = default;
CommandSetup::~CommandSetup() = default;

int CommandSetup::Launch(const std::string& program, const std::vector<std::string>& args,
                         const fs::path& outFile, const fs::path& errFile,
                         const fs::path& inFile) const {
  // Built before the fork and kept in a local, because putenv stores the pointer and not a copy:
  // the strings must live until execv.
  std::vector<std::string> env = {"ORLINDE_REGISTRY=" + Registry().string(),
                                  "ORLINDE_EVENTLOG=" + EventLog().string()};
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child leaves through _exit, never by return or exception; otherwise a second copy of the
    // test program would go on running the tests.
    if (out < 0 || err < 0 || ::chdir(dir_.c_str()) != 0) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Without an input file the child keeps the test program's own standard input.
    if (!inFile.empty()) {
      int in = ::open(inFile.c_str(), O_RDONLY);
      if (in < 0) ::_exit(127);
      ::dup2(in, 0);
    }
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    ::unsetenv("ORLINDE_DATA_DIR");
    // The vector borrows the strings' buffers, and execv needs the null pointer at its end to find
    // where the arguments stop.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

RunResult CommandSetup::Run(const std::string& program,
                            const std::vector<std::string>& args) const {
  return Collect(Launch(program, args, dir_ / ".stdout", dir_ / ".stderr"));
}

RunResult CommandSetup::OrlindeWithInput(const std::vector<std::string>& args,
                                         const std::string& input) const {
  // The input goes through a file rather than a pipe, so a large text cannot block a child that
  // reads slowly.
  fs::path in = WriteFile(".stdin", input);
  RunResult r = Collect(Launch(ORLINDE_TOOL, args, dir_ / ".stdout", dir_ / ".stderr", in));
  std::error_code ec;
  fs::remove(in, ec);
  return r;
}

RunResult CommandSetup::Collect(int pid) const {
  fs::path outFile = dir_ / ".stdout";
  fs::path errFile = dir_ / ".stderr";
  int status = 0;
  // Repeats a wait that a signal interrupted. The pid must belong to a child that nobody has
  // waited for yet.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  RunResult r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFile(outFile);
  r.err = ReadFile(errFile);
  return r;
}

int CommandSetup::Start(const std::vector<std::string>& args, const fs::path& out) const {
  // A separate error file, since a foreground run truncates .stderr while this process is still
  // writing.
  return Launch(ORLINDE_TOOL, args, out, dir_ / ".background-stderr");
}

RunResult CommandSetup::Orlinde(const std::vector<std::string>& args) const {
  return Run(ORLINDE_TOOL, args);
}

nlohmann::json CommandSetup::CallJson(const std::vector<std::string>& args,
                                      int expectedStatus) const {
  std::vector<std::string> full{"call", "--json"};
  full.insert(full.end(), args.begin(), args.end());
  RunResult r = Orlinde(full);
  EXPECT_EQ(r.status, expectedStatus) << r.out << r.err;
  // With exceptions off, bad text gives a discarded value, which is no object either, so one check
  // covers both cases.
  nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_TRUE(j.is_object()) << "not one JSON object: " << r.out << r.err;
  return j.is_object() ? j : nlohmann::json::object();
}

void CommandSetup::Init(const std::string& db) const {
  RunResult r = Orlinde({"init", "--data-dir", DataDir().string(), "--sample", db});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

fs::path CommandSetup::WriteFile(const std::string& name, const std::string& content) const {
  fs::path p = dir_ / name;
  // The temporary stream closes at the end of this statement, so the content is in the file before
  // a command is started on it.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::string CommandSetup::ReadFile(const fs::path& path) const {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

sqlite3* Open(const fs::path& db) {
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE a missing database is an error instead of a new empty file.
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails; it supplies the message and
    // still has to be closed.
    std::string m = raw ? sqlite3_errmsg(raw) : "cannot open";
    sqlite3_close_v2(raw);
    throw std::runtime_error(db.string() + ": " + m);
  }
  sqlite3_busy_timeout(raw, 5000);
  return raw;
}

}  // namespace

void ExecSql(const fs::path& db, const std::string& sql) {
  sqlite3* h = Open(db);
  char* msg = nullptr;
  int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &msg);
  std::string m = msg ? msg : "";
  sqlite3_free(msg);
  sqlite3_close_v2(h);
  if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + m);
}

std::vector<std::vector<std::string>> QuerySql(const fs::path& db, const std::string& sql) {
  sqlite3* h = Open(db);
  sqlite3_stmt* st = nullptr;
  std::vector<std::vector<std::string>> rows;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    // The message belongs to the connection, so it is copied before the close.
    std::string m = sqlite3_errmsg(h);
    sqlite3_close_v2(h);
    throw std::runtime_error(sql + ": " + m);
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const unsigned char* t = sqlite3_column_text(st, c);
      // The byte count keeps text with embedded zero bytes whole. A null pointer here means SQL
      // Null.
      row.push_back(t ? std::string(reinterpret_cast<const char*>(t),
                                    static_cast<std::size_t>(sqlite3_column_bytes(st, c)))
                      : "NULL");
    }
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(h);
  return rows;
}

}  // namespace orlinde::test
