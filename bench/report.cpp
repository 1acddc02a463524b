/*
 * Reduces the timings of each component/baseline pair to medians and ratios, and renders them as a
 * console line, a table or a JSON array. Collector::Add fills a pair's Figure from one timed run,
 * and ReadInstructions adds instruction counts to pairs that are already registered, so
 * registration has to come first. PrintTable and WriteJson walk `order` and look each key up in
 * `figures`; Expect adds a key to both, which keeps the output in order of first registration.
 * Zero times and negative counts stand for "not measured" throughout, and the printers leave those
 * parts out.
 */
#include "bench/report.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

namespace orlinde::bench {
namespace {

// A negative size means the peak was not measured; 1572864 bytes gives "1.5 MiB".
std::string Mib(std::int64_t bytes) {
  if (bytes < 0) return "n/a";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

// Time per call, or calls per second over all threads for the loads.
std::string Shown(const Figure& f, double ns, const std::string& workload) {
  // `ns` is wall time divided by the calls of all threads, so its inverse is the total rate: 2000
  // ns gives "500000/s". The name is tested as well, so that a one-thread row of a "threads"
  // workload is shown in the same unit as its neighbours.
  if (f.threads > 1 || workload.find("threads") != std::string::npos) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f/s", ns > 0 ? 1e9 / ns : 0);
    return buf;
  }
  return Duration(ns);
}

// Gives -1 unless both sides were counted; callers test for > 0 before they show it.
double InstructionsRatio(const Figure& f) {
  return f.componentInstructions > 0 && f.baselineInstructions > 0
             ? f.componentInstructions / f.baselineInstructions
             : -1;
}

}  // namespace

// The unit is chosen before rounding, so 999.6 ns prints as "1000 ns" and not as "1.0 us".
std::string Duration(double ns) {
  char buf[32];
  if (ns >= 1e9) {
    std::snprintf(buf, sizeof buf, "%.2f s", ns / 1e9);
  } else if (ns >= 1e6) {
    std::snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
  } else if (ns >= 1e3) {
    std::snprintf(buf, sizeof buf, "%.1f us", ns / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f ns", ns);
  }
  return buf;
}

std::string Spread(double lo, double hi) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f-%.2f", lo, hi);
  return buf;
}

// Pairs the rounds by index, so a[i] and b[i] must come from the same round. With a = {110, 90,
// 120} and b = {100, 100, 100} the ratios are 1.10, 0.90 and 1.20: median 1.10, spread 0.90-1.20.
// Rounds without a partner, or with a zero divisor, are left out.
RatioSpread PerRoundRatio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (b[i] > 0) r.push_back(a[i] / b[i]);
  }
  RatioSpread s;
  // The zeros returned here are what RatioSpread::empty() recognises.
  if (r.empty()) return s;
  s.median = Median(r);
  s.min = *std::min_element(r.begin(), r.end());
  s.max = *std::max_element(r.begin(), r.end());
  return s;
}

void Collector::Add(const Workload& w, const Measured& m) {
  Expect(w.backend, w.name);
  Figure& f = figures[{w.backend, w.name}];
  f.threads = w.threads;
  f.callsPerRound = m.callsPerRound;
  f.error = m.error;
  // A stopped workload keeps its error and no new times; the printers look at `error` before any
  // figure.
  if (!m.error.empty()) return;
  // Returns a reference to the side's rounds without copying them. The static empty vector gives a
  // side that did not run something to refer to after the lambda returns.
  auto side = [&](const char* name) -> const std::vector<double>& {
    static const std::vector<double> none;
    auto it = m.ns.find(name);
    return it == m.ns.end() ? none : it->second;
  };
  const std::vector<double>& comp = side("component");
  const std::vector<double>& base = side("baseline");
  const std::vector<double>& floor = side("floor");
  f.componentNs = Median(comp);
  f.baselineNs = Median(base);
  if (const RatioSpread r = PerRoundRatio(comp, base); !r.empty()) {
    f.ratio = r.median;
    f.ratioMin = r.min;
    f.ratioMax = r.max;
  }
  // Without a floor side floorNs stays 0, which is how PrintLine, PrintTable and WriteJson know to
  // omit the floor.
  if (!floor.empty()) {
    f.floorNs = Median(floor);
    const RatioSpread fr = PerRoundRatio(comp, floor);
    f.floorRatio = fr.median;
    f.floorRatioMin = fr.min;
    f.floorRatioMax = fr.max;
    f.baselineFloorRatio = PerRoundRatio(base, floor).median;
  }
  // comp.size() is the number of rounds, so 20 rounds of 400 calls give 8000. It serves for both
  // sides, since a round makes the same number of calls on each.
  f.calls = m.callsPerRound * comp.size();
  if (auto it = m.reruns.find("component"); it != m.reruns.end()) f.componentReruns = it->second;
  if (auto it = m.reruns.find("baseline"); it != m.reruns.end()) f.baselineReruns = it->second;
  if (auto it = m.failures.find("component"); it != m.failures.end()) {
    f.componentFailures = it->second;
  }
  if (auto it = m.failures.find("baseline"); it != m.failures.end()) {
    f.baselineFailures = it->second;
  }
}

