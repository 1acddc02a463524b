#include "platform/remote/transport.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>
#include <unordered_map>

#include "platform/com/utf.h"

namespace remote {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using local = asio::local::stream_protocol;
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

// True when the peer has closed its side (or the socket failed) while the connection idled.
bool PeerClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  int n = ::poll(&p, 1, 0);
  return n != 0 && (n < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)));
}

}  // namespace

struct Connection::State {
  asio::io_context ioc;
  std::optional<beast::basic_stream<local>> unixStream;
  std::optional<asio::ssl::context> tls;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tlsStream;
  beast::flat_buffer buffer;
  bool open = false;
  Clock::time_point started;  // of the current exchange, for error texts

  int Fd() {
    if (unixStream) return unixStream->socket().native_handle();
    if (tlsStream) return beast::get_lowest_layer(*tlsStream).socket().native_handle();
    return -1;
  }
  void Close() {
    error_code ignored;
    if (unixStream) unixStream->socket().close(ignored);
    if (tlsStream) beast::get_lowest_layer(*tlsStream).socket().close(ignored);
    unixStream.reset();
    tlsStream.reset();
    buffer.clear();
    open = false;
  }
  void Expire(Clock::time_point deadline) {
    if (unixStream) unixStream->expires_at(deadline);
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
    if (ec) Fail(RPC_S_SERVER_UNAVAILABLE, e, "cannot be trusted: the system's CAs could not be read (" + ec.message() + ")");
  } else {
    ctx.load_verify_file(e.caFile, ec);
    if (ec) Fail(RPC_S_SERVER_UNAVAILABLE, e, "cannot be trusted: the CA file " + e.caFile + " could not be read (" + ec.message() + ")");
  }
  if (e.certFile.empty()) return;
  ctx.use_certificate_chain_file(e.certFile, ec);
  if (ec) Fail(RPC_S_SERVER_UNAVAILABLE, e, "was not tried: the client certificate " + e.certFile + " could not be read (" + ec.message() + ")");
  const std::string& keyFile = e.keyFile.empty() ? e.certFile : e.keyFile;  // or one PEM file
  ctx.use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) Fail(RPC_S_SERVER_UNAVAILABLE, e, "was not tried: the client key " + keyFile + " could not be read (" + ec.message() + ")");
}

}  // namespace

Reply Connection::Exchange(std::string_view verb, std::string_view target, std::string_view body,
                           Clock::time_point deadline) {
  State& s = *state_;
  const Endpoint& e = endpoint_;
  s.started = Clock::now();
  if (s.open && PeerClosed(s.Fd())) s.Close();

  if (!s.open) {
    bool timedOut = false;
    error_code ec;
    if (e.kind == Endpoint::Kind::kUnix) {
      s.unixStream.emplace(s.ioc);
      s.unixStream->expires_at(deadline);
      s.unixStream->async_connect(local::endpoint(e.path), [&](error_code r) { ec = r; });
      s.Run();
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
        Fail(RPC_S_SERVER_UNAVAILABLE, e, "cannot be reached: its name could not be resolved (" + Reason(ec, timedOut) + ")");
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
        s.tlsStream->async_handshake(asio::ssl::stream_base::client,
                                     [&](error_code r) { ec = r; });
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

  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxReplyBody);
  parser.header_limit(kMaxReplyHeader);
  error_code ec;
  s.Expire(deadline);
  if (s.buffer.capacity() < kReadRoom) s.buffer.reserve(kReadRoom);
  auto afterRead = [&](error_code r, std::size_t) { ec = r; };
  auto afterWrite = [&](error_code r, std::size_t) {
    ec = r;
    if (r) return;
    if (s.unixStream) {
      http::async_read(*s.unixStream, s.buffer, parser, afterRead);
    } else {
      http::async_read(*s.tlsStream, s.buffer, parser, afterRead);
    }
  };
  if (s.unixStream) {
    http::async_write(*s.unixStream, req, afterWrite);
  } else {
    http::async_write(*s.tlsStream, req, afterWrite);
  }
  s.Run();
  if (ec) {
    s.Close();
    std::string when = " after " + Seconds(Clock::now() - s.started);
    if (ec == beast::error::timeout) {
      Fail(RPC_S_CALL_FAILED, e, "did not answer within the call's deadline" + when);
    }
    Fail(RPC_S_CALL_FAILED, e, "broke off the call (" + ec.message() + ")" + when);
  }
  Reply reply;
  reply.status = parser.get().result_int();
  const bool keep = parser.get().keep_alive();
  reply.body = std::move(parser.get().body());
  if (!keep) s.Close();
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
