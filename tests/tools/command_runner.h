// Runs the built orlinde binary (or the client example) in a private setup: its own registry
// file, event-log file and data directory in a temporary directory.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/scratch.h"

namespace orlinde::test {

struct RunResult {
  int status = -1;  // the exit status; -1 when the process did not exit normally
  std::string out;
  std::string err;
};

class CommandSetup {
 public:
  CommandSetup();  // creates the temporary directory (mode 0700)
  ~CommandSetup();
  CommandSetup(const CommandSetup&) = delete;
  CommandSetup& operator=(const CommandSetup&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path Registry() const { return dir_ / "registry.reg"; }
  std::filesystem::path EventLog() const { return dir_ / "eventlog.jsonl"; }
  std::filesystem::path DataDir() const { return dir_ / "data"; }

  // Runs `program args...` with ORLINDE_REGISTRY and ORLINDE_EVENTLOG pointing here and the
  // temporary directory as working directory.
  RunResult Run(const std::string& program, const std::vector<std::string>& args) const;
  RunResult Orlinde(const std::vector<std::string>& args) const;
  // `orlinde args...` with `input` on its standard input.
  RunResult OrlindeWithInput(const std::vector<std::string>& args, const std::string& input) const;
  // Starts `orlinde args...` in the background, its standard output going to `out`; returns
  // the process ID (end it with kill and waitpid).
  int Start(const std::vector<std::string>& args, const std::filesystem::path& out) const;
  // `orlinde call --json ...`, parsed; the test fails when the output is not one JSON object.
  nlohmann::json CallJson(const std::vector<std::string>& args, int expectedStatus = 0) const;
  // `orlinde init --data-dir <DataDir> --sample <db>`, expected to succeed.
  void Init(const std::string& db = "ERP") const;

  std::filesystem::path WriteFile(const std::string& name, const std::string& content) const;
  std::string ReadFile(const std::filesystem::path& path) const;

 private:
  int Launch(const std::string& program, const std::vector<std::string>& args,
             const std::filesystem::path& out, const std::filesystem::path& err,
             const std::filesystem::path& in = {}) const;
  RunResult Collect(int pid) const;

  TempDir scratch_{"orlinde-tool"};
  std::filesystem::path dir_ = scratch_.path();
};

// Runs one SQL statement on a database file (for arranging and checking database state).
void ExecSql(const std::filesystem::path& db, const std::string& sql);
// The rows of a query, each column as text ("NULL" for Null).
std::vector<std::vector<std::string>> QuerySql(const std::filesystem::path& db,
                                               const std::string& sql);

}  // namespace orlinde::test
