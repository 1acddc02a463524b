// An application server for tests: `orlinde serve` as a child process on the environment's
// own registry, and the class Orlinde.QC_ArtQc pointed at it through its AppID, so that the
// same test that creates the class in process now gets a proxy to the host.
//
// ORLINDE_TEST_REMOTE=unix (or tls) makes every ErpEnvironment start one; tests of the
// remote path itself make their own. The host ignores the redirection (a host serves its
// classes in process), so one registry serves both sides, and what a test writes into it
// reaches the host as well.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace orlinde::test {

class ErpEnvironment;

class RemoteHost {
 public:
  enum class Transport { kUnix, kTls };
  // What ORLINDE_TEST_REMOTE asks for: nullopt when unset or empty; "unix" or "tls"; anything
  // else throws std::runtime_error.
  static std::optional<Transport> FromEnvironment();

  // Starts the host and waits until it answers /health; then points the class at it.
  // `callTimeoutSeconds` > 0 is written as the AppID's CallTimeout.
  RemoteHost(const ErpEnvironment& env, Transport transport, unsigned callTimeoutSeconds = 0);
  ~RemoteHost();  // SIGTERM, then the redirection is removed
  RemoteHost(const RemoteHost&) = delete;
  RemoteHost& operator=(const RemoteHost&) = delete;

  Transport transport() const { return transport_; }
  pid_t pid() const { return pid_; }
  // The RemoteServerName value the class is pointed at.
  const std::string& ServerName() const { return serverName_; }
  // SIGKILL, as a machine that dies; Start() brings it back on the same address.
  void Kill();
  void Start();
  // Removes / restores the AppID redirection (the class is then created in process again).
  void Unpoint() const;
  void Point() const;
  // The host's standard error (its access lines).
  std::string Log() const;

  // Certificates for TLS, made once per process: a CA, the host's certificate for 127.0.0.1,
  // and a client certificate whose common name is `user`.
  struct Credentials {
    std::filesystem::path ca, serverCert, serverKey, clientCert, clientKey;
  };
  static Credentials MakeCredentials(const std::filesystem::path& dir, const std::string& user);

 private:
  void WaitReady();

  const ErpEnvironment& env_;
  Transport transport_;
  unsigned callTimeout_;
  std::filesystem::path dir_;
  std::string serverName_;
  std::string listen_;
  Credentials creds_;
  pid_t pid_ = -1;
};

}  // namespace orlinde::test
