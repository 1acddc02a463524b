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
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "bench/remote_sides.h"
#include "testing/qc_calls.h"

namespace orlinde::bench {
namespace {

namespace qc = test::qc;
using test::ErpEnvironment;

RemoteSides* g_sides = nullptr;
int g_threads = 0;

using Body = std::function<void(benchmark::State&, _QC_ArtQc*)>;

void Workload(const std::string& name, Body body, bool threaded = false) {
  const std::pair<Where, const char*> places[] = {
      {Where::kInProcess, "inproc"}, {Where::kUnix, "unix"}, {Where::kTls, "tls"}};
  for (const auto& [where, label] : places) {
    auto run = [where = where, body](benchmark::State& state) {
      com::ComPtr<_QC_ArtQc> obj = g_sides->Connect(where);
      body(state, obj.get());
    };
    auto* b = benchmark::RegisterBenchmark((name + "/" + label).c_str(), run);
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
    if (threaded && g_threads > 1) b->ThreadRange(1, g_threads);
  }
}

void Register() {
  const com::Bstr db = g_sides->env().Db();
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
      ResetAddNew(g_sides->env(), Ids::kAddNew);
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
  bench::RemoteSides sides(10000);
  bench::g_sides = &sides;
  bench::Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::g_sides = nullptr;
  return 0;
}
