// The end-to-end suites once more through an application server: with
// ORLINDE_TEST_VIA_HOST=unix, every ErpEnvironment starts the built `orlinde serve` on a Unix
// socket in its directory (the same registry, event log and database), and CreateQcArtQc
// gives a proxy that makes each call through it, late-bound or early-bound.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "component/qc_artqc.h"
#include "platform/com/unknown.h"

namespace orlinde::test {

// Whether ORLINDE_TEST_VIA_HOST asks for the host ("unix"); anything else but empty throws
// std::runtime_error.
bool ViaHostFromEnvironment();

// `orlinde serve --listen unix:DIR/host/orlinde.sock` and `extraArgs` (more endpoints, say),
// ready when constructed (else std::runtime_error with its log); SIGTERM and a wait when
// destroyed.
class TestHost {
 public:
  explicit TestHost(const std::filesystem::path& dir, std::vector<std::string> extraArgs = {});
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;
  const std::string& Socket() const { return socket_; }

 private:
  std::filesystem::path dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

// Orlinde.QC_ArtQc on the host behind `socket`, as a client process sees it; `server` is
// unix:PATH or https://HOST:PORT, with the client certificate and CA files for the latter.
com::ComPtr<_QC_ArtQc> ConnectQcArtQc(const std::string& socket);
com::ComPtr<_QC_ArtQc> ConnectQcArtQc(const std::string& server, const std::string& certFile,
                                      const std::string& keyFile, const std::string& caFile);

}  // namespace orlinde::test
