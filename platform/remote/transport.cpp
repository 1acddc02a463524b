#include "platform/remote/transport.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "platform/base/fd.h"
#include "platform/com/utf.h"

namespace remote {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Large enough for the biggest picture the host accepts, written as base64 in JSON.
constexpr std::uint64_t kMaxReplyBody = 256ull << 20;
constexpr std::uint32_t kMaxReplyHeader = 64u << 10;
// Each read of an answer takes what room the buffer has free, at most 64 KiB: room for that
// much keeps a large answer from arriving in a thousand small reads.
constexpr std::size_t kReadRoom = 64u << 10;

std::u16string U16(std::string_view s) {
  return com::Utf8ToUtf16(s);
}

[[noreturn]] void Fail(com::HRESULT hr, const Endpoint& e, std::string_view what) {
  std::string text = "The application server " + e.Display() + " " + std::string(what);
  throw TransportError{hr, U16(text)};
}

std::string Seconds(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
  return buf;
}

// Why an operation ended, in words; a deadline that passed is told as such.
std::string Reason(const error_code& ec, bool timedOut) {
  if (timedOut || ec == beast::error::timeout) return "did not answer in time";
  return ec.message();
}

// How long a caller waiting for an answer looks for it before it sleeps. Waking a sleeping
// thread costs both sides far more than a small call's work on an idle machine (tens of
// microseconds on a virtual CPU), and the caller's thread has nothing else to do meanwhile.
// Only a caller that no other thread of the process waits beside looks: with more calls in
// flight the CPUs are busy anyway and looking would take them from the host.
constexpr auto kLookForAnswer = std::chrono::microseconds(250);
std::atomic<unsigned> g_waiting{0};

// Waits for input on `fd` with `wait`, looking for it first where that pays.
template <class Wait>
bool AwaitInput(int fd, Clock::time_point deadline, Wait&& wait) {
  struct Waiting {
    const bool alone = g_waiting.fetch_add(1, std::memory_order_relaxed) == 0;
    ~Waiting() { g_waiting.fetch_sub(1, std::memory_order_relaxed); }
  } waiting;
  if (waiting.alone) {
    const auto until = std::min(deadline, Clock::now() + kLookForAnswer);
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 0) == 0 && Clock::now() < until) {
    }
  }
  return wait();
}

// True when the peer has closed its side (or the socket failed) while the connection idled.
bool PeerClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  int n = ::poll(&p, 1, 0);
  return n != 0 && (n < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)));
}

