/*
 * Counts calls, their durations and refusals, and renders them as Prometheus text. The maps and
 * the histogram share one mutex, so a scrape sees each recorded call in both its counter and its
 * duration bucket. The in-flight and connection numbers are atomics changed without that mutex, so
 * they may be slightly ahead of or behind the rest of the same scrape.
 */
#include "server/metrics.h"

#include <algorithm>
#include <charconv>

namespace orlinde::server {
namespace {

// Escapes backslash, quote and newline, which would otherwise end the label value or the sample
// line early: a"b becomes a\"b.
std::string Label(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The shortest text that reads back as the same double, independent of the locale, so 0.0005 is
// written as 5e-04.
std::string Number(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

}  // namespace

// The 14 bounds must stay ascending for the binary search in CountCall. The 15th bucket takes
// calls longer than 10 s. Sizing buckets_ from bounds_ relies on bounds_ being declared first.
Metrics::Metrics()
    : bounds_{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10},
      buckets_(bounds_.size() + 1, 0) {}

void Metrics::CountCall(const std::string& progId, const std::string& method,
                        const std::string& outcome, double seconds) {
  std::lock_guard lock(mu_);
  ++calls_[{progId, method, outcome}];
  // Finds the first bound not below the duration, so a bound includes its own value, as "le"
  // demands: 0.005 goes to index 3, 0.006 to index 4, and 12 to the extra bucket at index 14.
  auto at = std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin();
  ++buckets_[static_cast<std::size_t>(at)];
  ++observations_;
  sum_ += seconds;
}

void Metrics::CountRefused(const std::string& reason) {
  std::lock_guard lock(mu_);
  ++refused_[reason];
}

std::string Metrics::Exposition() const {
  std::lock_guard lock(mu_);
  std::string s;
  s += "# HELP orlinde_calls_total Calls by class, method and outcome.\n";
  s += "# TYPE orlinde_calls_total counter\n";
  for (const auto& [key, n] : calls_) {
    const auto& [cls, method, outcome] = key;
    s += "orlinde_calls_total{class=\"" + Label(cls) + "\",method=\"" + Label(method) +
         "\",outcome=\"" + Label(outcome) + "\"} " + std::to_string(n) + "\n";
  }
  s += "# HELP orlinde_call_duration_seconds Time from a complete request to its answer.\n";
  s += "# TYPE orlinde_call_duration_seconds histogram\n";
  // Buckets are stored singly but exposed as running totals: counts 2, 0, 3 come out as 2, 2, 5.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    cumulative += buckets_[i];
    s += "orlinde_call_duration_seconds_bucket{le=\"" + Number(bounds_[i]) + "\"} " +
         std::to_string(cumulative) + "\n";
  }
  // The loop leaves out the last bucket; the total number of observations covers it.
  s += "orlinde_call_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(observations_) + "\n";
  s += "orlinde_call_duration_seconds_sum " + Number(sum_) + "\n";
  s += "orlinde_call_duration_seconds_count " + std::to_string(observations_) + "\n";
  s += "# HELP orlinde_calls_in_flight Calls being run or waiting for a worker.\n";
  s += "# TYPE orlinde_calls_in_flight gauge\n";
  s += "orlinde_calls_in_flight " + std::to_string(inFlight_.load()) + "\n";
  s += "# HELP orlinde_connections Open client connections.\n";
  s += "# TYPE orlinde_connections gauge\n";
  s += "orlinde_connections " + std::to_string(connections_.load()) + "\n";
  s += "# HELP orlinde_connections_total Client connections accepted.\n";
  s += "# TYPE orlinde_connections_total counter\n";
  s += "orlinde_connections_total " + std::to_string(connectionsTotal_.load()) + "\n";
  s += "# HELP orlinde_refused_total Requests and connections refused, by reason.\n";
  s += "# TYPE orlinde_refused_total counter\n";
  for (const auto& [reason, n] : refused_) {
    s += "orlinde_refused_total{reason=\"" + Label(reason) + "\"} " + std::to_string(n) + "\n";
  }
  return s;
}

}  // namespace orlinde::server
