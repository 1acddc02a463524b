#include "bench/peak_memory.h"

#include <malloc.h>

#include <fstream>
#include <string>

namespace orlinde::bench {
namespace {

// A field of /proc/self/status in bytes ("VmRSS:   1234 kB").
std::int64_t Status(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

bool ResetHighWater() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

void PrepareAllocatorForPeaks() {
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024);
}

std::int64_t PeakDuring(const std::function<void()>& call) {
  malloc_trim(0);
  if (!ResetHighWater()) return -1;
  const std::int64_t before = Status("VmRSS");
  call();
  const std::int64_t peak = Status("VmHWM");
  if (before < 0 || peak < 0) return -1;
  return peak > before ? peak - before : 0;
}

}  // namespace orlinde::bench
