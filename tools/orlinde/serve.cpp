/*
 * Provides the command line of `orlinde serve` and runs the server. AddServeOptions binds the
 * flags to a ServeOptions as plain strings. After parsing, RunServe starts from the registry's
 * settings, replaces those for which a flag was given, and hands the result to server::Host. Bad
 * values end in UsageError, a failed start in Failure, and otherwise the host's return value
 * becomes the exit status.
 */
#include "tools/orlinde/serve.h"

#include <charconv>
#include <iostream>
#include <stdexcept>

#include "server/host.h"
#include "server/settings.h"
#include "tools/orlinde/errors.h"

namespace orlinde::cli {
namespace {

// A raw string, so line breaks and backslashes reach the terminal as typed; the backslashes in the
// last example are shell line continuations. The flags named here must be kept in step with
// AddServeOptions.
constexpr const char* kFooter = R"(
Serves the classes configured in the transaction catalog to other processes and machines:
HTTP/1.1 with keep-alive, POST /v1/call with the JSON shapes of 'orlinde call --json'
(see docs/remote.md), GET /health, GET /metrics (Prometheus text).

Endpoints (repeat --listen for several):
  unix:PATH           a Unix domain socket (mode 0660; the directory is created if
                      needed). The caller is the peer's operating-system account.
  https://HOST:PORT   TCP with TLS 1.2 or later. --cert and --key name the server's
                      certificate chain and private key (PEM), --client-ca the CA whose
                      client certificates are accepted: a verified client certificate is
                      required, and the caller is its subject common name (CN).
Sockets passed by systemd socket activation (LISTEN_FDS) are served in place of the
endpoints they match.

Settings come from HKLM\Software\Orlinde\Server (Listen, Certificate, Key, ClientCA,
Workers, MaxCallsInFlight, MaxConnections, MaxBodyBytes, MaxHeaderBytes, IdleTimeout,
ReadTimeout, DrainTimeout in milliseconds); the flags override them. Durations take s,
ms or m (30s, 250ms). SIGTERM: stop accepting, let the calls in flight finish (at most
the drain timeout), exit 0. An access line per call goes to standard error.

Examples:
  orlinde serve --listen unix:/run/orlinde/orlinde.sock
  orlinde serve --listen https://0.0.0.0:8443 --cert /etc/orlinde/tls/server.pem \
      --key /etc/orlinde/tls/server.key --client-ca /etc/orlinde/tls/clients-ca.pem)";

// Accepts decimal digits and nothing else. "8x" is refused because parsing stops before the end,
// "-1" and " 8" because no unsigned number starts there, an overflowing number through the error
// code, and 0 by its own test.
std::size_t Count(const std::string& text, const char* flag) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) {
    throw UsageError(std::string(flag) + " takes a positive number, not \"" + text + "\"");
  }
  return n;
}

std::chrono::milliseconds Duration(const std::string& text, const char* flag) {
  try {
    // The parser's exception does not know which flag it came from, so it is thrown again with the
    // flag's name in front.
    return server::ParseDuration(text);
  } catch (const std::invalid_argument& e) {
    throw UsageError(std::string(flag) + ": " + e.what());
  }
}

}  // namespace

// The options are bound by reference, so `o` must outlive the parsing. Numbers and durations stay
// text here: an empty string later means that the flag was not given. The defaults in the help
// texts are only words and set nothing; a changed default has to be changed there too.
void AddServeOptions(CLI::App& sub, ServeOptions& o) {
  sub.add_option("--listen", o.listen, "An endpoint: unix:PATH or https://HOST:PORT (repeatable)")
      ->type_name("ENDPOINT")
      ->take_all();
  sub.add_option("--cert", o.cert, "https: the server's certificate chain (PEM)")
      ->type_name("FILE");
  sub.add_option("--key", o.key, "https: the server's private key (PEM)")->type_name("FILE");
  sub.add_option("--client-ca", o.clientCa, "https: the CA of the accepted client certificates")
      ->type_name("FILE");
  sub.add_option("--workers", o.workers, "Worker threads (default: one per processor, at least 4)")
      ->type_name("N");
  sub.add_option("--max-in-flight", o.maxInFlight,
                 "Calls running or waiting at once; beyond: \"server busy\" (default 4 per "
                 "worker)")
      ->type_name("N");
  sub.add_option("--max-connections", o.maxConnections, "Open connections (default 4096)")
      ->type_name("N");
  // 104857600 bytes are 100 MiB, and the 16384 of the header limit below are 16 KiB.
  sub.add_option("--max-body", o.maxBody, "Request body bytes (default 104857600)")
      ->type_name("BYTES");
  sub.add_option("--max-header", o.maxHeader, "Request header bytes (default 16384)")
      ->type_name("BYTES");
  sub.add_option("--idle-timeout", o.idleTimeout,
                 "Waiting for a request or its header (default 30s)")
      ->type_name("DURATION");
  sub.add_option("--read-timeout", o.readTimeout,
                 "Reading a body or writing an answer (default 120s)")
      ->type_name("DURATION");
  sub.add_option("--drain-timeout", o.drainTimeout,
                 "After SIGTERM, for the calls in flight (default 30s)")
      ->type_name("DURATION");
  sub.footer(kFooter);
}

int RunServe(const ServeOptions& o) {
  server::Settings s;
  try {
    // The registry is read even when flags cover everything, so an invalid_argument raised by a
    // stored setting stops the command as well.
    s = server::ReadRegistrySettings();
    if (!o.listen.empty()) {
      // Endpoints from the command line replace the registry's whole list and are not added to it.
      s.endpoints.clear();
      for (const auto& e : o.listen) s.endpoints.push_back(server::ParseEndpoint(e));
    }
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  if (!o.cert.empty()) s.certFile = o.cert;
  if (!o.key.empty()) s.keyFile = o.key;
  if (!o.clientCa.empty()) s.clientCaFile = o.clientCa;
  // Count and Duration throw UsageError themselves, so these lines need no try block.
  if (!o.workers.empty()) s.workers = Count(o.workers, "--workers");
  if (!o.maxInFlight.empty()) s.maxCallsInFlight = Count(o.maxInFlight, "--max-in-flight");
  if (!o.maxConnections.empty()) s.maxConnections = Count(o.maxConnections, "--max-connections");
  if (!o.maxBody.empty()) s.maxBodyBytes = Count(o.maxBody, "--max-body");
  if (!o.maxHeader.empty()) s.maxHeaderBytes = Count(o.maxHeader, "--max-header");
  if (!o.idleTimeout.empty()) s.idleTimeout = Duration(o.idleTimeout, "--idle-timeout");
  if (!o.readTimeout.empty()) s.readTimeout = Duration(o.readTimeout, "--read-timeout");
  if (!o.drainTimeout.empty()) s.drainTimeout = Duration(o.drainTimeout, "--drain-timeout");

  server::TuneAllocator();
  // The settings are moved into the host; `s` must not be read after this line.
  server::Host host(std::move(s), std::cerr);
  try {
    host.Start();
  } catch (const std::runtime_error& e) {
    // Only runtime_error is translated here; exceptions of other types leave RunServe as they are.
    throw Failure(e.what());
  }
  return host.Run();
}

}  // namespace orlinde::cli
