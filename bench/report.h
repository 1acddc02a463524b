// Collects the runs of component/baseline pairs and prints them as one table and as JSON.
//
// Benchmarks are named "<backend>/<workload>/<side>", side being "component" or "baseline".
// With repetitions the median is taken.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orlinde::bench {

struct Figure {
  double componentNs = 0, baselineNs = 0;
  int threads = 1;
  std::int64_t componentPeak = -1, baselinePeak = -1, pictureBytes = 0;
  double componentFailures = 0, baselineFailures = 0;
};

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;
  // Fixes a pair's place in the table (registration order, whatever order the runs come in).
  void Expect(const std::string& backend, const std::string& workload) {
    const auto key = std::make_pair(backend, workload);
    if (!figures.count(key)) order.push_back(key);
    figures[key];
  }

  // (backend, workload) in the order expected or first seen.
  std::vector<std::pair<std::string, std::string>> order;
  std::map<std::pair<std::string, std::string>, Figure> figures;
};

void PrintTable(const Collector& c);
void WriteJson(const Collector& c, const std::string& path);

}  // namespace orlinde::bench
