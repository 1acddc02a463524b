// The host's settings: the registry key HKLM\Software\Orlinde\Server, then the command line's
// flags over it.
//
//   Listen            REG_SZ     endpoints separated by ';' (unix:PATH, https://HOST:PORT)
//   Certificate, Key  REG_SZ     PEM files of the TLS endpoints
//   ClientCA          REG_SZ     PEM file of the CA whose client certificates are accepted
//   Classes           REG_SZ     ';'-separated ProgIDs /health checks (Orlinde.QC_ArtQc)
//   Workers, MaxCallsInFlight, MaxConnections, MaxBodyBytes, MaxHeaderBytes   REG_DWORD
//   IdleTimeout, ReadTimeout, DrainTimeout                  REG_DWORD, milliseconds
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlinde::server {

struct Endpoint {
  enum class Kind { kUnix, kHttps };
  Kind kind = Kind::kUnix;
  std::string path;  // unix
  std::string host;  // https
  unsigned short port = 0;
  std::string text;  // as written
};
// unix:PATH (an absolute path) or https://HOST:PORT; std::invalid_argument with the reason.
Endpoint ParseEndpoint(std::string_view text);

struct Settings {
  std::vector<Endpoint> endpoints;
  std::string certFile, keyFile, clientCaFile;
  std::vector<std::string> classes{"Orlinde.QC_ArtQc"};
  std::size_t workers = 0;                // 0: one per processor, at least 4
  std::size_t maxCallsInFlight = 0;       // 0: four per worker; beyond: "server busy"
  std::size_t maxConnections = 4096;      // beyond: closed at once
  std::size_t maxBodyBytes = 100u << 20;  // a 64 MiB picture as Base64, and room
  std::size_t maxHeaderBytes = 16u << 10;
  // A connection waiting for a request, or for the rest of its header, is closed after the
  // idle timeout; a body (and an answer) must move within the read timeout.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds readTimeout{std::chrono::seconds(120)};
  // SIGTERM: calls in flight may take this long to finish; what is left then is cut off.
  std::chrono::milliseconds drainTimeout{std::chrono::seconds(30)};
};

// The registry's settings (absent values keep the defaults); std::invalid_argument names a
// value that cannot be used.
Settings ReadRegistrySettings();

// "30", "30s", "250ms", "2m": std::invalid_argument otherwise.
std::chrono::milliseconds ParseDuration(std::string_view text);

// How the host process's allocator keeps freed memory. A large answer frees its cells all at
// once; glibc would then give the pages of the thread's heap back to the system after every
// such call, only to fault them in again on the next one, and would map and unmap each large
// buffer afresh. The host keeps up to `trimThreshold` bytes free per heap and takes buffers
// below `mmapThreshold` from the heap. A value the environment sets for glibc itself
// (GLIBC_TUNABLES glibc.malloc.trim_threshold / mmap_threshold, MALLOC_TRIM_THRESHOLD_,
// MALLOC_MMAP_THRESHOLD_) is left to it: nullopt.
struct AllocatorPlan {
  std::optional<std::size_t> trimThreshold;
  std::optional<std::size_t> mmapThreshold;
};
AllocatorPlan PlanAllocator(const std::function<const char*(const char*)>& getenv);
// The plan for this process's environment, applied (mallopt); once, before serving.
void TuneAllocator();

}  // namespace orlinde::server
