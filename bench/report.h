// Collects the figures of every component/baseline pair and prints them as one table and as
// JSON.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bench/runner.h"

namespace orlinde::bench {

struct Figure {
  // Medians over the rounds (ns per call); ratios are medians of the per-round ratios.
  double componentNs = 0, baselineNs = 0, ratio = 0, ratioMin = 0, ratioMax = 0;
  // The raw floor of the picture pairs, and the component's and baseline's distance to it.
  double floorNs = 0, floorRatio = 0, floorRatioMin = 0, floorRatioMax = 0, baselineFloorRatio = 0;
  int threads = 1;
  std::uint64_t callsPerRound = 0;
  std::int64_t componentPeak = -1, baselinePeak = -1, pictureBytes = 0;
  double componentFailures = 0, baselineFailures = 0;
  double componentReruns = 0, baselineReruns = 0;  // transactions run again, over all rounds
  std::uint64_t calls = 0;                         // per side, over all rounds
  // Instructions per call from the callgrind pass; -1 when not counted.
  double componentInstructions = -1, baselineInstructions = -1, floorInstructions = -1;
  std::string error;
};

class Collector {
 public:
  // Fixes a pair's place in the table.
  void Expect(const std::string& backend, const std::string& workload) {
    const auto key = std::make_pair(backend, workload);
    if (!figures.count(key)) order.push_back(key);
    figures[key];
  }
  void Add(const Workload& w, const Measured& m);
  // One line for a workload just timed.
  void PrintLine(const std::string& backend, const std::string& workload) const;
  // The file written by the instruction pass.
  void ReadInstructions(const std::string& path);

  int rounds = 0;
  std::vector<std::pair<std::string, std::string>> order;
  std::map<std::pair<std::string, std::string>, Figure> figures;
};

// The median of the per-round ratios a[i] / b[i], with the least and the greatest of them.
struct RatioSpread {
  double median = 0, min = 0, max = 0;
  bool empty() const { return median == 0; }
};
RatioSpread PerRoundRatio(const std::vector<double>& a, const std::vector<double>& b);

// "12.3 us", "4.56 ms"; "0.91-1.12".
std::string Duration(double ns);
std::string Spread(double lo, double hi);

void PrintTable(const Collector& c);
void WriteJson(const Collector& c, const std::string& path);

}  // namespace orlinde::bench
