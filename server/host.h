// `orlinde serve`: the application-server process. Connections are served asynchronously,
// each by the thread of its lane: reading a request and writing its answer never wait for a
// client, so idle and slow clients hold no thread; a call runs on the thread that read it,
// under the identity its connection authenticated, while another thread reads the lane's
// other connections if it has any. A large answer on a Unix socket is the exception: the
// call's thread sends it while writing it, waiting for the client at most the read timeout.
#pragma once

#include <memory>
#include <ostream>

#include "server/settings.h"

namespace orlinde::server {

class Host {
 public:
  // `log` gets the access lines and the host's own notices (standard error).
  Host(Settings settings, std::ostream& log);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Binds every endpoint, or takes it over from the service manager (LISTEN_FDS), and
  // loads the TLS files; std::runtime_error with the reason.
  void Start();
  // Serves until SIGTERM or SIGINT, then drains: no new connections or calls, the calls in
  // flight finish (for at most the drain timeout). Returns the exit status: 0 after a
  // complete drain; a drain cut off by its timeout ends the process at once with status 1,
  // leaving the transactions of the calls it cut off to roll back.
  int Run();

  class Impl;  // host.cpp's

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orlinde::server
