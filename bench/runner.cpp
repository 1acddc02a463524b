/*
 * Times the sides of a workload against each other and counts their instructions under callgrind.
 * Both passes go through RunSide, which makes the calls on the calling thread or hands them to a
 * shared pool of lasting workers. Time sets the number of calls from warm-up runs and then
 * alternates the sides; CountInstructions dumps callgrind's counters under a name that
 * ReadCallgrindDumps later splits into its fields. The pool holds one job at a time, so a Start
 * has to be followed by its Wait before the next Start.
 */
#include "bench/runner.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/com/utf.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define ORLINDE_HAVE_CALLGRIND 1
#else
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_ZERO_STATS
// Without the valgrind header the requests expand to nothing, so RunSide and CountInstructions
// compile unchanged; the cast keeps the argument used.
#define CALLGRIND_DUMP_STATS_AT(x) ((void)(x))
#define RUNNING_ON_VALGRIND 0
#endif

namespace orlinde::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Threads kept for the whole run, so that what a thread keeps (the baselines' connections and
// their prepared statements) lasts from round to round as it would in a server.
class Workers {
 public:
  // stop_ is set under the mutex so that no worker can test it and then miss the wake-up. A worker
  // in the middle of a job finishes it before it sees stop_.
  ~Workers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  // Starts job(t) on workers 0..n-1.
  void Start(int n, std::function<void(int)> job) {
    std::unique_lock lock(mu_);
    // The pool only grows. A new worker blocks on mu_, still held here, so it first looks at the
    // state when the job below is in place.
    while (static_cast<int>(threads_.size()) < n) {
      const int index = static_cast<int>(threads_.size());
      threads_.emplace_back([this, index] { Loop(index); });
    }
    job_ = std::move(job);
    active_ = n;
    pending_ = n;
    // A counter and not a flag: each worker compares it with the last value it saw and so runs a
    // job once, however often it wakes.
    ++generation_;
    wake_.notify_all();
  }
  int Size() {
    std::lock_guard lock(mu_);
    return static_cast<int>(threads_.size());
  }
  void Wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return pending_ == 0; });
    // Drops the captures, which refer to locals of the caller. The workers' own copies are gone by
    // now too, as each is destroyed before its worker gives up the mutex.
    job_ = nullptr;
  }

 private:
  void Loop(int index) {
    // Starts at 0 while the first job has generation 1, so a worker created by Start takes up that
    // very job.
    std::uint64_t seen = 0;
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      // Workers beyond the requested number are not counted in pending_ and must not decrement it:
      // after Start(8), a Start(2) leaves workers 2 to 7 idle.
      if (index >= active_) continue;
      const std::function<void(int)> job = job_;
      // The job runs without the mutex; otherwise the workers would take turns.
      lock.unlock();
      job(index);
      lock.lock();
      if (--pending_ == 0) done_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  std::function<void(int)> job_;
  int active_ = 0, pending_ = 0;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
};

Workers& Pool() {
  static Workers w;
  return w;
}

struct Round {
  double ns = 0;  // wall time of the counted calls
  std::uint64_t calls = 0, failures = 0;
  std::string error;
};

// One side, n calls per thread; `collect` switches callgrind's counting on for the calls only.
Round RunSide(const Workload& w, const Side& side, std::uint64_t n, std::uint64_t start,
              bool collect) {
  Round r;
  if (w.trimHeap) malloc_trim(0);
  if (w.threads <= 1) {
    const Call call = side.make(0);
    std::u16string err;
    Clock::duration spent{};
    for (std::uint64_t k = 0; k < n; ++k) {
      // The clock is read around each call and the spans are summed, which keeps this preparation
      // out of the time.
      if (side.before) side.before();
      // The request flips the state, so the two must stay paired; the break on failure comes after
      // the second one.
      if (collect) CALLGRIND_TOGGLE_COLLECT;
      const Clock::time_point t0 = Clock::now();
      const bool ok = call(start + k, err);
      spent += Clock::now() - t0;
      if (collect) CALLGRIND_TOGGLE_COLLECT;
      ++r.calls;
      if (!ok) {
        if (!w.load) {
          r.error = com::Utf16ToUtf8(err);
          break;
        }
        ++r.failures;
      }
    }
    r.ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count());
    return r;
  }
  // Every thread makes its side first; the clock runs from the common start to the last end.
  const int threads = w.threads;
  // `made` also counts this thread, so arrive_and_wait returns once every worker has built its
  // call; `go` then releases them together.
  std::latch made(threads + 1), go(1);
  std::atomic<std::uint64_t> failures{0};
  std::vector<std::string> errors(static_cast<std::size_t>(threads));
  Pool().Start(threads, [&](int t) {
    const Call call = side.make(t);
    made.count_down();
    go.wait();
    std::u16string err;
    bool first = true;
    // Callgrind's switch is per thread.
    if (collect) CALLGRIND_TOGGLE_COLLECT;
    for (std::uint64_t k = 0; k < n; ++k) {
      // Gives each thread its own stretch of call numbers: thread 2 with start 100 has 2000105 at
      // k = 5. The stretches stay apart while start + k is below 1000000.
      if (!call(static_cast<std::uint64_t>(t) * 1000000 + start + k, err)) {
        // Relaxed order is enough, because the total is read only after Wait, whose mutex orders
        // it after the workers' additions.
        failures.fetch_add(1, std::memory_order_relaxed);
        if (first) errors[static_cast<std::size_t>(t)] = com::Utf16ToUtf8(err);
        first = false;
      }
    }
    if (collect) CALLGRIND_TOGGLE_COLLECT;
  });
  made.arrive_and_wait();
  const Clock::time_point t0 = Clock::now();
  go.count_down();
  // The job captures this function's locals by reference, so nothing may return before this wait.
  Pool().Wait();
  r.ns = static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
  // Here a failure does not end a thread's loop, so each thread makes all n calls, whatever `load`
  // says.
  r.calls = n * static_cast<std::uint64_t>(threads);
  r.failures = failures.load();
  for (int t = 0; t < threads; ++t) {
    if (!errors[static_cast<std::size_t>(t)].empty()) {
      std::fprintf(stderr, "  %s/%s/%s thread %d: a call failed: %s\n", w.backend.c_str(),
                   w.name.c_str(), side.name.c_str(), t,
                   errors[static_cast<std::size_t>(t)].c_str());
    }
  }
  return r;
}