// The pair must have been registered: at() throws for an unknown key.
void Collector::PrintLine(const std::string& backend, const std::string& workload) const {
  const Figure& f = figures.at({backend, workload});
  if (!f.error.empty()) {
    std::printf("stopped: %s\n", f.error.c_str());
    return;
  }
  std::printf("component %s, baseline %s, ratio %.2f (%s over %d rounds of %llu calls)",
              Shown(f, f.componentNs, workload).c_str(), Shown(f, f.baselineNs, workload).c_str(),
              f.ratio, Spread(f.ratioMin, f.ratioMax).c_str(), rounds,
              static_cast<unsigned long long>(f.callsPerRound));
  if (f.floorNs > 0) {
    std::printf("; floor %s, component/floor %.2f (%s)", Duration(f.floorNs).c_str(), f.floorRatio,
                Spread(f.floorRatioMin, f.floorRatioMax).c_str());
  }
  std::printf("\n");
  // Flushed so that the line shows at once even when the output goes to a pipe or a file.
  std::fflush(stdout);
}

void Collector::ReadInstructions(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "orlinde_bench: cannot read %s\n", path.c_str());
    return;
  }
  // With exceptions switched off, malformed text yields a discarded value, which fails the array
  // test below and leaves the figures unchanged.
  const nlohmann::json all = nlohmann::json::parse(in, nullptr, false);
  if (!all.is_array()) return;
  for (const auto& e : all) {
    const auto key = std::make_pair(e.value("backend", ""), e.value("workload", ""));
    // Uses find and not operator[], which would create a figure that has no place in `order`.
    auto it = figures.find(key);
    if (it == figures.end()) continue;
    it->second.componentInstructions = e.value("component_instructions", -1.0);
    it->second.baselineInstructions = e.value("baseline_instructions", -1.0);
    it->second.floorInstructions = e.value("floor_instructions", -1.0);
  }
}

