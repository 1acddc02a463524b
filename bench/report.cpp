#include "bench/report.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

namespace orlinde::bench {
namespace {

double ToNs(double t, benchmark::TimeUnit u) {
  switch (u) {
    case benchmark::kNanosecond:
      return t;
    case benchmark::kMicrosecond:
      return t * 1e3;
    case benchmark::kMillisecond:
      return t * 1e6;
    case benchmark::kSecond:
      return t * 1e9;
  }
  return t;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = s.find('/', from);
    parts.push_back(s.substr(from, slash - from));
    if (slash == std::string::npos) return parts;
    from = slash + 1;
  }
}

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

std::string Mib(std::int64_t bytes) {
  if (bytes < 0) return "n/a";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

}  // namespace

void Collector::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& r : runs) {
    if (r.error_occurred) continue;
    const bool aggregate = r.run_type == Run::RT_Aggregate;
    if (aggregate && r.aggregate_name != "median") continue;
    const std::vector<std::string> p = Split(r.run_name.function_name);
    if (p.size() < 3) continue;
    const auto key = std::make_pair(p[0], p[1]);
    if (!figures.count(key)) order.push_back(key);
    Figure& f = figures[key];
    const double ns = ToNs(r.GetAdjustedRealTime(), r.time_unit);
    // A median replaces the single repetitions seen before it.
    const bool component = p[2] == "component";
    double& slot = component ? f.componentNs : f.baselineNs;
    if (aggregate || slot == 0) slot = ns;
    f.threads = static_cast<int>(r.threads);
    auto failures = r.counters.find("failures");
    if (failures != r.counters.end()) {
      (component ? f.componentFailures : f.baselineFailures) = failures->second.value;
    }
  }
}

void PrintTable(const Collector& c) {
  std::printf("\n%-12s %-40s %12s %12s %7s %12s %12s\n", "backend", "workload", "component",
              "baseline", "ratio", "peak comp.", "peak base.");
  for (const auto& key : c.order) {
    const Figure& f = c.figures.at(key);
    if (f.componentNs == 0 && f.baselineNs == 0) continue;  // filtered out of this run
    const double ratio = f.baselineNs > 0 ? f.componentNs / f.baselineNs : 0;
    std::string comp = Duration(f.componentNs), base = Duration(f.baselineNs);
    if (f.threads > 1 || key.second.find("threads") != std::string::npos) {
      char a[32], b[32];
      std::snprintf(a, sizeof a, "%.0f/s", f.componentNs > 0 ? 1e9 / f.componentNs : 0);
      std::snprintf(b, sizeof b, "%.0f/s", f.baselineNs > 0 ? 1e9 / f.baselineNs : 0);
      comp = a;
      base = b;
    }
    std::printf("%-12s %-40s %12s %12s %7.2f %12s %12s\n", key.first.c_str(), key.second.c_str(),
                comp.c_str(), base.c_str(), ratio,
                f.pictureBytes ? Mib(f.componentPeak).c_str() : "",
                f.pictureBytes ? Mib(f.baselinePeak).c_str() : "");
    if (f.componentFailures > 0 || f.baselineFailures > 0) {
      std::printf("%-12s   failed calls: component %.0f, baseline %.0f\n", "", f.componentFailures,
                  f.baselineFailures);
    }
  }
  std::printf(
      "\nratio = component / baseline time per call (throughput rows: calls per second"
      " over all threads; ratio is still time per call)\n");
}

void WriteJson(const Collector& c, const std::string& path) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& key : c.order) {
    const Figure& f = c.figures.at(key);
    if (f.componentNs == 0 && f.baselineNs == 0) continue;  // filtered out of this run
    nlohmann::json e{{"workload", key.second},
                     {"backend", key.first},
                     {"component_ns", static_cast<std::int64_t>(f.componentNs + 0.5)},
                     {"baseline_ns", static_cast<std::int64_t>(f.baselineNs + 0.5)},
                     {"ratio", f.baselineNs > 0 ? f.componentNs / f.baselineNs : 0.0}};
    if (f.threads > 1) e["threads"] = f.threads;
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