// With several threads this is the inverse of the throughput, not a call's duration: 4 threads
// making 1000 calls each in 2 ms give 500 ns, though a call takes about 2000.
double PerCall(const Round& r) {
  return r.calls ? r.ns / static_cast<double>(r.calls) : 0;
}

// ReadCallgrindDumps splits this at the bars and wants four fields after the prefix, so none of
// the names may contain a bar.
std::string DumpName(const Workload& w, const Side& s, std::uint64_t calls) {
  return "orlinde|" + w.backend + "|" + w.name + "|" + s.name + "|" + std::to_string(calls);
}

}  // namespace

// Sorts its own copy, so the caller's rounds keep their order for PerRoundRatio. An even count
// takes the mean of the middle two: {1, 2, 4, 8} gives 3.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

bool Selected(const Options& o, const Workload& w) {
  return o.filter.empty() || (w.backend + "/" + w.name).find(o.filter) != std::string::npos;
}

// Reaches thread-local state, which only its own thread can clear. With no workers yet, pending_
// is 0 and Wait returns at once.
void OnEveryWorker(const std::function<void()>& f) {
  Workers& w = Pool();
  w.Start(w.Size(), [&](int) { f(); });
  w.Wait();
}

bool UnderCallgrind() {
  return RUNNING_ON_VALGRIND != 0;
}

namespace {

double Us(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
}

void Add(Usage& u, const rusage& a, const rusage& b, std::uint64_t calls) {
  u.userUs += Us(b.ru_utime) - Us(a.ru_utime);
  u.systemUs += Us(b.ru_stime) - Us(a.ru_stime);
  u.minorFaults += static_cast<double>(b.ru_minflt - a.ru_minflt);
  u.majorFaults += static_cast<double>(b.ru_majflt - a.ru_majflt);
  u.voluntarySwitches += static_cast<double>(b.ru_nvcsw - a.ru_nvcsw);
  u.involuntarySwitches += static_cast<double>(b.ru_nivcsw - a.ru_nivcsw);
  u.calls += calls;
}

}  // namespace

Measured Time(const Options& o, const Workload& w) {
  Measured m;
  // Warm-up: one call, then about 30 ms of calls, to estimate the slower side's time per call.
  double slowest = 0;
  for (const Side& s : w.sides) {
    Round first = RunSide(w, s, 1, 0, false);
    if (!first.error.empty()) {
      m.error = s.name + ": " + first.error;
      return m;
    }
    // Multiplying by the threads turns the shared figure back into the time of one call on one
    // thread. The floor of 1 ns avoids a division by zero; 15000 ns gives 2000 calls.
    const double est = std::max(PerCall(first) * w.threads, 1.0);
    const auto n = static_cast<std::uint64_t>(std::clamp(0.03e9 / est, 1.0, 1e6));
    Round warm = RunSide(w, s, n, 1, false);
    if (!warm.error.empty()) {
      m.error = s.name + ": " + warm.error;
      return m;
    }
    slowest = std::max(slowest, PerCall(warm) * w.threads);
  }
  // The slowest side sets one count for all: 0.1 s at 50000 ns per call gives 2000 calls per
  // thread, and faster sides finish their rounds sooner.
  const auto n = static_cast<std::uint64_t>(
      std::clamp(o.roundSeconds * 1e9 / std::max(slowest, 1.0), 1.0, 1e7));
  m.callsPerRound = n * static_cast<std::uint64_t>(w.threads);
  std::vector<const Side*> order;
  for (const Side& s : w.sides) order.push_back(&s);
  for (int round = 0; round < o.rounds; ++round) {
    // The same calls on every side in a round; a new stretch of them in the next.
    const std::uint64_t start = 100 + static_cast<std::uint64_t>(round) * n;
    for (const Side* s : order) {
      rusage before{}, after{};
      getrusage(RUSAGE_SELF, &before);
      // reruns() is a running total, so only the difference belongs to this round.
      const std::uint64_t rerunsBefore = s->reruns ? s->reruns() : 0;
      Round r = RunSide(w, *s, n, start, false);
      getrusage(RUSAGE_SELF, &after);
      if (s->reruns) m.reruns[s->name] += static_cast<double>(s->reruns() - rerunsBefore);
      Add(m.usage[s->name], before, after, r.calls);
      if (!r.error.empty()) {
        m.error = s->name + ": " + r.error;
        return m;
      }
      m.ns[s->name].push_back(PerCall(r));
      m.failures[s->name] += static_cast<double>(r.failures);
    }
    std::reverse(order.begin(), order.end());
  }
  return m;
}

