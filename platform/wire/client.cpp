/*
 * Carries HTTP/1.1 requests to a server over a Unix socket or TLS, keeping one connection open
 * between them as long as the server agrees. Post and Get go through Send, which connects when no
 * connection is open, lets Exchange write the request and read the answer, and tries a second time
 * only when a kept connection failed. Each network step starts an asynchronous operation and then
 * blocks in RunFor with the whole timeout for that step alone, so one request may take several
 * timeouts. The connection state in Channel::Impl has no lock, so calls on a channel must not
 * overlap.
 */
#include "platform/wire/client.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>

namespace wire {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;

// Answers larger than this are no answer of ours (a 64 MiB picture is 86 MiB as Base64).
constexpr std::uint64_t kMaxAnswer = 256ull << 20;

struct Address {
  bool unixSocket = false;
  std::string path;  // unix
  std::string host;  // https
  std::string port;
};

Address Parse(const std::string& server) {
  Address a;
  if (server.rfind("unix:", 0) == 0) {
    a.unixSocket = true;
    a.path = server.substr(5);
    if (a.path.empty()) throw TransportError("\"" + server + "\": unix: needs a socket path");
    return a;
  }
  if (server.rfind("https://", 0) == 0) {
    std::string rest = server.substr(8);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::size_t colon = rest.rfind(':');
    if (!rest.empty() && rest.front() == '[') {  // [IPv6]:PORT
      std::size_t close = rest.find(']');
      if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
        throw TransportError("\"" + server + "\" is not https://HOST:PORT");
      }
      a.host = rest.substr(1, close - 1);
      a.port = rest.substr(close + 2);
    } else if (colon != std::string::npos) {
      a.host = rest.substr(0, colon);
      a.port = rest.substr(colon + 1);
    }
    // With no colon at all both parts are still empty, so a port must be given, even 443. The
    // digit test also refuses a path after the port, as in host:443/x.
    if (a.host.empty() || a.port.empty() ||
        a.port.find_first_not_of("0123456789") != std::string::npos) {
      throw TransportError("\"" + server + "\" is not https://HOST:PORT");
    }
    return a;
  }
  throw TransportError("\"" + server + "\" is neither unix:PATH nor https://HOST:PORT");
}

std::string Reason(const beast::error_code& ec) {
  return ec.message();
}

}  // namespace

struct Channel::Impl {
  ChannelOptions options;
  Address address;
  // Declared before the sockets so that it is destroyed after them: members go in reverse order,
  // and a socket needs its io_context to the end.
  asio::io_context ioc;
  std::optional<asio::ssl::context> tls;
  std::optional<unix_socket::socket> local;
  std::optional<asio::ssl::stream<tcp::socket>> secure;
  beast::flat_buffer buffer;

  bool Connected() const { return local || secure; }

  // Brings the channel back to the unconnected state, so that the next Send connects anew. Bytes
  // left in the buffer belong to the old connection and would be taken for the start of the next
  // answer. The TLS context stays.
  void Close() {
    beast::error_code ignored;
    if (local) local->close(ignored);
    if (secure) secure->lowest_layer().close(ignored);
    local.reset();
    secure.reset();
    buffer.clear();
  }

  // Runs the started asynchronous work for at most the timeout; what is left is cancelled.
  void RunFor(const char* what) {
    // A context that ran out of work stays stopped, and without the restart the next run_for would
    // return at once with nothing done.
    ioc.restart();
    ioc.run_for(options.timeout);
    if (!ioc.stopped()) {
      Close();
      ioc.restart();
      ioc.run();  // the cancelled handlers
      throw TransportError(std::string(what) + ": no answer within " +
                           std::to_string(options.timeout.count()) + " ms from " + options.server);
    }
  }