// A connected non-blocking socket read and written in the calling thread, each wait bounded
// by the exchange's deadline. A call's request and answer go through it without an event
// loop: one write, then a wait and the reads of the answer, and no timer to set or cancel.
class FdStream {
 public:
  explicit FdStream(base::UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  void Close() { fd_.Reset(); }
  void ExpiresAt(Clock::time_point deadline) { deadline_ = deadline; }
  // The next read waits first: the answer to a request just written cannot be there yet.
  void AnswerDue() { waitFirst_ = true; }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    iovec iov[16];
    std::size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && n < std::size(iov); ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[n++] = {const_cast<void*>(b.data()), b.size()};
    }
    if (n == 0) return ec = {}, 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    for (;;) {
      const ssize_t r = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
      if (r >= 0) return ec = {}, static_cast<std::size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return ec = Errno(), 0;
      if (!Wait(POLLOUT, ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    asio::mutable_buffer b(*asio::buffer_sequence_begin(buffers));
    if (b.size() == 0) return ec = {}, 0;
    if (std::exchange(waitFirst_, false) && !Readable(ec)) return 0;
    for (;;) {
      const ssize_t r = ::recv(fd_.get(), b.data(), b.size(), 0);
      if (r > 0) return ec = {}, static_cast<std::size_t>(r);
      if (r == 0) return ec = asio::error::eof, 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return ec = Errno(), 0;
      if (!Readable(ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  bool Readable(error_code& ec) {
    return AwaitInput(fd_.get(), deadline_, [&] { return Wait(POLLIN, ec); });
  }
  // Waits until the socket is ready for `events`; false with ec set when the deadline passed
  // or the wait failed.
  bool Wait(short events, error_code& ec) {
    for (;;) {
      const auto left = deadline_ - Clock::now();
      if (left <= Clock::duration::zero()) return ec = beast::error::timeout, false;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      pollfd p{fd_.get(), events, 0};
      const int n = ::ppoll(&p, 1, &ts, nullptr);
      if (n > 0) return true;  // ready, or an error the next read or write reports
      if (n < 0 && errno != EINTR) return ec = Errno(), false;
    }
  }

 private:
  static error_code Errno() { return error_code(errno, boost::system::system_category()); }

  base::UniqueFd fd_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool waitFirst_ = false;
};

// A Unix socket connected within the deadline (a blocking connect waits while the host's
// backlog is full), non-blocking from then on; or the reason it is not.
base::UniqueFd ConnectUnix(const std::string& path, Clock::time_point deadline, error_code& ec) {
  const auto fail = [&](int e) {
    ec = error_code(e, boost::system::system_category());
    return base::UniqueFd();
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errno);
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return ec = beast::error::timeout, base::UniqueFd();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1;
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    if (errno == EAGAIN || errno == EINPROGRESS)
      return ec = beast::error::timeout, base::UniqueFd();
    return fail(errno);
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno);
  ec = {};
  return fd;
}

}  // namespace

struct Connection::State {
  asio::io_context ioc;
  std::optional<FdStream> unixStream;
  std::optional<asio::ssl::context> tls;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tlsStream;
  beast::flat_buffer buffer;
  bool open = false;
  Clock::time_point started;  // of the current exchange, for error texts

  int Fd() {
    if (unixStream) return unixStream->fd();
    if (tlsStream) return beast::get_lowest_layer(*tlsStream).socket().native_handle();
    return -1;
  }
  void Close() {
    error_code ignored;
    if (unixStream) unixStream->Close();
    if (tlsStream) beast::get_lowest_layer(*tlsStream).socket().close(ignored);
    unixStream.reset();
    tlsStream.reset();
    buffer.clear();
    open = false;
  }
  void Expire(Clock::time_point deadline) {
    if (unixStream) unixStream->ExpiresAt(deadline);
    if (tlsStream) beast::get_lowest_layer(*tlsStream).expires_at(deadline);
  }
  // Runs the queued operations to their end; every one of them is bounded by the stream's
  // expiry, so this returns by the deadline.
  void Run() {
    ioc.restart();
    ioc.run();
  }
};

Connection::Connection(Endpoint endpoint)
    : endpoint_(std::move(endpoint)), state_(std::make_unique<State>()) {}

Connection::~Connection() {
  state_->Close();
}

namespace {

// Without a CA file the system's trusted CAs vouch for the host; without a certificate the
// client presents none (a host that requires one refuses the handshake).
void LoadCredentials(asio::ssl::context& ctx, const Endpoint& e) {
  error_code ec;
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert, ec);
  if (e.caFile.empty()) {
    ctx.set_default_verify_paths(ec);
    if (ec)
      Fail(RPC_S_SERVER_UNAVAILABLE, e,
           "cannot be trusted: the system's CAs could not be read (" + ec.message() + ")");
  } else {
    ctx.load_verify_file(e.caFile, ec);
    if (ec)
      Fail(RPC_S_SERVER_UNAVAILABLE, e,
           "cannot be trusted: the CA file " + e.caFile + " could not be read (" + ec.message() +
               ")");
  }
  if (e.certFile.empty()) return;
  ctx.use_certificate_chain_file(e.certFile, ec);
  if (ec)
    Fail(RPC_S_SERVER_UNAVAILABLE, e,
         "was not tried: the client certificate " + e.certFile + " could not be read (" +
             ec.message() + ")");
  const std::string& keyFile = e.keyFile.empty() ? e.certFile : e.keyFile;  // or one PEM file
  ctx.use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec)
    Fail(RPC_S_SERVER_UNAVAILABLE, e,
         "was not tried: the client key " + keyFile + " could not be read (" + ec.message() + ")");
}

}  // namespace

Reply Connection::Exchange(std::string_view verb, std::string_view target, std::string_view body,
                           Clock::time_point deadline) {
  return Exchange(verb, target, body, deadline, nullptr);
}

Reply Connection::Exchange(std::string_view verb, std::string_view target, std::string_view body,
                           Clock::time_point deadline, const BodyReader& read) {
  State& s = *state_;
  const Endpoint& e = endpoint_;
  s.started = Clock::now();
  if (s.open && PeerClosed(s.Fd())) s.Close();

  if (!s.open) {
    bool timedOut = false;
    error_code ec;
    if (e.kind == Endpoint::Kind::kUnix) {
      base::UniqueFd fd = ConnectUnix(e.path, deadline, ec);
      if (!ec) s.unixStream.emplace(std::move(fd));
    } else {
      if (!s.tls) {
        s.tls.emplace(asio::ssl::context::tls_client);
        try {
          LoadCredentials(*s.tls, e);
        } catch (...) {
          s.tls.reset();
          throw;
        }
      }
      // The name look-up has no deadline of its own: a timer cancels it.
      tcp::resolver resolver(s.ioc);
      asio::steady_timer timer(s.ioc, deadline);
      tcp::resolver::results_type addresses;
      timer.async_wait([&](error_code r) {
        if (!r) {
          timedOut = true;
          resolver.cancel();
        }
      });
      resolver.async_resolve(e.host, std::to_string(e.port),
                             [&](error_code r, tcp::resolver::results_type found) {
                               ec = r;
                               addresses = std::move(found);
                               timer.cancel();
                             });
      s.Run();
      if (ec || timedOut) {
        s.Close();
        Fail(RPC_S_SERVER_UNAVAILABLE, e,
             "cannot be reached: its name could not be resolved (" + Reason(ec, timedOut) + ")");
      }
      s.tlsStream.emplace(s.ioc, *s.tls);
      auto& tcpStream = beast::get_lowest_layer(*s.tlsStream);
      tcpStream.expires_at(deadline);
      tcpStream.async_connect(addresses, [&](error_code r, const tcp::endpoint&) { ec = r; });
      s.Run();
      if (!ec) {
        // A request written in several records must not wait for the host's delayed ACK.
        error_code ignored;
        tcpStream.socket().set_option(tcp::no_delay(true), ignored);
        SSL* ssl = s.tlsStream->native_handle();
        error_code addressError;
        asio::ip::make_address(e.host, addressError);
        if (addressError) {
          SSL_set_tlsext_host_name(ssl, e.host.c_str());
          SSL_set1_host(ssl, e.host.c_str());
        } else {
          X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), e.host.c_str());
        }
        s.tlsStream->async_handshake(asio::ssl::stream_base::client, [&](error_code r) { ec = r; });
        s.Run();
        if (ec && ec != beast::error::timeout) {
          s.Close();
          Fail(RPC_S_SERVER_UNAVAILABLE, e, "refused the TLS connection (" + ec.message() + ")");
        }
      }
    }
    if (ec) {
      s.Close();
      Fail(RPC_S_SERVER_UNAVAILABLE, e, "cannot be reached (" + Reason(ec, timedOut) + ")");
    }
    s.open = true;
    ++connects_;
  }