void CountInstructions(const Workload& w) {
  for (const Side& s : w.sides) {
    // Two calls first: a statement the provider keeps from its second preparation on is kept
    // by then, as it is in the timed run's warm-up.
    Round warm = RunSide(w, s, 2, 0, false);
    if (!warm.error.empty()) {
      std::fprintf(stderr, "  %s/%s/%s: %s\n", w.backend.c_str(), w.name.c_str(), s.name.c_str(),
                   warm.error.c_str());
      continue;
    }
    // Cleared after the warm-up, so that the dump holds the counted calls alone. As RunSide
    // toggles collection, it has to be off when the program starts.
    CALLGRIND_ZERO_STATS;
    Round r = RunSide(w, s, static_cast<std::uint64_t>(w.counted), 2, true);
    const std::string name = DumpName(w, s, r.calls);
    CALLGRIND_DUMP_STATS_AT(name.c_str());
    std::printf("  counted %s/%s/%s: %llu calls\n", w.backend.c_str(), w.name.c_str(),
                s.name.c_str(), static_cast<unsigned long long>(r.calls));
    std::fflush(stdout);
  }
}

std::map<std::pair<std::string, std::string>, std::map<std::string, double>> ReadCallgrindDumps(
    const std::string& dir) {
  std::map<std::pair<std::string, std::string>, std::map<std::string, double>> out;
  const std::string trigger = "desc: Trigger: Client Request: orlinde|";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    std::string line, name;
    double total = -1;
    while (std::getline(in, line)) {
      if (line.rfind(trigger, 0) == 0) {
        name = line.substr(trigger.size());
      } else if (line.rfind("totals: ", 0) == 0 || (total < 0 && line.rfind("summary: ", 0) == 0)) {
        // A "totals:" line wins wherever it stands; "summary:" is used only while no figure has
        // been read.
        total = std::stod(line.substr(line.find(' ') + 1));
      }
    }
    // Files without the trigger line or without a total are not dumps of a counted side.
    if (name.empty() || total < 0) continue;
    // backend|workload|side|calls
    std::vector<std::string> p;
    std::size_t from = 0;
    for (;;) {
      const std::size_t bar = name.find('|', from);
      p.push_back(name.substr(from, bar - from));
      if (bar == std::string::npos) break;
      from = bar + 1;
    }
    if (p.size() != 4) continue;
    const double calls = std::stod(p[3]);
    // 5000 instructions over 5 calls give 1000. If two dumps share a backend, workload and side,
    // the one read last stays.
    if (calls > 0) out[{p[0], p[1]}][p[2]] = total / calls;
  }
  return out;
}

bool Flag(const char* arg, const char* name, std::string& value) {
  const std::size_t n = std::strlen(name);
  // Equal first n characters mean that `arg` has at least n of them, so arg[n] is at worst the
  // terminator. "--json=" matches with an empty value.
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  value = arg + n + 1;
  return true;
}

bool RoundOption(const char* arg, Options& options, std::string& json) {
  std::string value;
  const auto number = [&](auto read) {
    std::size_t used = 0;
    try {
      const auto n = read(value, &used);
      // The whole text must be consumed, so "10x" is refused, as are 0 and negative numbers. Text
      // that is no number or out of range makes the reader throw a logic_error, which ends in the
      // same message.
      if (used == value.size() && n > 0) return n;
    } catch (const std::logic_error&) {
    }
    throw std::invalid_argument(std::string("not a positive number: ") + arg);
  };
  if (Flag(arg, "--json", value)) {
    json = value;
  } else if (Flag(arg, "--rounds", value)) {
    options.rounds =
        number([](const std::string& v, std::size_t* used) { return std::stoi(v, used); });
  } else if (Flag(arg, "--round-time", value)) {
    options.roundSeconds =
        number([](const std::string& v, std::size_t* used) { return std::stod(v, used); });
  } else if (Flag(arg, "--filter", value)) {
    options.filter = value;
  } else {
    return false;
  }
  return true;
}

}  // namespace orlinde::bench
