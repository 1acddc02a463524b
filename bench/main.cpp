// The component against the raw database, workload by workload, in one run: each component
// benchmark is registered next to its baseline, and with repetitions the runs of all of them
// are interleaved at random.
//
//   orlinde_bench [--json=PATH] [--quick] [Google Benchmark flags]
//
// --quick leaves out the ten-times sizes and the 100 000-document list. The workloads run on
// SQLite, then, when ORLINDE_PG_HOST, ORLINDE_PG_PORT, ORLINDE_PG_USER and
// ORLINDE_PG_PASSWORD_FILE name a cluster, on a fresh database of it against the libpq
// baseline.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/baseline.h"
#include "bench/bench_data.h"
#include "bench/peak_memory.h"
#include "bench/report.h"
#include "platform/com/utf.h"
#include "platform/com/variant.h"
#include "tests/support/erp_fixture.h"
#include "tests/support/pg_database.h"
#include "tests/support/qc_calls.h"

namespace orlinde::bench {
namespace {

namespace qc = test::qc;
using test::ErpEnvironment;

ErpEnvironment* g_env = nullptr;
Collector* g_collector = nullptr;

std::string Utf8(std::u16string_view s) {
  return com::Utf16ToUtf8(s);
}

// "sqlite" or "postgresql": the first part of every benchmark's name.
std::string g_backend;

std::unique_ptr<Baseline> MakeBase() {
  return MakeBaseline(*g_env);
}

using Body = std::function<void(benchmark::State&)>;

void Pair(const std::string& workload, Body component, Body baseline, int threads = 0) {
  g_collector->Expect(g_backend, workload);
  for (auto& [side, body] : {std::pair{"component", component}, std::pair{"baseline", baseline}}) {
    auto* b = benchmark::RegisterBenchmark((g_backend + "/" + workload + "/" + side).c_str(), body);
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
    if (threads > 0) b->Threads(threads);
  }
}

// The first refusal or fault stops a benchmark: its figures would measure the wrong work.
bool Check(benchmark::State& s, bool ok, std::u16string_view err) {
  if (!ok) s.SkipWithError(("call failed: " + Utf8(err)).c_str());
  return ok;
}

void GetContent(const std::string& name, std::int32_t id) {
  Pair(
      name,
      [id](benchmark::State& s) {
        auto obj = g_env->CreateQcArtQc();
        const com::Bstr db = g_env->Db();
        for (auto _ : s) {
          qc::ContentOutcome r = qc::GetContent(obj.get(), id, db);
          if (!Check(s, r.rs.get() != nullptr, r.err)) break;
        }
      },
      [id](benchmark::State& s) {
        const std::unique_ptr<Baseline> base = MakeBase();
        for (auto _ : s) {
          Content c;
          if (!Check(s, base->GetContent(id, c), u"baseline")) break;
          benchmark::DoNotOptimize(c.items.data());
        }
      });
}

void BillList(const std::string& name) {
  Pair(
      name,
      [](benchmark::State& s) {
        auto obj = g_env->CreateQcArtQc();
        const com::Bstr db = g_env->Db();
        for (auto _ : s) {
          qc::ListOutcome r = qc::BillList(obj.get(), 0, db);
          if (!Check(s, r.rs.get() != nullptr, r.err)) break;
        }
      },
      [](benchmark::State& s) {
        const std::unique_ptr<Baseline> base = MakeBase();
        for (auto _ : s) {
          std::vector<ListRow> rows = base->BillList(0);
          if (!Check(s, !rows.empty(), u"baseline")) break;
        }
      });
}

void Write(const std::string& name, bool edit, std::int32_t id, int items) {
  const std::vector<test::Row> rows = MakeItemRows(items);
  Pair(
      name,
      [=](benchmark::State& s) {
        auto obj = g_env->CreateQcArtQc();
        const com::Bstr db = g_env->Db();
        ado::Recordset rs = ErpEnvironment::MakeItems(rows);
        for (auto _ : s) {
          if (!edit) {
            s.PauseTiming();
            ResetAddNew(*g_env, id);
            s.ResumeTiming();
          }
          qc::Outcome r = edit ? qc::Edit(obj.get(), id, u"C1", rs, db)
                               : qc::AddNew(obj.get(), id, u"C1", rs, db);
          if (!Check(s, r.ok, r.err)) break;
        }
      },
      [=](benchmark::State& s) {
        const std::unique_ptr<Baseline> base = MakeBase();
        for (auto _ : s) {
          if (!edit) {
            s.PauseTiming();
            ResetAddNew(*g_env, id);
            s.ResumeTiming();
          }
          std::u16string err;
          const bool ok =
              edit ? base->Edit(id, u"C1", rows, err) : base->AddNew(id, u"C1", rows, err);
          if (!Check(s, ok, err)) break;
        }
      });
}

std::vector<std::uint8_t> Picture(std::size_t bytes) {
  std::vector<std::uint8_t> p(bytes);
  std::uint32_t x = 2463534242u;
  for (auto& b : p) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return p;
}

void Pictures(const std::string& name, std::size_t bytes) {
  auto picture = std::make_shared<std::vector<std::uint8_t>>(Picture(bytes));
  Pair(
      name,
      [picture](benchmark::State& s) {
        auto obj = g_env->CreateQcArtQc();
        const com::Bstr db = g_env->Db();
        const com::Variant image = com::Variant::Bytes(*picture);
        for (auto _ : s) {
          qc::Outcome set = qc::SetImage(obj.get(), com::VARIANT_FALSE, Ids::kPicture, image, db);
          if (!Check(s, set.ok, set.err)) break;
          qc::ImageOutcome get = qc::GetImage(obj.get(), Ids::kPicture, db);
          if (!Check(s, get.ok, get.err)) break;
        }
      },
      [picture](benchmark::State& s) {
        const std::unique_ptr<Baseline> base = MakeBase();
        std::vector<std::uint8_t> back;
        for (auto _ : s) {
          if (!Check(s, base->SetImage(Ids::kPicture, *picture), u"baseline")) break;
          std::vector<std::uint8_t> out;
          if (!Check(s, base->GetImage(Ids::kPicture, out), u"baseline")) break;
        }
      });
}

// Under load a failed call is counted, not fatal; the first one of each thread is shown.
void FirstFailure(const benchmark::State& s, std::u16string_view err) {
  std::fprintf(stderr, "thread %d: a call failed: %s\n", s.thread_index(), Utf8(err).c_str());
}

// Reads of documents spread over the database; with `writes`, every tenth call rewrites the
// thread's own document of 20 items.
void Load(const std::string& name, int threads, bool writes) {
  const std::vector<test::Row> rows = MakeItemRows(20);
  auto reader = [](std::uint64_t i) { return static_cast<std::int32_t>(100 + (i * 7919) % 9000); };
  Pair(
      name,
      [=](benchmark::State& s) {
        auto obj = g_env->CreateQcArtQc();
        const com::Bstr db = g_env->Db();
        ado::Recordset rs = ErpEnvironment::MakeItems(rows);
        const std::int32_t mine = Ids::kThreadEdit + s.thread_index();
        std::uint64_t i = static_cast<std::uint64_t>(s.thread_index()) * 1000, failures = 0;
        for (auto _ : s) {
          ++i;
          if (writes && i % 10 == 0) {
            qc::Outcome r = qc::Edit(obj.get(), mine, u"C2", rs, db);
            if (!r.ok && failures++ == 0) FirstFailure(s, r.err);
          } else {
            qc::ContentOutcome r = qc::GetContent(obj.get(), reader(i), db);
            if (!r.rs.get() && failures++ == 0) FirstFailure(s, r.err);
          }
        }
        s.counters["failures"] = static_cast<double>(failures);
      },
      [=](benchmark::State& s) {
        const std::unique_ptr<Baseline> base = MakeBase();
        const std::int32_t mine = Ids::kThreadEdit + s.thread_index();
        std::uint64_t i = static_cast<std::uint64_t>(s.thread_index()) * 1000, failures = 0;
        for (auto _ : s) {
          ++i;
          bool ok;
          if (writes && i % 10 == 0) {
            std::u16string err;
            ok = base->Edit(mine, u"C2", rows, err);
          } else {
            Content c;
            ok = base->GetContent(reader(i), c);
          }
          failures += ok ? 0 : 1;
        }
        s.counters["failures"] = static_cast<double>(failures);
      },
      threads);
}

void Small() {
  Pair(
      "CheckRight",
      [](benchmark::State& s) {
        auto obj = g_env->CreateQcArtQc();
        const com::Bstr db = g_env->Db();
        for (auto _ : s) {
          test::InOutText err;
          com::VARIANT_BOOL read = 0, edit = 0, ok = 0;
          obj->CheckRight(&read, &edit, db.get(), err.ptr(), &ok);
          if (!Check(s, ok == com::VARIANT_TRUE && read && edit, err.str())) break;
        }
      },
      [](benchmark::State& s) {
        const std::unique_ptr<Baseline> base = MakeBase();
        for (auto _ : s) {
          bool read = false, edit = false;
          if (!Check(s, base->CheckRight(read, edit) && read && edit, u"baseline")) break;
        }
      });
  Pair(
      "GetAQLRst",
      [](benchmark::State& s) {
        auto obj = g_env->CreateQcArtQc();
        const com::Bstr db = g_env->Db();
        for (auto _ : s) {
          test::InOutText err;
          ado::_Recordset* raw = nullptr;
          obj->GetAQLRst(db.get(), err.ptr(), &raw);
          ado::Recordset rs(com::ComPtr<ado::_Recordset>::Attach(raw));
          if (!Check(s, raw != nullptr, err.str())) break;
        }
      },
      [](benchmark::State& s) {
        const std::unique_ptr<Baseline> base = MakeBase();
        for (auto _ : s) {
          if (!Check(s, base->GetAQLRst().size() == 11, u"baseline")) break;
        }
      });
}

// One call of each picture method on each side, for the table's peak columns.
void MeasurePeaks(Collector& c, const std::string& workload, std::size_t bytes) {
  const std::vector<std::uint8_t> picture = Picture(bytes);
  auto obj = g_env->CreateQcArtQc();
  const com::Bstr db = g_env->Db();
  const std::unique_ptr<Baseline> base = MakeBase();
  // The least of three rounds: a first call also pays for one-time growth of the heap.
  auto least = [](const std::function<void()>& call) {
    std::int64_t best = -1;
    for (int round = 0; round < 3; ++round) {
      const std::int64_t p = PeakDuring(call);
      if (best < 0 || (p >= 0 && p < best)) best = p;
    }
    return best;
  };
  std::int64_t compSet, compGet, baseSet, baseGet;
  {
    const com::Variant image = com::Variant::Bytes(picture);
    compSet = least([&] { qc::SetImage(obj.get(), com::VARIANT_FALSE, Ids::kPicture, image, db); });
    compGet = least([&] { qc::GetImage(obj.get(), Ids::kPicture, db); });
  }
  baseSet = least([&] { base->SetImage(Ids::kPicture, picture); });
  baseGet = least([&] {
    std::vector<std::uint8_t> out;
    base->GetImage(Ids::kPicture, out);
  });
  std::printf(
      "peak memory, %s: component SetImage %lld, GetImage %lld; baseline SetImage %lld, "
      "GetImage %lld bytes (picture %zu bytes)\n",
      workload.c_str(), static_cast<long long>(compSet), static_cast<long long>(compGet),
      static_cast<long long>(baseSet), static_cast<long long>(baseGet), bytes);
  Figure& f = c.figures[{g_backend, workload}];
  f.componentPeak = std::max(compSet, compGet);
  f.baselinePeak = std::max(baseSet, baseGet);
  f.pictureBytes = static_cast<std::int64_t>(bytes);
}

void UseEnvironment(ErpEnvironment& env) {
  g_env = &env;
  g_backend = env.OnPostgresql() ? "postgresql" : "sqlite";
  std::printf("%s: populating 10 000 articles...\n", g_backend.c_str());
  Populate(env, 10000);
}

// The picture peaks on one backend, in a fresh environment of its own.
void MeasureBackendPeaks(test::Backend backend, Collector& collector) {
  ErpEnvironment env(backend);
  UseEnvironment(env);
  MeasurePeaks(collector, "SetImage+GetImage 1 MiB", 1u << 20);
  MeasurePeaks(collector, "SetImage+GetImage 16 MiB", 16u << 20);
  CloseBaselineConnections();
  g_env = nullptr;
}

// The timed workloads on one backend, in a fresh environment of its own.
void RunBackend(test::Backend backend, bool quick, Collector& collector) {
  ErpEnvironment env(backend);
  UseEnvironment(env);

  benchmark::ClearRegisteredBenchmarks();
  GetContent("GetContent 50 items", Ids::kContent);
  if (!quick) GetContent("GetContent 500 items", Ids::kContent10x);
  BillList("BillList(0) 10000 docs");
  Write("AddNew 200 items", false, Ids::kAddNew, kWriteItems);
  Write("Edit 200 items", true, Ids::kEdit, kWriteItems);
  if (!quick) {
    Write("AddNew 2000 items", false, Ids::kAddNew10x, 10 * kWriteItems);
    Write("Edit 2000 items", true, Ids::kEdit10x, 10 * kWriteItems);
  }
  Pictures("SetImage+GetImage 1 MiB", 1u << 20);
  Pictures("SetImage+GetImage 16 MiB", 16u << 20);
  Small();
  for (int t : {1, 2, 4, 8}) Load("reads, threads:" + std::to_string(t), t, false);
  for (int t : {1, 2, 4, 8}) Load("mixed 9 reads:1 write, threads:" + std::to_string(t), t, true);
  benchmark::RunSpecifiedBenchmarks(&collector);

  if (!quick) {
    benchmark::ClearRegisteredBenchmarks();
    std::printf("%s: growing to 100 000 articles...\n", g_backend.c_str());
    Grow(env, 10001, 100000);
    BillList("BillList(0) 100000 docs");
    benchmark::RunSpecifiedBenchmarks(&collector);
  }
  // The connections go before their database does.
  CloseBaselineConnections();
  g_env = nullptr;
}

int Run(int argc, char** argv) {
  std::string json = "results.json";
  bool quick = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--json=", 7) == 0) {
      json = argv[i] + 7;
    } else if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());

  Collector collector;
  g_collector = &collector;
  const bool pg = test::PgClusterFromEnvironment().has_value();
  RunBackend(test::Backend::kSqlite, quick, collector);
  if (pg) {
    RunBackend(test::Backend::kPostgresql, quick, collector);
  } else {
    std::printf(
        "PostgreSQL: not measured (no ORLINDE_PG_HOST, ORLINDE_PG_PORT, ORLINDE_PG_USER "
        "and ORLINDE_PG_PASSWORD_FILE)\n");
  }
  // Only after every timing: a fixed mmap threshold (which cannot be undone) makes every large
  // block fault its pages in afresh, which the timings must not pay.
  PrepareAllocatorForPeaks();
  MeasureBackendPeaks(test::Backend::kSqlite, collector);
  if (pg) MeasureBackendPeaks(test::Backend::kPostgresql, collector);

  PrintTable(collector);
  WriteJson(collector, json);
  std::printf("figures written to %s\n", json.c_str());
  benchmark::Shutdown();
  return 0;
}

}  // namespace
}  // namespace orlinde::bench

int main(int argc, char** argv) {
  return orlinde::bench::Run(argc, argv);
}
