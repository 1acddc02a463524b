// Administration: server registration, the transaction catalog, and `init`, which sets up an
// ERP database (an embedded file, or the tables in a PostgreSQL database) with everything the
// component needs around it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "shared/share_bus.h"

namespace orlinde::cli {

// The server libraries `init` registers, as they sit beside the tool.
inline constexpr const char* kServerLibraries[] = {"libOrlinde.so", "libFelvaro.so",
                                                   "libIstrimon.so"};

// The directory that holds the server libraries beside this executable: <bin>/../lib in the
// build tree, <prefix>/<libdir>/orlinde once installed. Failure when neither holds them.
std::filesystem::path ServerDirectory();

// DllRegisterServer / DllUnregisterServer of each library. Failure names the library.
void RegisterServers(const std::vector<std::string>& libraries, bool unregister, std::ostream& out);
// Configures classes into the transaction catalog from their type information; the
// application defaults to the ProgID's first part.
void InstallClasses(const std::vector<std::string>& progIds, const std::string& application,
                    std::ostream& out);
void UninstallClasses(const std::vector<std::string>& progIds, std::ostream& out);

// An ERP database name becomes a registry key name and a file name: it must be non-empty,
// without path separators ('/', '\\'), "..", NUL or control characters. UsageError says why.
void CheckDatabaseName(std::u16string_view db);

enum class Backend { kEmbedded, kPostgresql };

struct InitOptions {
  std::string db;
  Backend backend = Backend::kEmbedded;
  std::filesystem::path dataDir;  // embedded: made absolute
  // PostgreSQL: the server as the registry's Server holds it, the login, and the password
  // (never from the command line).
  std::string server;
  std::string user;
  std::string password;
  bool sample = false;
  bool force = false;
  // Settings only, for a database that holds the component's tables already: nothing is
  // created, dropped or entered in it.
  bool existing = false;
  bool servers = true;  // register and install the servers beside the tool
};
// Checks everything it can (name, settings, registry, data directory, the server and its
// tables) before it changes anything, so that a refused init leaves no database behind.
void RunInit(const InitOptions& options, std::ostream& out);

// The longest setting (Server, UserID, PWD) the component can read, in bytes of UTF-8.
inline constexpr std::size_t kMaxSettingBytes = kSettingBufferBytes - 1;

// Why a class cannot be called as configured ("registered but not installed ..."), naming
// the `orlinde` step that is missing; empty when registration and catalog entry are there.
std::string MissingSetupStep(const std::string& progId);

// The default data directory: $ORLINDE_DATA_DIR, else /var/lib/orlinde.
std::filesystem::path DefaultDataDir();

}  // namespace orlinde::cli
