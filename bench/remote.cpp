// The application server against the call in the client's own process, on the same data in
// the same run: each workload in this process, through `orlinde serve` over its Unix socket and
// over TLS with a client certificate (keep-alive), in alternating rounds of the same process
// (bench/runner.h), from 1 and from 16 client threads. The remote side calls through the
// platform's proxy (remote activation by the class's AppID), so both sides make the same
// early-bound calls and get the same objects back (recordsets built in the client's process).
//
// Each figure is a ratio to the in-process call of the same rounds: the median of the
// per-round ratios with their least and greatest, so that the machine's load, which moves
// both sides of a round alike, does not move the ratio. The list's rounds are of one call per
// side (and thread), so that its three calls of a round lie within some 60 ms.
//
// The allocator: glibc's mmap and trim thresholds are fixed before the first call and the heap
// is kept warm, so both sides find it as a long-running client has it (no page faults per
// call). Left to glibc, the thresholds rise whenever a large mapped block is freed (the
// pictures'), so which blocks are mapped afresh would depend on the workloads run before. The
// in-process list's moves from run to run follow the machine's load, not the heap: the same
// binary gives 11 or 20 ms by the moment and the CPU it runs on, and alternating rounds take
// that out of the ratio.
//
//   orlinde_remote_bench [--json=PATH] [--rounds=N] [--round-time=SECONDS] [--filter=TEXT]
//                        [--no-pg] [--allocator=glibc] [--trim-heap]
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "bench/remote_sides.h"
#include "bench/report.h"
#include "bench/runner.h"
#include "platform/com/utf.h"
#include "platform/wire/com_values.h"
#include "platform/wire/json_writer.h"
#include "testing/pg_database.h"
#include "testing/qc_calls.h"

namespace orlinde::bench {
namespace {

namespace qc = test::qc;

constexpr const char* kInProcess = "in-process";
constexpr const char* kUnix = "unix";
constexpr const char* kTls = "tls";
constexpr double kListGoal = 1.3;         // times the in-process list
constexpr double kSmallCallGoalNs = 1e5;  // added to the in-process call, over the Unix socket

// What the goals are judged by.
enum class Goal { kNone, kRatio, kAdded };

// One call on an object of a side; false with the error text when it failed.
using Work = std::function<bool(_QC_ArtQc*, const com::Bstr& db, int thread, std::u16string&)>;

struct Case {
  std::string name;
  Goal goal = Goal::kNone;
  Work work;
  // Times the round time: enough calls of a long one in each round for a steady ratio.
  double roundScale = 1;
  // Rounds of one call per side (and thread) instead, four times as many: a long call then
  // shares its moment of the machine's load with the other sides' calls.
  bool oneCallRounds = false;
};

// CPU seconds the host process of a remote side has used so far.
double HostCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Row {
  std::string backend, workload, where;
  int threads = 1;
  Goal goal = Goal::kNone;
  double ns = 0, inProcessNs = 0;
  RatioSpread ratio;
  // Time added to the in-process call: median and spread of the per-round differences.
  double addedNs = 0, addedMinNs = 0, addedMaxNs = 0;
  double cpuUs = 0;                        // client and host CPU per call over the timed rounds
  double faults = 0, inProcessFaults = 0;  // the client's minor page faults per call
  double throughputGrowth = 0;             // 16 threads against 1, for the 16-thread rows
  int rounds = 0;
  std::string error;
};

struct Settings {
  Options options;
  std::string json = "remote-results.json";
  bool glibcAllocator = false;  // leave glibc's moving thresholds as they are
  bool trimHeap = false;        // give the heap back before every side's round
};

class Bench {
 public:
  Bench(const Settings& st, RemoteSides& sides, std::string backend)
      : st_(st), sides_(sides), backend_(std::move(backend)) {}

