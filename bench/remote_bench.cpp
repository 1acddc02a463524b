// Calls through a proxy to an application server against the same calls in process, on the
// same data in one run: each workload in process, over the host's Unix socket and over TLS
// with a client certificate (both kept alive), interleaved at random with repetitions.
//
//   orlinde_proxy_bench [--threads=N] [Google Benchmark flags]
//
// SQLite by default; ORLINDE_TEST_BACKEND=postgresql with the cluster variables of
// scripts/pg.sh runs on PostgreSQL. --threads runs the small calls with N client threads too.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "platform/com/utf.h"
#include "testing/erp_environment.h"
#include "testing/qc_calls.h"
#include "testing/remote_host.h"

namespace orlinde::bench {
namespace {

namespace qc = test::qc;
using test::ErpEnvironment;
using test::RemoteHost;

ErpEnvironment* g_env = nullptr;
RemoteHost* g_unix = nullptr;
RemoteHost* g_tls = nullptr;
int g_threads = 0;

using Body = std::function<void(benchmark::State&, _QC_ArtQc*)>;

// Points the class where the side says; the proxy's connection is made before the timing.
com::ComPtr<_QC_ArtQc> Side(const std::string& side) {
  g_unix->Unpoint();
  if (side == "unix") g_unix->Point();
  if (side == "tls") g_tls->Point();
  return g_env->CreateQcArtQc();
}

bool Check(benchmark::State& s, bool ok, std::u16string_view err) {
  if (!ok) s.SkipWithError(("call failed: " + com::Utf16ToUtf8(err)).c_str());
  return ok;
}

void Workload(const std::string& name, Body body, bool threaded = false) {
  for (const char* side : {"inproc", "unix", "tls"}) {
    const std::string s = side;
    auto run = [s, body](benchmark::State& state) {
      // One proxy per thread, as a proxy serves the thread that made it; the registry is
      // pointed by whichever thread comes first.
      static std::mutex mu;
      static std::string pointed;
      com::ComPtr<_QC_ArtQc> obj;
      {
        std::lock_guard lock(mu);
        if (pointed != s) {
          obj = Side(s);
          pointed = s;
        } else {
          obj = g_env->CreateQcArtQc();
        }
      }
      body(state, obj.get());
    };
    auto* b = benchmark::RegisterBenchmark((name + "/" + s).c_str(), run);
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
    if (threaded && g_threads > 1) b->ThreadRange(1, g_threads);
  }
}

void Register() {
  const com::Bstr db = g_env->Db();
  Workload("GetContent 50 items", [db](benchmark::State& s, _QC_ArtQc* obj) {
    for (auto _ : s) {
      qc::ContentOutcome r = qc::GetContent(obj, Ids::kContent, db);
      if (!Check(s, r.rs.get() != nullptr, r.err)) break;
    }
  }, true);
  Workload("BillList 10000", [db](benchmark::State& s, _QC_ArtQc* obj) {
    for (auto _ : s) {
      qc::ListOutcome r = qc::BillList(obj, 0, db);
      if (!Check(s, r.rs.get() != nullptr, r.err)) break;
    }
  });
  Workload("CheckRight", [db](benchmark::State& s, _QC_ArtQc* obj) {
    for (auto _ : s) {
      com::Bstr err;
      com::VARIANT_BOOL r = 0, w = 0, ok = 0;
      obj->CheckRight(&r, &w, db.get(), err.inout(), &ok);
      if (!Check(s, ok == com::VARIANT_TRUE, err.str())) break;
    }
  }, true);
  Workload("AddNew 200 items", [db](benchmark::State& s, _QC_ArtQc* obj) {
    ado::Recordset rs = ErpEnvironment::MakeItems(MakeItemRows(kWriteItems));
    for (auto _ : s) {
      s.PauseTiming();
      ResetAddNew(*g_env, Ids::kAddNew);
      s.ResumeTiming();
      qc::Outcome r = qc::AddNew(obj, Ids::kAddNew, u"C1", rs, db);
      if (!Check(s, r.ok, r.err)) break;
    }
  });
  Workload("SetImage+GetImage 1 MiB", [db](benchmark::State& s, _QC_ArtQc* obj) {
    std::vector<std::uint8_t> bytes(1u << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    const com::Variant image = com::Variant::Bytes(bytes);
    for (auto _ : s) {
      qc::Outcome set = qc::SetImage(obj, com::VARIANT_FALSE, Ids::kPicture, image, db);
      if (!Check(s, set.ok, set.err)) break;
      qc::ImageOutcome get = qc::GetImage(obj, Ids::kPicture, db);
      if (!Check(s, get.ok, get.err)) break;
    }
  });
}

}  // namespace
}  // namespace orlinde::bench

int main(int argc, char** argv) {
  using namespace orlinde;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--threads=", 10) == 0) {
      bench::g_threads = std::atoi(argv[i] + 10);
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  test::ErpEnvironment env;
  bench::Populate(env, 10000);
  test::RemoteHost unixHost(env, test::RemoteHost::Transport::kUnix);
  test::RemoteHost tlsHost(env, test::RemoteHost::Transport::kTls);
  bench::g_env = &env;
  bench::g_unix = &unixHost;
  bench::g_tls = &tlsHost;
  bench::Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unixHost.Unpoint();
  return 0;
}
