// The component against the raw database, workload by workload, in one run: component and
// baseline alternate round by round with the same calls (see runner.h).
//
//   orlinde_bench [--json=PATH] [--quick] [--rounds=N] [--round-time=SECONDS] [--filter=TEXT]
//                 [--side=NAME] [--instructions=FILE]
//   valgrind --tool=callgrind --collect-atstart=no --instr-atstart=no
//            --callgrind-out-file=DIR/cg.%p orlinde_bench --count-instructions=DIR [--quick]
//
// --quick leaves out the ten-times sizes and the 100 000-document list. The workloads run on
// SQLite, then, when ORLINDE_PG_HOST, ORLINDE_PG_PORT, ORLINDE_PG_USER and
// ORLINDE_PG_PASSWORD_FILE name a cluster, on a fresh database of it against the libpq
// baseline. --count-instructions is the instruction pass (under callgrind): it writes
// DIR/instructions.json, which --instructions merges into the timed run's table and JSON.
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/baseline.h"
#include "bench/bench_data.h"
#include "bench/peak_memory.h"
#include "bench/report.h"
#include "bench/runner.h"
#include "platform/com/utf.h"
#include "platform/com/variant.h"
#include "platform/complus/complus.h"
#include "testing/erp_environment.h"
#include "testing/pg_database.h"
#include "testing/qc_calls.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#endif