  void Measure(const Case& c, int threads, std::vector<Row>& rows) {
    Workload w;
    w.backend = backend_;
    w.name = c.name + (threads > 1 ? ", threads:" + std::to_string(threads) : "");
    w.threads = threads;
    w.trimHeap = st_.trimHeap;
    if (!Selected(st_.options, w)) return;
    w.sides = {Side{kInProcess, Maker(Where::kInProcess, c.work), nullptr, nullptr},
               Side{kUnix, Maker(Where::kUnix, c.work), nullptr, nullptr},
               Side{kTls, Maker(Where::kTls, c.work), nullptr, nullptr}};
    std::printf("%s/%s: ", backend_.c_str(), w.name.c_str());
    std::fflush(stdout);
    const double unixCpu0 = HostCpuSeconds(sides_.HostPid(Where::kUnix));
    const double tlsCpu0 = HostCpuSeconds(sides_.HostPid(Where::kTls));
    Options o = st_.options;
    o.roundSeconds *= c.roundScale;
    if (c.oneCallRounds) {
      o.roundSeconds = 1e-9;
      o.rounds *= 4;
    }
    const Measured m = Time(o, w);
    // The host's CPU is read over the whole workload, warm-up calls included (about 2 % more
    // than the timed calls); each host serves only its own side's calls.
    const std::map<std::string, double> hostCpu = {
        {kUnix, HostCpuSeconds(sides_.HostPid(Where::kUnix)) - unixCpu0},
        {kTls, HostCpuSeconds(sides_.HostPid(Where::kTls)) - tlsCpu0}};
    if (!m.error.empty()) {
      std::printf("stopped: %s\n", m.error.c_str());
      Row r;
      r.backend = backend_;
      r.workload = c.name;
      r.threads = threads;
      r.error = m.error;
      rows.push_back(r);
      return;
    }
    const std::vector<double>& in = m.ns.at(kInProcess);
    const double inNs = Median(in);
    std::printf("in process %s", Duration(inNs).c_str());
    for (const char* where : {kUnix, kTls}) {
      const std::vector<double>& there = m.ns.at(where);
      Row r;
      r.backend = backend_;
      r.workload = c.name;
      r.where = where;
      r.threads = threads;
      r.goal = c.goal;
      r.rounds = o.rounds;
      r.ns = Median(there);
      r.inProcessNs = inNs;
      r.ratio = PerRoundRatio(there, in);
      std::vector<double> added;
      for (std::size_t i = 0; i < there.size() && i < in.size(); ++i) {
        added.push_back(there[i] - in[i]);
      }
      r.addedNs = Median(added);
      r.addedMinNs = *std::min_element(added.begin(), added.end());
      r.addedMaxNs = *std::max_element(added.begin(), added.end());
      const Usage& u = m.usage.at(where);
      if (u.calls > 0) {
        r.cpuUs = (u.userUs + u.systemUs + hostCpu.at(where) * 1e6) / static_cast<double>(u.calls);
        r.faults = u.minorFaults / static_cast<double>(u.calls);
      }
      const Usage& ui = m.usage.at(kInProcess);
      if (ui.calls > 0) r.inProcessFaults = ui.minorFaults / static_cast<double>(ui.calls);
      std::printf(", %s %s (%.2f, %s)", where, Duration(r.ns).c_str(), r.ratio.median,
                  Spread(r.ratio.min, r.ratio.max).c_str());
      rows.push_back(r);
    }
    std::printf(" over %d rounds of %llu calls\n", o.rounds,
                static_cast<unsigned long long>(m.callsPerRound));
    std::fflush(stdout);
  }

