// A stand-in for an application server in tests of the proxy's own behaviour: it listens on a
// Unix socket, serves the class description of Orlinde.QC_ArtQc, and answers every call with
// what the test's handler returns, or misbehaves as told (no answer, a cut connection,
// garbage). It counts the calls it was sent, so a test can see that none was sent twice.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orlinde::test {

class CannedHost {
 public:
  struct Request {
    std::string target;
    std::string body;
  };
  struct Answer {
    // kCutInBody: the header and the first half of the body, then the connection closed.
    enum class Kind { kReply, kSilent, kCut, kCloseAfter, kCutInBody } kind = Kind::kReply;
    unsigned status = 200;
    std::string body;
    // When not 0, the body goes in chunks of this size (chunked transfer coding), each written
    // on its own, rather than with its length.
    std::size_t chunk = 0;
  };
  using Handler = std::function<Answer(const Request&)>;

  // description: the answer to POST /v1/describe.
  CannedHost(std::filesystem::path socket, std::string description, Handler handler);
  ~CannedHost();
  CannedHost(const CannedHost&) = delete;
  CannedHost& operator=(const CannedHost&) = delete;

  std::vector<Request> Calls() const;  // every POST so far
  unsigned Connections() const { return connections_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<unsigned> connections_{0};
};

}  // namespace orlinde::test