  void SetUpTls() {
    tls.emplace(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    beast::error_code ec;
    if (options.caFile.empty()) {
      tls->set_default_verify_paths(ec);
    } else {
      tls->load_verify_file(options.caFile, ec);
    }
    if (ec) throw TransportError("CA file " + options.caFile + ": " + Reason(ec));
    if (!options.certFile.empty()) {
      tls->use_certificate_chain_file(options.certFile, ec);
      if (ec) throw TransportError("certificate " + options.certFile + ": " + Reason(ec));
    }
    if (!options.keyFile.empty()) {
      tls->use_private_key_file(options.keyFile, asio::ssl::context::pem, ec);
      if (ec) throw TransportError("key " + options.keyFile + ": " + Reason(ec));
    }
    tls->set_verify_mode(asio::ssl::verify_peer);
  }

  void Connect() {
    // The handlers below write ec through a reference, so it has its value only once RunFor has
    // returned.
    beast::error_code ec;
    if (address.unixSocket) {
      local.emplace(ioc);
      local->async_connect(unix_socket::endpoint(address.path),
                           [&](const beast::error_code& e) { ec = e; });
      RunFor("connect");
      if (ec) {
        Close();
        throw TransportError("cannot connect to " + options.server + ": " + Reason(ec));
      }
      return;
    }
    if (!tls) SetUpTls();
    tcp::resolver resolver(ioc);
    tcp::resolver::results_type endpoints;
    resolver.async_resolve(address.host, address.port,
                           [&](const beast::error_code& e, tcp::resolver::results_type r) {
                             ec = e;
                             endpoints = std::move(r);
                           });
    RunFor("resolve");
    if (ec) throw TransportError("cannot resolve " + address.host + ": " + Reason(ec));
    secure.emplace(ioc, *tls);
    asio::async_connect(secure->next_layer(), endpoints,
                        [&](const beast::error_code& e, const tcp::endpoint&) { ec = e; });
    RunFor("connect");
    if (ec) {
      Close();
      throw TransportError("cannot connect to " + options.server + ": " + Reason(ec));
    }
    secure->next_layer().set_option(tcp::no_delay(true));
    // The server's certificate must name the host we asked for.
    SSL_set_tlsext_host_name(secure->native_handle(), address.host.c_str());
    // Has to be set before the handshake, during which it is called.
    secure->set_verify_callback(asio::ssl::host_name_verification(address.host));
    secure->async_handshake(asio::ssl::stream_base::client,
                            [&](const beast::error_code& e) { ec = e; });
    RunFor("TLS handshake");
    if (ec) {
      Close();
      throw TransportError("TLS with " + options.server + " failed: " + Reason(ec));
    }
  }

  // Gives false when the connection fails, leaving it to Send whether to try again; a timeout is
  // thrown by RunFor and so is not tried again. An answer with an error status is still an answer
  // and gives true.
  template <class Stream>
  bool Exchange(Stream& stream, http::request<http::string_body>& req, Reply& reply, bool& sent) {
    beast::error_code ec;
    http::async_write(stream, req, [&](const beast::error_code& e, std::size_t) { ec = e; });
    RunFor("send");
    if (ec) return false;
    sent = true;
    http::response_parser<http::string_body> parser;
    // Beast's own limit for an answer is 8 MiB; a body longer than the limit set here ends the
    // read with an error.
    parser.body_limit(kMaxAnswer);
    http::async_read(stream, buffer, parser,
                     [&](const beast::error_code& e, std::size_t) { ec = e; });
    RunFor("answer");
    if (ec) return false;
    auto& res = parser.get();
    reply.status = static_cast<int>(res.result_int());
    reply.contentType = std::string(res[http::field::content_type]);
    reply.body = std::move(res.body());
    if (!res.keep_alive()) Close();
    return true;
  }

  Reply Send(http::verb verb, std::string_view target, std::string body) {
    http::request<http::string_body> req{verb, std::string(target), 11};
    req.set(http::field::host, address.unixSocket ? std::string("localhost") : address.host);
    req.set(http::field::user_agent, "orlinde");
    if (verb == http::verb::post) req.set(http::field::content_type, "application/json");
    req.keep_alive(true);
    req.body() = std::move(body);
    // Derives Content-Length from the body, so it has to follow the body's assignment.
    req.prepare_payload();
    // A kept-alive connection the server has closed meanwhile fails before anything was
    // sent to a live peer: then once more on a new connection.
    for (int attempt = 0;; ++attempt) {
      const bool reused = Connected();
      if (!reused) Connect();
      Reply reply;
      bool sent = false;
      bool ok = local ? Exchange(*local, req, reply, sent) : Exchange(*secure, req, reply, sent);
      if (ok) return reply;
      Close();
      // After Close the second round finds no connection and makes one, so reused is false there
      // and a failure is final. A request that starts on a fresh connection gets one round.
      if (!(reused && attempt == 0)) {
        throw TransportError("the exchange with " + options.server + " broke off");
      }
    }
  }
};

Channel::Channel(ChannelOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // A malformed server name throws here, before anything is connected; the connection itself waits
  // for the first Send.
  impl_->address = Parse(impl_->options.server);
}

Channel::~Channel() {
  if (impl_) impl_->Close();
}

Reply Channel::Post(std::string_view target, std::string body) {
  return impl_->Send(http::verb::post, target, std::move(body));
}

Reply Channel::Get(std::string_view target) {
  return impl_->Send(http::verb::get, target, {});
}

}  // namespace wire