void PrintTable(const Collector& c) {
  std::printf("\n%-11s %-33s %11s %11s %6s %11s %6s %10s %10s\n", "backend", "workload",
              "component", "baseline", "ratio", "spread", "instr.", "peak comp.", "peak base.");
  for (const auto& key : c.order) {
    const Figure& f = c.figures.at(key);
    if (!f.error.empty()) {
      std::printf("%-11s %-33s stopped: %s\n", key.first.c_str(), key.second.c_str(),
                  f.error.c_str());
      continue;
    }
    if (f.componentNs == 0 && f.baselineNs == 0) continue;  // filtered out of this run
    const double ir = InstructionsRatio(f);
    // Stays empty when there is no instruction ratio, which leaves the column blank.
    char instr[16] = "";
    if (ir > 0) std::snprintf(instr, sizeof instr, "%.2f", ir);
    // The peak columns are filled only for pairs with a picture size. The temporary strings behind
    // the c_str() pointers live until the whole printf call is finished.
    std::printf("%-11s %-33s %11s %11s %6.2f %11s %6s %10s %10s\n", key.first.c_str(),
                key.second.c_str(), Shown(f, f.componentNs, key.second).c_str(),
                Shown(f, f.baselineNs, key.second).c_str(), f.ratio,
                Spread(f.ratioMin, f.ratioMax).c_str(), instr,
                f.pictureBytes ? Mib(f.componentPeak).c_str() : "",
                f.pictureBytes ? Mib(f.baselinePeak).c_str() : "");
    if (f.floorNs > 0) {
      std::printf(
          "%-11s   floor (raw API: look-up, write by key, read back, one copy): %s;"
          " component/floor %.2f (%s), baseline/floor %.2f\n",
          "", Duration(f.floorNs).c_str(), f.floorRatio,
          Spread(f.floorRatioMin, f.floorRatioMax).c_str(), f.baselineFloorRatio);
    }
    if (f.componentFailures > 0 || f.baselineFailures > 0) {
      std::printf("%-11s   failed calls: component %.0f, baseline %.0f\n", "", f.componentFailures,
                  f.baselineFailures);
    }
    // `calls` is the divisor, hence the test: 40 reruns over 8000 calls print as 0.005 per call.
    if ((f.componentReruns > 0 || f.baselineReruns > 0) && f.calls > 0) {
      const double n = static_cast<double>(f.calls);
      std::printf(
          "%-11s   run again after contention: component %.0f (%.3f per call), baseline "
          "%.0f (%.3f per call)\n",
          "", f.componentReruns, f.componentReruns / n, f.baselineReruns, f.baselineReruns / n);
    }
  }
  std::printf(
      "\nratio = component / baseline time per call, median of %d alternating rounds; spread ="
      " least-greatest per-round ratio;\ninstr. = component / baseline instructions per call"
      " (callgrind, user space of this process only). Throughput rows: calls per second over"
      " all threads.\n",
      c.rounds);
}

void WriteJson(const Collector& c, const std::string& path) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& key : c.order) {
    const Figure& f = c.figures.at(key);
    if (!f.error.empty()) continue;
    if (f.componentNs == 0 && f.baselineNs == 0) continue;  // filtered out of this run
    // Adding 0.5 before the cast rounds to the nearest integer, since the cast alone truncates:
    // 1234.6 becomes 1235.
    nlohmann::json e{{"workload", key.second},
                     {"backend", key.first},
                     {"component_ns", static_cast<std::int64_t>(f.componentNs + 0.5)},
                     {"baseline_ns", static_cast<std::int64_t>(f.baselineNs + 0.5)},
                     {"ratio", f.ratio},
                     {"ratio_min", f.ratioMin},
                     {"ratio_max", f.ratioMax},
                     {"rounds", c.rounds}};
    // Optional keys are left out when there is no value, so a reader must treat a missing key as
    // "not measured". The instruction keys have the names that ReadInstructions looks up.
    if (const double ir = InstructionsRatio(f); ir > 0) {
      e["instructions_ratio"] = ir;
      e["component_instructions"] = static_cast<std::int64_t>(f.componentInstructions + 0.5);
      e["baseline_instructions"] = static_cast<std::int64_t>(f.baselineInstructions + 0.5);
    }
    if (f.threads > 1) e["threads"] = f.threads;
    if (f.floorNs > 0) {
      e["floor_ns"] = static_cast<std::int64_t>(f.floorNs + 0.5);
      e["floor_ratio"] = f.floorRatio;
      e["floor_ratio_min"] = f.floorRatioMin;
      e["floor_ratio_max"] = f.floorRatioMax;
      e["baseline_floor_ratio"] = f.baselineFloorRatio;
      if (f.floorInstructions > 0) {
        e["floor_instructions"] = static_cast<std::int64_t>(f.floorInstructions + 0.5);
      }
    }
    if (f.pictureBytes) {
      e["picture_bytes"] = f.pictureBytes;
      e["component_peak_bytes"] = f.componentPeak;
      e["baseline_peak_bytes"] = f.baselinePeak;
    }
    if (f.componentFailures > 0) e["component_failed_calls"] = f.componentFailures;
    if (f.baselineFailures > 0) e["baseline_failed_calls"] = f.baselineFailures;
    out.push_back(std::move(e));
  }
  std::ofstream file(path);
  file << out.dump(2) << "\n";
}

}  // namespace orlinde::bench
