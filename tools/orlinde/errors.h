// The two ways a subcommand ends badly, told apart by the exit status.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace orlinde::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The command line or its input files are wrong: nothing was attempted (exit status 2).
// `details`, when set, is printed to standard output first (e.g. the methods to choose from).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  UsageError(const std::string& what, std::string details)
      : std::runtime_error(what), details_(std::move(details)) {}
  const std::string& details() const { return details_; }

 private:
  std::string details_;
};

// The work was attempted and failed (exit status 1).
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace orlinde::cli