namespace orlinde::bench {
namespace {

namespace qc = test::qc;
using test::ErpEnvironment;

// Not owned: it points at the local environment of RunBackend or MeasureBackendPeaks. The
// factories and the AddNew reset read it when they run, not when a workload is added, so it has to
// stay set until the last call is done.
ErpEnvironment* g_env = nullptr;
// "sqlite" or "postgresql".
std::string g_backend;

std::unique_ptr<Baseline> MakeBase() {
  return MakeBaseline(*g_env);
}

// Wraps a factory that takes a thread index and returns the call to be timed. The name is what
// --side is compared with, and ContentionRetries supplies this side's count of repeated
// transactions, as BaselineReruns does for the other.
Side Component(std::function<Call(int)> make) {
  return Side{"component", std::move(make), nullptr, complus::ContentionRetries};
}
Side Base(std::function<Call(int)> make) {
  return Side{"baseline", std::move(make), nullptr, BaselineReruns};
}

// Filled by Add and emptied at the end of Perform, so each batch of workloads runs once.
std::vector<Workload> g_workloads;

// The backend name is copied from g_backend here, so UseEnvironment has to run first. The returned
// reference points into the vector and holds only until the next Add, which may move the elements;
// callers set the remaining fields straight away.
Workload& Add(const std::string& name, Side component, Side baseline) {
  Workload w;
  w.backend = g_backend;
  w.name = name;
  w.sides = {std::move(component), std::move(baseline)};
  g_workloads.push_back(std::move(w));
  return g_workloads.back();
}

// A component object and the database name, made per thread before a round.
struct Qc {
  com::ComPtr<_QC_ArtQc> obj;
  com::Bstr db;
};
// Shared ownership keeps a lambda that captures the result copyable, and its copies go on using
// the same object. The factories turn the baseline's unique_ptr into a shared_ptr for the same
// reason.
std::shared_ptr<Qc> MakeQc() {
  auto q = std::make_shared<Qc>();
  q->obj = g_env->CreateQcArtQc();
  q->db = g_env->Db();
  return q;
}

// Objects are made in the outer lambda, so the inner one, which is the measured call, holds only
// the work itself. The component succeeds when it returns a recordset.
void GetContent(const std::string& name, std::int32_t id) {
  Add(name, Component([id](int) -> Call {
        auto q = MakeQc();
        return [q, id](std::uint64_t, std::u16string& err) {
          qc::ContentOutcome r = qc::GetContent(q->obj.get(), id, q->db);
          err = r.err;
          return r.rs.get() != nullptr;
        };
      }),
      Base([id](int) -> Call {
        auto base = std::shared_ptr<Baseline>(MakeBase());
        return [base, id](std::uint64_t, std::u16string& err) {
          Content c;
          // The baseline's GetContent reports no error text, so the side's name stands in for it
          // if the call fails.
          err = u"baseline";
          return base->GetContent(id, c);
        };
      }));
}

// counted goes down as a call gets heavier: 20 for the methods in Small, 3 here and 1 for the list
// of 100 000 documents.
void BillList(const std::string& name, int counted = 3) {
  Add(name, Component([](int) -> Call {
        auto q = MakeQc();
        return [q](std::uint64_t, std::u16string& err) {
          qc::ListOutcome r = qc::BillList(q->obj.get(), 0, q->db);
          err = r.err;
          return r.rs.get() != nullptr;
        };
      }),
      Base([](int) -> Call {
        auto base = std::shared_ptr<Baseline>(MakeBase());
        return [base](std::uint64_t, std::u16string& err) {
          err = u"baseline";
          // An empty list counts as a failure, so the baseline cannot pass by reading nothing.
          return !base->BillList(0).empty();
        };
      }))
      .counted = counted;
}

// Both sides write the same rows, built once and shared as const. The component needs them as a
// recordset, which each factory call builds for itself, outside the measured call.
void Write(const std::string& name, bool edit, std::int32_t id, int items) {
  auto rows = std::make_shared<const std::vector<test::Row>>(MakeItemRows(items));
  Workload& w =
      Add(name, Component([=](int) -> Call {
            auto q = MakeQc();
            auto rs = std::make_shared<ado::Recordset>(ErpEnvironment::MakeItems(*rows));
            return [=](std::uint64_t, std::u16string& err) {
              qc::Outcome r = edit ? qc::Edit(q->obj.get(), id, u"C1", *rs, q->db)
                                   : qc::AddNew(q->obj.get(), id, u"C1", *rs, q->db);
              err = r.err;
              return r.ok;
            };
          }),
          Base([=](int) -> Call {
            auto base = std::shared_ptr<Baseline>(MakeBase());
            return [=](std::uint64_t, std::u16string& err) {
              return edit ? base->Edit(id, u"C1", *rows, err) : base->AddNew(id, u"C1", *rows, err);
            };
          }));
  // AddNew needs an article without a document, and its own success uses that state up, so both
  // sides put the article back first. Edit replaces a document with the same rows and can repeat
  // as it is.
  if (!edit) {
    for (Side& s : w.sides) s.before = [id] { ResetAddNew(*g_env, id); };
  }
  // 2000 items give 1, 200 items give 3.
  w.counted = items > kWriteItems ? 1 : 3;
}

// One measured call is a write followed by a read of the same article, so the read finds the
// picture just stored. A failed write ends the call at once with its own error, and the read is
// not tried.
void Pictures(const std::string& name, std::size_t bytes) {
  auto picture = std::make_shared<std::vector<std::uint8_t>>(Picture(bytes));
  Workload& w =
      Add(name, Component([picture](int) -> Call {
            auto q = MakeQc();
            // The variant is built once per factory call, so wrapping the picture is not part of
            // the measured time.
            auto image = std::make_shared<com::Variant>(com::Variant::Bytes(*picture));
            return [q, image](std::uint64_t, std::u16string& err) {
              qc::Outcome set =
                  qc::SetImage(q->obj.get(), com::VARIANT_FALSE, Ids::kPicture, *image, q->db);
              if (!set.ok) {
                err = set.err;
                return false;
              }
              qc::ImageOutcome get = qc::GetImage(q->obj.get(), Ids::kPicture, q->db);
              err = get.err;
              return get.ok;
            };
          }),
          Base([picture](int) -> Call {
            auto base = std::shared_ptr<Baseline>(MakeBase());
            return [base, picture](std::uint64_t, std::u16string& err) {
              err = u"baseline";
              std::vector<std::uint8_t> out;
              return base->SetImage(Ids::kPicture, *picture) && base->GetImage(Ids::kPicture, out);
            };
          }));
  w.trimHeap = true;
  // The comparison is strict: a picture of exactly 1 MiB gives 3, one of 16 MiB gives 1.
  w.counted = bytes > (1u << 20) ? 1 : 3;
  // A third side beside the usual two. It carries no rerun counter because PictureFloor runs no
  // transaction that could be repeated.
  w.sides.push_back(Side{"floor",
                         [picture](int) -> Call {
                           auto base = std::shared_ptr<Baseline>(MakeBase());
                           return [base, picture](std::uint64_t, std::u16string& err) {
                             err = u"floor";
                             std::vector<std::uint8_t> out;
                             return base->PictureFloor(Ids::kPicture, *picture, out);
                           };
                         },
                         nullptr, nullptr});
}

// Reads of documents spread over the database; with `writes`, every tenth call rewrites the
// thread's own document of 20 items. A failed call is counted, not fatal.
void Load(const std::string& name, int threads, bool writes) {
  auto rows = std::make_shared<const std::vector<test::Row>>(MakeItemRows(20));
  // Gives IDs 100 to 9099: call 1 reads 8019, call 2 reads 6938. 7919 and 9000 share no factor, so
  // 9000 calls in a row touch each ID once. The range lies inside the 10 000 articles of Populate
  // and above the documents that the threads rewrite, so reads find five items each.
  auto reader = [](std::uint64_t i) { return static_cast<std::int32_t>(100 + (i * 7919) % 9000); };
  Workload& w = Add(name, Component([=](int thread) -> Call {
                      auto q = MakeQc();
                      auto rs = std::make_shared<ado::Recordset>(ErpEnvironment::MakeItems(*rows));
                      // With at most 8 threads these are the IDs 20 to 27, one for each thread, so
                      // no two threads rewrite the same document.
                      const std::int32_t mine = Ids::kThreadEdit + thread;
                      return [=](std::uint64_t i, std::u16string& err) {
                        // Call 0 writes and calls 1 to 9 read, which gives the 9:1 mix.
                        if (writes && i % 10 == 0) {
                          qc::Outcome r = qc::Edit(q->obj.get(), mine, u"C2", *rs, q->db);
                          err = r.err;
                          return r.ok;
                        }
                        qc::ContentOutcome r = qc::GetContent(q->obj.get(), reader(i), q->db);
                        err = r.err;
                        return r.rs.get() != nullptr;
                      };
                    }),
                    Base([=](int thread) -> Call {
                      auto base = std::shared_ptr<Baseline>(MakeBase());
                      const std::int32_t mine = Ids::kThreadEdit + thread;
                      return [=](std::uint64_t i, std::u16string& err) {
                        if (writes && i % 10 == 0) return base->Edit(mine, u"C2", *rows, err);
                        Content c;
                        err = u"baseline";
                        return base->GetContent(reader(i), c);
                      };
                    }));
  w.threads = threads;
  w.load = true;
  w.counted = 20;
}

void Small() {
  Add("CheckRight", Component([](int) -> Call {
        auto q = MakeQc();
        return [q](std::uint64_t, std::u16string& err) {
          com::Bstr e;
          com::VARIANT_BOOL read = 0, edit = 0, ok = 0;
          q->obj->CheckRight(&read, &edit, q->db.get(), e.inout(), &ok);
          err = e.str();
          // Success needs both rights as well as the call's own result, so the environment's user
          // has to hold read and edit.
          return ok == com::VARIANT_TRUE && read && edit;
        };
      }),
      Base([](int) -> Call {
        auto base = std::shared_ptr<Baseline>(MakeBase());
        return [base](std::uint64_t, std::u16string& err) {
          bool read = false, edit = false;
          err = u"baseline";
          return base->CheckRight(read, edit) && read && edit;
        };
      }))
      .counted = 20;
  Add("GetAQLRst", Component([](int) -> Call {
        auto q = MakeQc();
        return [q](std::uint64_t, std::u16string& err) {
          com::Bstr e;
          ado::_Recordset* raw = nullptr;
          q->obj->GetAQLRst(q->db.get(), e.inout(), &raw);
          // Attach takes over the reference that the call returned, so the recordset is released
          // at the end of each call. raw is only compared with null after that.
          ado::Recordset rs(com::ComPtr<ado::_Recordset>::Attach(raw));
          err = e.str();
          return raw != nullptr;
        };
      }),
      Base([](int) -> Call {
        auto base = std::shared_ptr<Baseline>(MakeBase());
        return [base](std::uint64_t, std::u16string& err) {
          err = u"baseline";
          // Populate spreads 11 different values over its 200 rows, so the result has to be the
          // distinct values; any other count fails the call.
          return base->GetAQLRst().size() == 11;
        };
      }))
      .counted = 20;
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
    // A negative reading never replaces a real one: -1, 500, 400 gives 400. Only when all three
    // are negative does the result stay negative.
    for (int round = 0; round < 3; ++round) {
      const std::int64_t p = PeakDuring(call);
      if (best < 0 || (p >= 0 && p < best)) best = p;
    }
    return best;
  };
  std::int64_t compSet, compGet, baseSet, baseGet;
  {
    // Built before the measured calls, so that its copy of the picture is not charged to SetImage.
    // The block frees it before the baseline is measured. SetImage comes first on each side
    // because GetImage reads what it stored.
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
  // The workload text has to match the name given to Pictures, so that the peaks join the timings
  // of the same row.
  Figure& f = c.figures[{g_backend, workload}];
  // The two methods run one after the other, so the pair's peak is the larger of the two, not
  // their sum.
  f.componentPeak = std::max(compSet, compGet);
  f.baselinePeak = std::max(baseSet, baseGet);
  f.pictureBytes = static_cast<std::int64_t>(bytes);
}

// Has to come before any workload is added or run, since it sets the environment and the backend
// name they use. It also fills the database, so it is called once for each environment.
void UseEnvironment(ErpEnvironment& env) {
  g_env = &env;
  g_backend = env.OnPostgresql() ? "postgresql" : "sqlite";
  std::printf("%s: populating 10 000 articles...\n", g_backend.c_str());
  // Filling takes a while, and a redirected stdout would otherwise hold the line back until later.
  std::fflush(stdout);
  Populate(env, 10000);
}

// The picture peaks on one backend, in a fresh environment of its own.
void MeasureBackendPeaks(test::Backend backend, Collector& collector) {
  ErpEnvironment env(backend);
  UseEnvironment(env);
  MeasurePeaks(collector, "SetImage+GetImage 1 MiB", 1u << 20);
  MeasurePeaks(collector, "SetImage+GetImage 16 MiB", 16u << 20);
  // The peaks are measured on this thread alone, so closing its connections is enough here;
  // RunBackend has to close those of the workers too.
  CloseBaselineConnections();
  g_env = nullptr;
}

struct Settings {
  Options options;
  bool quick = false;
  bool counting = false;  // the instruction pass
};

// Runs the selected workloads in the order they were added, in one of three ways: counting
// instructions, timing a single side, or timing all sides for the table. Only the last hands its
// measurements to the collector.
void Perform(const Settings& st, Collector& collector) {
  for (const Workload& w : g_workloads) {
    if (!Selected(st.options, w)) continue;
    collector.Expect(w.backend, w.name);
    if (st.counting) {
      CountInstructions(w);
      continue;
    }
    std::printf("%s/%s: ", w.backend.c_str(), w.name.c_str());
    std::fflush(stdout);
    if (!st.options.side.empty()) {
      // Works on a copy, so that dropping the other sides leaves the stored workload whole.
      Workload one = w;
      std::erase_if(one.sides, [&](const Side& s) { return s.name != st.options.side; });
      const Measured m = Time(st.options, one);
      if (!m.error.empty()) {
        std::printf("failed: %s\n", m.error.c_str());
        // A failed workload is reported and the run goes on with the next one.
        continue;
      }
      const Usage& u = m.usage.at(st.options.side);
      // At least 1, so that a run without calls divides by one instead of zero.
      const double n = static_cast<double>(std::max<std::uint64_t>(u.calls, 1));
      std::printf(
          "%s only, %llu calls: median %.1f us per call; per call: user %.1f us, system %.1f "
          "us, minor faults %.2f, major %.2f, context switches %.2f voluntary, %.2f "
          "involuntary\n",
          st.options.side.c_str(), static_cast<unsigned long long>(u.calls),
          Median(m.ns.at(st.options.side)) / 1e3, u.userUs / n, u.systemUs / n, u.minorFaults / n,
          u.majorFaults / n, u.voluntarySwitches / n, u.involuntarySwitches / n);
      continue;
    }
    const Measured m = Time(st.options, w);
    collector.Add(w, m);
    collector.PrintLine(w.backend, w.name);
  }
  // RunBackend calls this a second time after growing the database, and the next backend adds its
  // own workloads; anything left here would run again.
  g_workloads.clear();
}

// The workloads on one backend, in a fresh environment of its own.
void RunBackend(test::Backend backend, const Settings& st, Collector& collector) {
  ErpEnvironment env(backend);
  UseEnvironment(env);
  // Comes after the filling, which for the first backend therefore runs without instrumentation.
  // It expands to nothing when callgrind.h was not found at build time.
  if (st.counting) CALLGRIND_START_INSTRUMENTATION;

  GetContent("GetContent 50 items", Ids::kContent);
  if (!st.quick) GetContent("GetContent 500 items", Ids::kContent10x);
  BillList("BillList(0) 10000 docs");
  Write("AddNew 200 items", false, Ids::kAddNew, kWriteItems);
  Write("Edit 200 items", true, Ids::kEdit, kWriteItems);
  if (!st.quick) {
    Write("AddNew 2000 items", false, Ids::kAddNew10x, 10 * kWriteItems);
    Write("Edit 2000 items", true, Ids::kEdit10x, 10 * kWriteItems);
  }
  Pictures("SetImage+GetImage 1 MiB", 1u << 20);
  Pictures("SetImage+GetImage 16 MiB", 16u << 20);
  Small();
  for (int t : {1, 2, 4, 8}) Load("reads, threads:" + std::to_string(t), t, false);
  for (int t : {1, 2, 4, 8}) Load("mixed 9 reads:1 write, threads:" + std::to_string(t), t, true);
  // Has to finish before the database grows, because the workloads so far are meant for 10 000
  // articles.
  Perform(st, collector);

  if (!st.quick) {
    // The list is empty after the first Perform, so the loop below looks at this one workload. If
    // the filter leaves it out, the slow growth is skipped; Perform still runs and clears it.
    BillList("BillList(0) 100000 docs", 1);
    bool any = false;
    for (const Workload& w : g_workloads) any = any || Selected(st.options, w);
    if (any) {
      std::printf("%s: growing to 100 000 articles...\n", g_backend.c_str());
      // Starts right after the 10 000 articles of Populate, so no ID is added twice.
      Grow(env, 10001, 100000);
    }
    Perform(st, collector);
  }
  // The connections go before their database does.
  CloseBaselineConnections();
  // The pools belong to threads, so each worker has to drop its own; the call above reached only
  // this thread's.
  OnEveryWorker(CloseBaselineConnections);
  g_env = nullptr;
}

void Usage() {
  // The text goes through printf as a format, so a literal percent sign has to be doubled, as in
  // cg.%%p.
  std::printf(
      "usage: orlinde_bench [--json=PATH] [--quick] [--rounds=N] [--round-time=SECONDS]\n"
      "                     [--filter=TEXT] [--side=NAME]\n"
      "                     [--instructions=FILE] [--count-instructions=DIR]\n"
      "  --json=PATH              where the figures go (default results.json)\n"
      "  --quick                  the base sizes only\n"
      "  --rounds=N               alternating rounds per workload (default 20)\n"
      "  --round-time=SECONDS     time of each side in a round (default 0.1)\n"
      "  --filter=TEXT            only workloads whose \"backend/workload\" contains TEXT\n"
      "  --side=NAME              only that side (component, baseline, floor), for a profiler\n"
      "                           or strace; prints its time, CPU, faults and switches per\n"
      "                           call over the timed rounds, no table\n"
      "  --instructions=FILE      instruction counts of an earlier --count-instructions pass\n"
      "  --count-instructions=DIR the instruction pass, run under callgrind with\n"
      "                           --collect-atstart=no --instr-atstart=no\n"
      "                           --callgrind-out-file=DIR/cg.%%p; writes DIR/instructions.json\n");
}

// Returns 0 when done or after --help and 2 for arguments it cannot use. Timings come first, then
// the instruction counts are merged in, then the peaks are measured, and the table and the JSON
// are written last from the one collector.
int Run(int argc, char** argv) {
  std::string json = "results.json", instructions, countDir, value;
  Settings st;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // RoundOption sees each argument first; what it accepts is not compared with the options
    // below.
    if (RoundOption(a, st.options, json)) continue;
    if (std::strcmp(a, "--quick") == 0) {
      st.quick = true;
    } else if (Flag(a, "--side", value)) {
      st.options.side = value;
    } else if (Flag(a, "--instructions", value)) {
      instructions = value;
    } else if (Flag(a, "--count-instructions", value)) {
      countDir = value;
    } else if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      Usage();
      return 0;
    } else {
      std::fprintf(stderr, "orlinde_bench: unknown argument %s\n", a);
      Usage();
      return 2;
    }
  }
  st.counting = !countDir.empty();
  // Checked before any environment is created, so a wrong call ends without filling a database.
  if (st.counting && !UnderCallgrind()) {
    std::fprintf(stderr, "orlinde_bench: --count-instructions runs under callgrind only\n");
    return 2;
  }

