// What the two proxy benchmarks share: one environment with the benchmark data, an
// application server on its Unix socket and one over TLS (client certificate), and the class
// created on the side a benchmark asks for.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <mutex>
#include <string_view>

#include "interfaces/qc_artqc.h"
#include "platform/com/unknown.h"
#include "testing/erp_environment.h"
#include "testing/remote_host.h"

namespace orlinde::bench {

enum class Where { kInProcess, kUnix, kTls };

class RemoteSides {
 public:
  // Populates a fresh environment with `articles` articles, then starts both hosts.
  explicit RemoteSides(int articles, test::Backend backend = test::BackendFromEnvironment());
  ~RemoteSides();  // the class is created in process again before the hosts stop
  RemoteSides(const RemoteSides&) = delete;
  RemoteSides& operator=(const RemoteSides&) = delete;

  test::ErpEnvironment& env() { return env_; }
  // Points the class at the side's host (or nowhere) and creates it. A proxy serves the
  // thread that made it, so each benchmark thread makes its own; the registry is rewritten
  // only when the side changes, never while another thread of the same side creates.
  com::ComPtr<_QC_ArtQc> Connect(Where where);
  // The host process of a remote side; -1 in process.
  pid_t HostPid(Where where) const;

 private:
  test::ErpEnvironment env_;
  test::RemoteHost unix_;
  test::RemoteHost tls_;
  std::mutex mu_;
  Where pointed_;
};

// Marks the benchmark failed with the call's error text; returns `ok`.
bool Check(benchmark::State& s, bool ok, std::u16string_view err);

}  // namespace orlinde::bench
