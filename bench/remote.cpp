// The application server against the call in the client's own process, on the same data in
// the same run: each workload in this process, then through `orlinde serve` over its Unix
// socket and over TLS with a client certificate, with keep-alive, from 1 and from 16 client
// threads. The remote side calls through the platform's proxy (remote activation by the
// class's AppID), so both sides make the same early-bound calls and get the same objects back
// (recordsets built in the client's process).
//
//   orlinde_remote_bench [Google Benchmark flags]   (ORLINDE_TEST_BACKEND=postgresql for PG)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "bench/remote_sides.h"
#include "platform/wire/com_values.h"
#include "platform/wire/json_writer.h"
#include "testing/qc_calls.h"

namespace orlinde::bench {
namespace {

namespace qc = test::qc;

RemoteSides* g_sides = nullptr;

// CPU seconds used so far by this process (every thread) and by the host of `where`: on a
// machine shared with other work the time a call takes depends on the load, the CPU it costs
// much less.
double ProcessCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double HostCpu(Where where) {
  if (where == Where::kInProcess) return 0;
  std::ifstream in("/proc/" + std::to_string(g_sides->HostPid(where)) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

using Workload = std::function<bool(benchmark::State&, _QC_ArtQc*, const com::Bstr&)>;

void Register(const std::string& name, Workload work) {
  const std::pair<Where, const char*> places[] = {
      {Where::kInProcess, "in-process"}, {Where::kUnix, "unix"}, {Where::kTls, "tls"}};
  for (int threads : {1, 16}) {
    for (const auto& [where, label] : places) {
      auto* b = benchmark::RegisterBenchmark(
          (name + "/" + label).c_str(), [where = where, work](benchmark::State& s) {
            auto obj = g_sides->Connect(where);
            const com::Bstr db = g_sides->env().Db();
            const double cpu0 = ProcessCpu() + HostCpu(where);
            for (auto _ : s) {
              if (!work(s, obj.get(), db)) break;
            }
            if (s.thread_index() != 0) return;
            // Client and host together, per call.
            const double used = ProcessCpu() + HostCpu(where) - cpu0;
            s.counters["cpu_us"] =
                used * 1e6 /
                static_cast<double>(std::max<std::int64_t>(1, s.iterations() * s.threads()));
          });
      b->UseRealTime()->Unit(benchmark::kMicrosecond)->Threads(threads);
    }
  }
}

// The large answer's two halves alone, in this process and without the socket in between:
// the host writing the list's answer document from the component's recordset, and the client
// reading that document into the recordset its caller gets.
void RegisterAnswerPath() {
  wire::MethodShape billList;
  billList.name = u"BillList";
  billList.params = {{u"vlngArtID", com::VT_I4, com::PARAMFLAG_FIN, u""},
                     {u"vstrDB", com::VT_BSTR, com::PARAMFLAG_FIN, u""},
                     {u"vstrErr", com::VT_BSTR, com::PARAMFLAG_FIN | com::PARAMFLAG_FOUT, u""}};
  billList.retvalVt = com::VT_DISPATCH;
  billList.retvalIface = u"_Recordset";
  auto list = [] {
    auto obj = g_sides->Connect(Where::kInProcess);
    return qc::BillList(obj.get(), 0, g_sides->env().Db());
  };
  auto answer = [](ado::_Recordset* rs) {
    wire::JsonWriter w;
    w.BeginAnswer(0);
    wire::WriteRecordset(w, rs);
    w.BeginOut();
    w.OutKey("vstrErr");
    w.Text(std::u16string_view());
    w.EndAnswer(std::nullopt);
    return w.Take();
  };
  benchmark::RegisterBenchmark("BillList(0) 10000 docs/answer written", [=](benchmark::State& s) {
    qc::ListOutcome r = list();
    if (!Check(s, r.rs.get() != nullptr, r.err)) return;
    std::size_t bytes = 0;
    for (auto _ : s) bytes = answer(r.rs.get()).size();
    s.counters["bytes"] = static_cast<double>(bytes);
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BillList(0) 10000 docs/answer read", [=](benchmark::State& s) {
    qc::ListOutcome r = list();
    if (!Check(s, r.rs.get() != nullptr, r.err)) return;
    const std::string doc = answer(r.rs.get());
    for (auto _ : s) {
      wire::CallOutcome o = wire::DecodeOutcomeForClient(doc, billList);
      ado::Recordset rs = wire::BuildRecordset(*o.result.table);
      if (!Check(s, rs.RecordCount() >= 9000, u"")) break;
    }
  })->Unit(benchmark::kMicrosecond);
  // The same read as a connection gives the answer, in pieces of 64 KiB at most.
  benchmark::RegisterBenchmark("BillList(0) 10000 docs/answer read in pieces", [=](benchmark::State&
                                                                                       s) {
    qc::ListOutcome r = list();
    if (!Check(s, r.rs.get() != nullptr, r.err)) return;
    const std::string doc = answer(r.rs.get());
    for (auto _ : s) {
      std::size_t at = 0;
      const wire::ReadMore more = [&](char* to, std::size_t room) {
        const std::size_t n = std::min({room, std::size_t{64} << 10, doc.size() - at});
        std::memcpy(to, doc.data() + at, n);
        at += n;
        return n;
      };
      wire::CallOutcome o = wire::DecodeOutcomeForClient(more, doc.size(), billList);
      ado::Recordset rs = wire::BuildRecordset(*o.result.table);
      if (!Check(s, rs.RecordCount() >= 9000, u"")) break;
    }
  })->Unit(benchmark::kMicrosecond);
}

int Run(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RemoteSides sides(10000);
  g_sides = &sides;

  Register("GetContent 50 items", [](benchmark::State& s, _QC_ArtQc* obj, const com::Bstr& db) {
    qc::ContentOutcome r = qc::GetContent(obj, Ids::kContent, db);
    return Check(s, r.rs.get() != nullptr && r.rs.RecordCount() == kContentItems, r.err);
  });
  Register("BillList(0) 10000 docs", [](benchmark::State& s, _QC_ArtQc* obj, const com::Bstr& db) {
    qc::ListOutcome r = qc::BillList(obj, 0, db);
    return Check(s, r.rs.get() != nullptr && r.rs.RecordCount() >= 9000, r.err);
  });
  Register("CheckRight", [](benchmark::State& s, _QC_ArtQc* obj, const com::Bstr& db) {
    com::Bstr err;
    com::VARIANT_BOOL read = 0, edit = 0, ok = 0;
    obj->CheckRight(&read, &edit, db.get(), err.inout(), &ok);
    return Check(s, ok == com::VARIANT_TRUE && read && edit, err.str());
  });
  auto picture = std::make_shared<std::vector<std::uint8_t>>(Picture(1u << 20));
  Register("SetImage+GetImage 1 MiB",
           [picture](benchmark::State& s, _QC_ArtQc* obj, const com::Bstr& db) {
             // Each client thread its own article, so that threads measure the call, not a
             // queue on one row.
             const std::int32_t id = 1000 + static_cast<std::int32_t>(s.thread_index()) * 2;
             const com::Variant image = com::Variant::Bytes(*picture);
             qc::Outcome set = qc::SetImage(obj, com::VARIANT_FALSE, id, image, db);
             if (!Check(s, set.ok, set.err)) return false;
             qc::ImageOutcome get = qc::GetImage(obj, id, db);
             return Check(s, get.ok && get.image.IsByteArray(), get.err);
           });
  RegisterAnswerPath();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_sides = nullptr;
  return 0;
}

}  // namespace
}  // namespace orlinde::bench

int main(int argc, char** argv) {
  return orlinde::bench::Run(argc, argv);
}
