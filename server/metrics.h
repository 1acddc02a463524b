// The host's counters, and their Prometheus text exposition (GET /metrics). Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace orlinde::server {

class Metrics {
 public:
  Metrics();
  // A call that reached a class and method (labels come only from resolved names).
  void CountCall(const std::string& progId, const std::string& method, const std::string& outcome,
                 double seconds);
  void CountRefused(const std::string& reason);
  void ConnectionOpened() {
    ++connections_;
    ++connectionsTotal_;
  }
  void ConnectionClosed() { --connections_; }
  std::atomic<std::int64_t>& InFlight() { return inFlight_; }
  std::int64_t Connections() const { return connections_.load(); }

  std::string Exposition() const;

 private:
  mutable std::mutex mu_;
  std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t> calls_;
  std::map<std::string, std::uint64_t> refused_;
  std::vector<double> bounds_;
  std::vector<std::uint64_t> buckets_;  // per bound, not cumulative
  std::uint64_t observations_ = 0;
  double sum_ = 0;
  std::atomic<std::int64_t> inFlight_{0};
  std::atomic<std::int64_t> connections_{0};
  std::atomic<std::uint64_t> connectionsTotal_{0};
};

}  // namespace orlinde::server