  Collector collector;
  collector.rounds = st.options.rounds;
  // Looked up once, so that the timings and the peaks cover the same backends.
  const bool pg = test::PgClusterFromEnvironment().has_value();
  RunBackend(test::Backend::kSqlite, st, collector);
  if (pg) {
    RunBackend(test::Backend::kPostgresql, st, collector);
  } else {
    std::printf(
        "PostgreSQL: not measured (no ORLINDE_PG_HOST, ORLINDE_PG_PORT, ORLINDE_PG_USER "
        "and ORLINDE_PG_PASSWORD_FILE)\n");
  }
  if (st.counting) {
    nlohmann::json out = nlohmann::json::array();
    // countDir has to be the directory given to --callgrind-out-file, since the dumps are read
    // from there.
    for (const auto& [key, sides] : ReadCallgrindDumps(countDir)) {
      nlohmann::json e{{"backend", key.first}, {"workload", key.second}};
      // The side's name forms the key, as in component_instructions or floor_instructions.
      for (const auto& [side, n] : sides) e[side + "_instructions"] = n;
      out.push_back(std::move(e));
    }
    const std::string file = countDir + "/instructions.json";
    std::ofstream(file) << out.dump(2) << "\n";
    std::printf("instructions per call written to %s\n", file.c_str());
    // The instruction pass ends here: it has no timings to tabulate and measures no peaks.
    return 0;
  }
  if (!instructions.empty()) collector.ReadInstructions(instructions);
  // Only after every timing: a fixed mmap threshold (which cannot be undone) makes every large
  // block fault its pages in afresh, which the timings must not pay.
  const bool pictures =
      st.options.filter.empty() || st.options.filter.find("Image") != std::string::npos;
  // The peaks need a freshly filled database for each backend, so a filter that does not contain
  // "Image", such as CheckRight, skips them.
  if (pictures) {
    PrepareAllocatorForPeaks();
    MeasureBackendPeaks(test::Backend::kSqlite, collector);
    if (pg) MeasureBackendPeaks(test::Backend::kPostgresql, collector);
  }

  PrintTable(collector);
  WriteJson(collector, json);
  std::printf("figures written to %s\n", json.c_str());
  return 0;
}

}  // namespace
}  // namespace orlinde::bench

// An exception from any stage, such as a failed fill, ends the run with status 1, apart from the 2
// that Run returns for bad arguments.
int main(int argc, char** argv) {
  try {
    return orlinde::bench::Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orlinde_bench: %s\n", e.what());
    return 1;
  }
}
