// Runs the sides of a workload (component, baseline and, for pictures, the raw floor) in
// alternating rounds with the same calls on each side, and gives each round's time per call.
//
// Timing: each round runs every side once, the order reversed every other round so that drift
// in the machine's load falls on both; a workload's figure is the median of its rounds, its
// ratio the median of the per-round ratios, with their least and greatest as the spread.
//
// Instructions: under callgrind (`--count-instructions`), each side runs a warm-up call and
// then a few counted calls, dumped under the workload's name; the dumps are read back into
// instructions per call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace orlinde::bench {

// One call of a side on one thread; false (with the error) when the call failed.
using Call = std::function<bool(std::uint64_t i, std::u16string& err)>;

struct Side {
  std::string name;                       // "component", "baseline", "floor"
  std::function<Call(int thread)> make;   // before each round, per thread, untimed
  std::function<void()> before;           // before each call, untimed (single thread only)
  std::function<std::uint64_t()> reruns;  // runs again after contention so far, if counted
};

struct Workload {
  std::string backend, name;
  std::vector<Side> sides;
  int threads = 1;
  // A failed call is counted and the load goes on; otherwise it stops the workload.
  bool load = false;
  // Each side's round starts from a trimmed heap, so that both find the allocator alike.
  bool trimHeap = false;
  // Calls per thread counted in the instruction pass.
  int counted = 5;
};

struct Options {
  int rounds = 20;
  double roundSeconds = 0.1;  // per side and round
  std::string filter;         // substring of "backend/workload"
  std::string side;           // only this side, when given (for a profiler's run)
};

// True when `arg` is `name=VALUE`, with VALUE in `value`.
bool Flag(const char* arg, const char* name, std::string& value);

// Takes the arguments both benchmarks read: --json=PATH, --rounds=N, --round-time=SECONDS and
// --filter=TEXT. False when `arg` is none of them.
bool RoundOption(const char* arg, Options& options, std::string& json);

// What the process used over a side's timed rounds (getrusage: all its threads).
struct Usage {
  double userUs = 0, systemUs = 0;
  double minorFaults = 0, majorFaults = 0, voluntarySwitches = 0, involuntarySwitches = 0;
  std::uint64_t calls = 0;
};

// Per side: ns per call of each round (all threads' calls over the round's wall time).
struct Measured {
  std::map<std::string, std::vector<double>> ns;
  std::map<std::string, double> failures;
  std::map<std::string, double> reruns;  // over the timed rounds, of sides that count them
  std::map<std::string, Usage> usage;
  std::uint64_t callsPerRound = 0;
  std::string error;  // the first failure that stopped the workload
};

bool Selected(const Options& o, const Workload& w);

Measured Time(const Options& o, const Workload& w);

// The instruction pass: warm-up and counted calls of each side, each dumped by callgrind.
void CountInstructions(const Workload& w);

// Instructions per call by (backend, workload) and side, from the dumps in `dir`.
std::map<std::pair<std::string, std::string>, std::map<std::string, double>> ReadCallgrindDumps(
    const std::string& dir);

// Runs f on every thread that ran a side of a load (and waits for it).
void OnEveryWorker(const std::function<void()>& f);

bool UnderCallgrind();

double Median(std::vector<double> v);

}  // namespace orlinde::bench