  // The large answer's two halves alone, in this process and without the socket in between:
  // the host writing the list's answer document from the component's recordset, and the
  // client reading that document into the recordset its caller gets (whole, and in pieces of
  // 64 KiB at most as a connection gives it).
  void AnswerPath() {
    auto obj = sides_.Connect(Where::kInProcess);
    qc::ListOutcome list = qc::BillList(obj.get(), 0, sides_.env().Db());
    if (list.rs.get() == nullptr) {
      std::printf("%s/answer path: the list failed: %s\n", backend_.c_str(),
                  com::Utf16ToUtf8(list.err).c_str());
      return;
    }
    auto rs = std::make_shared<ado::Recordset>(std::move(list.rs));
    auto answer = [rs] {
      wire::JsonWriter w;
      w.BeginAnswer(0);
      wire::WriteRecordset(w, rs->get());
      w.BeginOut();
      w.OutKey("vstrErr");
      w.Text(std::u16string_view());
      w.EndAnswer(std::nullopt);
      return w.Take();
    };
    auto doc = std::make_shared<const std::string>(answer());
    auto shape = std::make_shared<wire::MethodShape>();
    shape->name = u"BillList";
    shape->params = {{u"vlngArtID", com::VT_I4, com::PARAMFLAG_FIN, u""},
                     {u"vstrDB", com::VT_BSTR, com::PARAMFLAG_FIN, u""},
                     {u"vstrErr", com::VT_BSTR, com::PARAMFLAG_FIN | com::PARAMFLAG_FOUT, u""}};
    shape->retvalVt = com::VT_DISPATCH;
    shape->retvalIface = u"_Recordset";
    auto read = [doc, shape](bool pieces, std::u16string& err) {
      std::optional<wire::CallOutcome> o;
      if (pieces) {
        std::size_t at = 0;
        const wire::ReadMore more = [&](char* to, std::size_t room) {
          const std::size_t n = std::min({room, std::size_t{64} << 10, doc->size() - at});
          std::memcpy(to, doc->data() + at, n);
          at += n;
          return n;
        };
        o = wire::DecodeOutcomeForClient(more, doc->size(), *shape);
      } else {
        o = wire::DecodeOutcomeForClient(*doc, *shape);
      }
      if (!o->result.table) {
        err = u"the answer has no recordset";
        return false;
      }
      ado::Recordset built = wire::BuildRecordset(*o->result.table);
      err = u"the recordset read back is short";
      return built.RecordCount() >= 9000;
    };
    const std::pair<const char*, Call> halves[] = {
        {"written", [answer](std::uint64_t, std::u16string&) { return !answer().empty(); }},
        {"read", [read](std::uint64_t, std::u16string& err) { return read(false, err); }},
        {"read in pieces", [read](std::uint64_t, std::u16string& err) { return read(true, err); }}};
    for (const auto& [label, call] : halves) {
      Workload w;
      w.backend = backend_;
      w.name = std::string("BillList(0) 10000 docs, answer ") + label;
      w.trimHeap = st_.trimHeap;
      if (!Selected(st_.options, w)) continue;
      w.sides = {Side{label, [call = call](int) { return call; }, nullptr, nullptr}};
      const Measured m = Time(st_.options, w);
      if (!m.error.empty()) {
        std::printf("%s/%s: stopped: %s\n", backend_.c_str(), w.name.c_str(), m.error.c_str());
        continue;
      }
      const std::vector<double>& ns = m.ns.at(label);
      std::printf("%s/%s: %s (rounds %s-%s); %zu bytes\n", backend_.c_str(), w.name.c_str(),
                  Duration(Median(ns)).c_str(),
                  Duration(*std::min_element(ns.begin(), ns.end())).c_str(),
                  Duration(*std::max_element(ns.begin(), ns.end())).c_str(), doc->size());
    }
  }

 private:
  std::function<Call(int)> Maker(Where where, const Work& work) {
    return [this, where, work](int thread) -> Call {
      // Made on the thread that calls it, before the round: a proxy serves its own thread.
      auto obj = std::make_shared<com::ComPtr<_QC_ArtQc>>(sides_.Connect(where));
      auto db = std::make_shared<com::Bstr>(sides_.env().Db());
      return [obj, db, work, thread](std::uint64_t, std::u16string& err) {
        return work(obj->get(), *db, thread, err);
      };
    };
  }

