// Child processes for the reliability tests: the worker (see worker.cpp) and the orlinde
// command, started with the test's environment (the fixture's registry and event log).
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace orlinde::test {

class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execv(argv[0], argv.data());
      std::perror("execv");
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  void Kill() { ::kill(pid_, SIGKILL); }
  // The raw wait status.
  int Wait() {
    if (!reaped_) {
      while (::waitpid(pid_, &status_, 0) < 0) {
      }
      reaped_ = true;
    }
    return status_;
  }
  bool KilledBySigkill() {
    int s = Wait();
    return WIFSIGNALED(s) && WTERMSIG(s) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Runs a command to its end; its standard output and error together.
struct CommandResult {
  int exitCode = -1;
  std::string output;
};
inline CommandResult RunCommand(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) {
    line += '\'';
    for (char c : a) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += "' ";
  }
  line += "2>&1";
  CommandResult r;
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = ::pclose(p);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace orlinde::test
