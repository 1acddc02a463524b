// `orlinde serve`: the command line of the application server (server/host.h).
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace orlinde::cli {

struct ServeOptions {
  std::vector<std::string> listen;
  std::string cert, key, clientCa;
  std::string workers, maxInFlight, maxConnections, maxBody, maxHeader;
  std::string idleTimeout, readTimeout, drainTimeout;
};

// Adds the flags of `serve` to its subcommand.
void AddServeOptions(CLI::App& sub, ServeOptions& options);
// Reads the registry's settings, puts the flags over them, and serves until SIGTERM.
// UsageError for settings that cannot be used; the exit status otherwise.
int RunServe(const ServeOptions& options);

}  // namespace orlinde::cli