  http::request<http::span_body<const char>> req;
  req.method_string(beast::string_view(verb.data(), verb.size()));
  req.target(beast::string_view(target.data(), target.size()));
  req.version(11);
  req.set(http::field::host, e.kind == Endpoint::Kind::kUnix ? std::string("localhost") : e.host);
  req.set(http::field::user_agent, "Orlinde-Remote/1");
  if (!body.empty() || verb == "POST") {
    req.set(http::field::content_type, "application/json");
    req.body() = beast::span<const char>(body.data(), body.size());
  }
  req.keep_alive(true);
  req.prepare_payload();

  // The body goes wherever each read is told: into the reply, or to `read` as it arrives.
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(kMaxReplyBody);
  parser.header_limit(kMaxReplyHeader);
  error_code ec;
  s.Expire(deadline);
  if (s.buffer.capacity() < kReadRoom) s.buffer.reserve(kReadRoom);
  auto done = [&](error_code r, std::size_t) { ec = r; };
  if (s.unixStream) {
    http::write(*s.unixStream, req, ec);
    if (!ec) {
      s.unixStream->AnswerDue();
      http::read_header(*s.unixStream, s.buffer, parser, ec);
    }
  } else {
    http::async_write(*s.tlsStream, req, done);
    s.Run();
    if (!ec) {
      http::async_read_header(*s.tlsStream, s.buffer, parser, done);
      AwaitInput(s.Fd(), deadline, [&] { return s.Run(), true; });
    }
  }
  const auto broke = [&] {
    s.Close();
    std::string when = " after " + Seconds(Clock::now() - s.started);
    if (ec == beast::error::timeout) {
      Fail(RPC_S_CALL_FAILED, e, "did not answer within the call's deadline" + when);
    }
    Fail(RPC_S_CALL_FAILED, e, "broke off the call (" + ec.message() + ")" + when);
  };
  if (ec) broke();
  // The body's next bytes into `to`, as many as have come (at least one), 0 at its end.
  const auto more = [&](char* to, std::size_t room) -> std::size_t {
    while (!parser.is_done()) {
      parser.get().body().data = to;
      parser.get().body().size = room;
      if (s.unixStream) {
        http::read_some(*s.unixStream, s.buffer, parser, ec);
      } else {
        http::async_read_some(*s.tlsStream, s.buffer, parser, done);
        s.Run();
      }
      if (ec == http::error::need_buffer) ec = {};
      if (ec) broke();
      if (const std::size_t n = room - parser.get().body().size) return n;
    }
    return 0;
  };
  Reply reply;
  reply.status = parser.get().result_int();
  if (read && reply.status == 200) {
    try {
      read(more, parser.content_length().value_or(0));
    } catch (...) {
      // The rest of the body, if any, is still on its way: the connection cannot be reused.
      s.Close();
      throw;
    }
  } else {
    if (const auto length = parser.content_length()) reply.body.reserve(*length);
    for (;;) {
      const std::size_t at = reply.body.size();
      reply.body.resize(at + kReadRoom);
      const std::size_t n = more(reply.body.data() + at, kReadRoom);
      reply.body.resize(at + n);
      if (n == 0) break;
    }
  }
  if (!parser.is_done() || !parser.get().keep_alive()) s.Close();
  return reply;
}

std::shared_ptr<Connection> ThreadConnection(const Endpoint& endpoint) {
  thread_local std::unordered_map<std::string, std::shared_ptr<Connection>> connections;
  std::string key = endpoint.Key();
  auto it = connections.find(key);
  if (it != connections.end()) return it->second;
  auto c = std::make_shared<Connection>(endpoint);
  connections.emplace(std::move(key), c);
  return c;
}

}  // namespace remote
