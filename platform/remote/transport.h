// HTTP/1.1 exchanges with an application server over a Unix socket or TLS with a client
// certificate, each within a deadline. One connection per endpoint and thread, kept alive
// between calls; a connection that the host closed while idle is replaced before it is used,
// never after a request was sent, so a call is sent at most once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/com/types.h"
#include "platform/remote/settings.h"

namespace remote {

// The platform's remote-call failures.
inline constexpr com::HRESULT RPC_S_SERVER_UNAVAILABLE = com::hr(0x800706BA);
inline constexpr com::HRESULT RPC_S_SERVER_TOO_BUSY = com::hr(0x800706BB);
inline constexpr com::HRESULT RPC_S_CALL_FAILED = com::hr(0x800706BE);
inline constexpr com::HRESULT RPC_E_WRONG_THREAD = com::hr(0x8001010E);

using Clock = std::chrono::steady_clock;

struct Reply {
  unsigned status = 0;
  std::string body;
};

// A failed exchange: the HRESULT the call fails with and a description for its error info.
struct TransportError {
  com::HRESULT hresult;
  std::u16string description;
};

class Connection {
 public:
  explicit Connection(Endpoint endpoint);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Endpoint& endpoint() const { return endpoint_; }
  // Sends one request and reads its answer. Throws TransportError: RPC_S_SERVER_UNAVAILABLE
  // when no connection could be made (nothing was sent), RPC_S_CALL_FAILED when the
  // connection failed or the deadline passed after the request went out.
  Reply Exchange(std::string_view verb, std::string_view target, std::string_view body,
                 Clock::time_point deadline);
  // Reads the body of an answer as it arrives: `more` gives its next bytes (0 at its end, and
  // throws TransportError when the connection fails or the deadline passes), `length` is its
  // declared length (0 when the host sends it in chunks).
  using BodyReader = std::function<void(
      const std::function<std::size_t(char* to, std::size_t room)>& more, std::uint64_t length)>;
  // The same exchange, the body of an answer with status 200 given to `read` as it arrives,
  // the reply's body left empty; other answers are read whole into the reply. What `read`
  // throws is thrown on, the connection closed.
  Reply Exchange(std::string_view verb, std::string_view target, std::string_view body,
                 Clock::time_point deadline, const BodyReader& read);
  // How many connections were made so far (1 while the first one is kept alive).
  unsigned Connects() const { return connects_; }

 private:
  struct State;
  Endpoint endpoint_;
  std::unique_ptr<State> state_;
  unsigned connects_ = 0;
};

// The calling thread's connection to the endpoint, made on first use.
std::shared_ptr<Connection> ThreadConnection(const Endpoint& endpoint);

}  // namespace remote
