/*
 * Serves one class in process, over a Unix socket or over TLS from a shared environment,
 * redirecting object creation only when the requested side changes.
 */
#include "bench/remote_sides.h"

#include <string>

#include "bench/bench_data.h"
#include "platform/com/utf.h"

namespace orlinde::bench {
namespace {

// The hosts read the environment's database, so it is filled before they start.
const test::ErpEnvironment& Populated(const test::ErpEnvironment& env, int articles) {
  Populate(env, articles);
  return env;
}

}  // namespace

RemoteSides::RemoteSides(int articles, test::Backend backend)
    : env_(backend),
      unix_(Populated(env_, articles), test::RemoteHost::Transport::kUnix),
      tls_(env_, test::RemoteHost::Transport::kTls),
      pointed_(Where::kTls) {}

RemoteSides::~RemoteSides() {
  unix_.Unpoint();
}

com::ComPtr<_QC_ArtQc> RemoteSides::Connect(Where where) {
  // Held through creation too, so another thread cannot switch sides between the pointing and the
  // create.
  std::lock_guard lock(mu_);
  if (pointed_ != where) {
    // kInProcess needs no branch below: it is the state after unpointing.
    unix_.Unpoint();
    if (where == Where::kUnix) unix_.Point();
    if (where == Where::kTls) tls_.Point();
    pointed_ = where;
  }
  return env_.CreateQcArtQc();
}

pid_t RemoteSides::HostPid(Where where) const {
  if (where == Where::kUnix) return unix_.pid();
  if (where == Where::kTls) return tls_.pid();
  return -1;
}

// SkipWithError does not leave the benchmark function, so the caller must break its loop on false.
bool Check(benchmark::State& s, bool ok, std::u16string_view err) {
  if (!ok) s.SkipWithError(("call failed: " + com::Utf16ToUtf8(err)).c_str());
  return ok;
}

}  // namespace orlinde::bench