  const Settings& st_;
  RemoteSides& sides_;
  std::string backend_;
};

std::vector<Case> Cases() {
  auto picture = std::make_shared<const std::vector<std::uint8_t>>(Picture(1u << 20));
  return {
      {"GetContent 50 items", Goal::kAdded,
       [](_QC_ArtQc* obj, const com::Bstr& db, int, std::u16string& err) {
         qc::ContentOutcome r = qc::GetContent(obj, Ids::kContent, db);
         err = r.err;
         return r.rs.get() != nullptr && r.rs.RecordCount() == kContentItems;
       }},
      {"BillList(0) 10000 docs", Goal::kRatio,
       [](_QC_ArtQc* obj, const com::Bstr& db, int, std::u16string& err) {
         qc::ListOutcome r = qc::BillList(obj, 0, db);
         err = r.err;
         return r.rs.get() != nullptr && r.rs.RecordCount() >= 9000;
       },
       1, true},
      {"CheckRight", Goal::kAdded,
       [](_QC_ArtQc* obj, const com::Bstr& db, int, std::u16string& err) {
         com::Bstr e;
         com::VARIANT_BOOL read = 0, edit = 0, ok = 0;
         obj->CheckRight(&read, &edit, db.get(), e.inout(), &ok);
         err = e.str();
         return ok == com::VARIANT_TRUE && read && edit;
       }},
      {"SetImage+GetImage 1 MiB", Goal::kNone,
       [picture](_QC_ArtQc* obj, const com::Bstr& db, int thread, std::u16string& err) {
         // Each client thread its own article, so that threads measure the call, not a queue
         // on one row.
         const std::int32_t id = 1000 + thread * 2;
         const com::Variant image = com::Variant::Bytes(*picture);
         qc::Outcome set = qc::SetImage(obj, com::VARIANT_FALSE, id, image, db);
         if (!set.ok) {
           err = set.err;
           return false;
         }
         qc::ImageOutcome get = qc::GetImage(obj, id, db);
         err = get.err;
         return get.ok && get.image.IsByteArray();
       },
       2},
  };
}

// The verdict of a row, or "" where no goal applies to it.
std::string Verdict(const Row& r) {
  char buf[96];
  if (r.goal == Goal::kRatio) {
    std::snprintf(buf, sizeof buf, "within %.1fx: %s", kListGoal,
                  r.ratio.median <= kListGoal ? "met" : "NOT met");
    return buf;
  }
  if (r.goal == Goal::kAdded && r.where == kUnix && r.threads == 1) {
    std::snprintf(buf, sizeof buf, "within +%.0f us: %s", kSmallCallGoalNs / 1e3,
                  r.addedNs <= kSmallCallGoalNs ? "met" : "NOT met");
    return buf;
  }
  return "";
}

std::string Signed(double ns) {
  return (ns < 0 ? "-" : "+") + Duration(std::abs(ns));
}

void PrintTable(const std::vector<Row>& rows, int rounds) {
  std::printf("\n%-11s %-24s %-5s %3s %11s %11s %6s %11s %12s %10s %13s  %s\n", "backend",
              "workload", "where", "thr", "in-process", "remote", "ratio", "spread", "added",
              "cpu/call", "faults in/rem", "goal");
  for (const Row& r : rows) {
    if (!r.error.empty()) {
      std::printf("%-11s %-24s stopped: %s\n", r.backend.c_str(), r.workload.c_str(),
                  r.error.c_str());
      continue;
    }
    std::string goal = Verdict(r);
    if (r.threads > 1 && r.throughputGrowth > 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%sthroughput x%.1f from 1: %s", goal.empty() ? "" : "; ",
                    r.throughputGrowth, r.throughputGrowth > 1 ? "grows" : "does NOT grow");
      goal += buf;
    }
    const bool perSecond = r.threads > 1;
    auto shown = [&](double ns) {
      if (!perSecond) return Duration(ns);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.0f/s", ns > 0 ? 1e9 / ns : 0);
      return std::string(buf);
    };
    char cpu[32], faults[32];
    std::snprintf(cpu, sizeof cpu, "%.0f us", r.cpuUs);
    std::snprintf(faults, sizeof faults, "%.0f/%.0f", r.inProcessFaults, r.faults);
    std::printf("%-11s %-24s %-5s %3d %11s %11s %6.2f %11s %12s %10s %13s  %s\n", r.backend.c_str(),
                r.workload.c_str(), r.where.c_str(), r.threads, shown(r.inProcessNs).c_str(),
                shown(r.ns).c_str(), r.ratio.median, Spread(r.ratio.min, r.ratio.max).c_str(),
                perSecond ? "" : Signed(r.addedNs).c_str(), cpu, faults, goal.c_str());
  }
  std::printf(
      "\nratio = remote / in-process time per call, median of %d alternating rounds (in process,"
      " Unix, TLS, then back; the list:\n%d rounds of one call per side);\nspread = least-greatest "
      "per-round ratio; added = median"
      " per-round difference; cpu/call = client and host CPU\nper call; faults = the client's"
      " minor page faults per call in process / remote; rows of 16 threads\nshow calls per"
      " second over all threads. Goals: the list within %.1fx; small calls within +%.0f us over"
      " the Unix\nsocket from one client thread; throughput growing from 1 to 16 client"
      " threads.\n",
      rounds, rounds * 4, kListGoal, kSmallCallGoalNs / 1e3);
}

void WriteJson(const std::vector<Row>& rows, const std::string& path) {
  nlohmann::json out = nlohmann::json::array();
  for (const Row& r : rows) {
    if (!r.error.empty()) continue;
    nlohmann::json e{{"workload", r.workload},
                     {"backend", r.backend},
                     {"where", r.where},
                     {"threads", r.threads},
                     {"component_ns", static_cast<std::int64_t>(r.ns + 0.5)},
                     {"in_process_ns", static_cast<std::int64_t>(r.inProcessNs + 0.5)},
                     {"ratio", r.ratio.median},
                     {"ratio_min", r.ratio.min},
                     {"ratio_max", r.ratio.max},
                     {"cpu_us_per_call", r.cpuUs},
                     {"faults_per_call", r.faults},
                     {"in_process_faults_per_call", r.inProcessFaults},
                     {"rounds", r.rounds}};
    if (r.threads == 1) {
      e["added_ns"] = static_cast<std::int64_t>(r.addedNs);
      e["added_ns_min"] = static_cast<std::int64_t>(r.addedMinNs);
      e["added_ns_max"] = static_cast<std::int64_t>(r.addedMaxNs);
    }
    if (const std::string v = Verdict(r); !v.empty()) {
      e["goal"] = v.substr(0, v.find(':'));
      e["goal_met"] = v.find("NOT") == std::string::npos;
    }
    if (r.throughputGrowth > 0) {
      e["throughput_growth"] = r.throughputGrowth;
      e["throughput_grows"] = r.throughputGrowth > 1;
    }
    out.push_back(std::move(e));
  }
  std::ofstream file(path);
  file << out.dump(2) << "\n";
}

void RunBackend(test::Backend backend, const Settings& st, std::vector<Row>& rows) {
  const std::string name = backend == test::Backend::kSqlite ? "sqlite" : "postgresql";
  std::printf("%s: filling the database and starting the hosts...\n", name.c_str());
  std::fflush(stdout);
  RemoteSides sides(10000, backend);
  Bench bench(st, sides, name);
  for (const Case& c : Cases()) {
    const std::size_t first = rows.size();
    bench.Measure(c, 1, rows);
    const std::size_t one = rows.size();
    bench.Measure(c, 16, rows);
    // Throughput from 1 to 16 client threads, side by side.
    for (std::size_t i = one; i < rows.size(); ++i) {
      for (std::size_t j = first; j < one; ++j) {
        if (rows[j].where == rows[i].where && rows[i].ns > 0 && rows[j].error.empty()) {
          rows[i].throughputGrowth = rows[j].ns / rows[i].ns;
        }
      }
    }
  }
  bench.AnswerPath();
}

void Usage() {
  std::printf(
      "usage: orlinde_remote_bench [--json=PATH] [--rounds=N] [--round-time=SECONDS]\n"
      "                            [--filter=TEXT] [--no-pg] [--allocator=glibc]\n"
      "                            [--trim-heap]\n"
      "  --json=PATH           where the figures go (default remote-results.json)\n"
      "  --rounds=N            alternating rounds per workload (default 15; the list four\n"
      "                        times as many, each of one call per side)\n"
      "  --round-time=SECONDS  time of each side in a round (default 0.1)\n"
      "  --filter=TEXT         only workloads whose \"backend/workload\" contains TEXT\n"
      "                        (\"sqlite/CheckRight\", \"threads:16\", \"answer\")\n"
      "  --no-pg               SQLite only\n"
      "  --allocator=glibc     keep glibc's moving mmap and trim thresholds (by default both\n"
      "                        are fixed before the first call, for both sides alike)\n"
      "  --trim-heap           give the heap back (malloc_trim) before every side's round;\n"
      "                        its first calls then fault their pages in again\n"
      "Runs on SQLite, then on PostgreSQL when ORLINDE_PG_HOST, ORLINDE_PG_PORT,\n"
      "ORLINDE_PG_USER and ORLINDE_PG_PASSWORD_FILE name a cluster.\n");
}

int Run(int argc, char** argv) {
  Settings st;
  st.options.rounds = 15;
  bool pg = true;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (RoundOption(a, st.options, st.json)) continue;
    if (std::strcmp(a, "--allocator=glibc") == 0) {
      st.glibcAllocator = true;
    } else if (std::strcmp(a, "--trim-heap") == 0) {
      st.trimHeap = true;
    } else if (std::strcmp(a, "--no-pg") == 0) {
      pg = false;
    } else if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      Usage();
      return 0;
    } else {
      std::fprintf(stderr, "orlinde_remote_bench: unknown argument %s\n", a);
      Usage();
      return 2;
    }
  }
  // Fixed before the first allocation of any workload, so that no workload's frees move it for
  // the next; at glibc's own ceiling for the dynamic threshold, where a long run ends up anyway.
  if (!st.glibcAllocator) {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
  }
  std::printf("allocator: %s%s\n",
              st.glibcAllocator ? "glibc's moving thresholds"
                                : "mmap threshold 32 MiB and trim threshold 64 MiB, fixed",
              st.trimHeap ? "; heap trimmed before every side's round" : "; heap kept warm");

  std::vector<Row> rows;
  RunBackend(test::Backend::kSqlite, st, rows);
  if (pg && test::PgClusterFromEnvironment().has_value()) {
    RunBackend(test::Backend::kPostgresql, st, rows);
  } else if (pg) {
    std::printf(
        "PostgreSQL: not measured (no ORLINDE_PG_HOST, ORLINDE_PG_PORT, ORLINDE_PG_USER "
        "and ORLINDE_PG_PASSWORD_FILE)\n");
  }
  PrintTable(rows, st.options.rounds);
  WriteJson(rows, st.json);
  std::printf("figures written to %s\n", st.json.c_str());
  return 0;
}

}  // namespace
}  // namespace orlinde::bench

int main(int argc, char** argv) {
  try {
    return orlinde::bench::Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orlinde_remote_bench: %s\n", e.what());
    return 1;
  }
}
