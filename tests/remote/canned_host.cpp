/*
 * Answers HTTP requests on a Unix domain socket with prepared replies, including ones that are
 * late, cut short or sent in pieces. The constructor listens and starts an accept thread, which
 * gives each connection its own thread; that thread reads requests in a loop, answers /v1/describe
 * itself and passes other targets to the handler. The kind of the returned Answer decides how the
 * reply is sent and whether the connection goes on. The destructor stops accepting first, then
 * wakes and joins the connection threads.
 */
#include "tests/remote/canned_host.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace orlinde::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;

// All socket calls block, so ioc is never run. mu guards calls and sockets; threads needs no lock,
// as the accept thread alone adds to it and the destructor reads it after joining that thread.
struct CannedHost::Impl {
  asio::io_context ioc;
  local::acceptor acceptor{ioc};
  std::string description;
  Handler handler;
  mutable std::mutex mu;
  std::vector<Request> calls;
  std::vector<std::thread> threads;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  std::vector<std::shared_ptr<local::socket>> sockets;
};

CannedHost::CannedHost(std::filesystem::path socket, std::string description, Handler handler)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.description = std::move(description);
  m.handler = std::move(handler);
  // bind fails when the path already exists, for example as the socket file of an earlier host.
  std::filesystem::remove(socket);
  m.acceptor.open(local());
  m.acceptor.bind(local::endpoint(socket.string()));
  m.acceptor.listen();
  m.acceptThread = std::thread([this] {
    Impl& m = *impl_;
    while (!m.stopping) {
      auto s = std::make_shared<local::socket>(m.ioc);
      boost::system::error_code ec;
      m.acceptor.accept(*s, ec);
      if (ec || m.stopping) return;
      ++connections_;
      {
        std::lock_guard lock(m.mu);
        m.sockets.push_back(s);
      }
      m.threads.emplace_back([this, s] {
        Impl& m = *impl_;
        // Lives as long as the connection, because a read may already take in bytes of the next
        // request.
        beast::flat_buffer buffer;
        for (;;) {
          http::request<http::string_body> req;
          boost::system::error_code ec;
          http::request_parser<http::string_body> parser;
          parser.body_limit(256u << 20);
          http::read(*s, buffer, parser, ec);
          if (ec) return;
          req = parser.release();
          Answer a;
          if (req.target() == "/v1/describe") {
            a.body = m.description;
          } else {
            Request r{std::string(req.target()), req.body()};
            {
              // Recorded before the handler runs, so a request whose answer is cut or withheld
              // still shows in Calls().
              std::lock_guard lock(m.mu);
              m.calls.push_back(r);
            }
            // Called without the lock and from each connection's own thread, so with several
            // connections the handler can run concurrently.
            a = m.handler(r);
          }
          if (a.kind == Answer::Kind::kSilent) {
            char c;
            s->read_some(asio::buffer(&c, 1), ec);  // until the client gives up
            return;
          }
          // Closed under the lock: the destructor shuts the same sockets down from its thread.
          if (a.kind == Answer::Kind::kCut) {
            std::lock_guard lock(m.mu);
            s->close(ec);
            return;
          }
          const bool cut = a.kind == Answer::Kind::kCutInBody;
          if (a.chunk || cut) {
            // The header alone, then the body piece by piece.
            http::response<http::empty_body> head{static_cast<http::status>(a.status), 11};
            head.set(http::field::content_type, "application/json");
            head.keep_alive(a.kind != Answer::Kind::kCloseAfter);
            if (a.chunk) {
              head.chunked(true);
            } else {
              head.content_length(a.body.size());
            }
            http::response_serializer<http::empty_body> sr{head};
            http::write_header(*s, sr, ec);
            // A cut body of 11 bytes announces its full length, or chunks, but sends only 11 / 2 =
            // 5 bytes: in one piece, or with a chunk size of 3 as 3 and 2 without the closing
            // chunk. With end 0 the loop is not entered, so a step of 0 does no harm.
            const std::size_t end = cut ? a.body.size() / 2 : a.body.size();
            const std::size_t step = a.chunk ? a.chunk : end;
            for (std::size_t at = 0; !ec && at < end; at += step) {
              const auto piece = asio::buffer(a.body.data() + at, std::min(step, end - at));
              if (a.chunk) {
                asio::write(*s, http::make_chunk(piece), ec);
              } else {
                asio::write(*s, piece, ec);
              }
            }
            if (!ec && a.chunk && !cut) asio::write(*s, http::make_chunk_last(), ec);
          } else {
            http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
            res.set(http::field::content_type, "application/json");
            res.body() = a.body;
            res.keep_alive(a.kind != Answer::Kind::kCloseAfter);
            res.prepare_payload();
            http::write(*s, res, ec);
          }
          if (ec || cut || a.kind == Answer::Kind::kCloseAfter) {
            std::lock_guard lock(m.mu);
            s->shutdown(local::socket::shutdown_both, ec);
            s->close(ec);
            return;
          }
        }
      });
    }
  });
}

CannedHost::~CannedHost() {
  Impl& m = *impl_;
  // Must be set before the wake-up connection below; otherwise the accept thread would take it for
  // a client and block in accept again, and the join would not return.
  m.stopping = true;
  boost::system::error_code ec;
  {
    // A blocked accept returns for this connection and then sees that it is to stop.
    local::socket wake(m.ioc);
    wake.connect(m.acceptor.local_endpoint(), ec);
    if (m.acceptThread.joinable()) m.acceptThread.join();
  }
  m.acceptor.close(ec);
  {
    std::lock_guard lock(m.mu);
    // Shutdown wakes a thread blocked in a read but leaves the descriptor open, since that thread
    // still uses it.
    for (auto& s : m.sockets) s->shutdown(local::socket::shutdown_both, ec);
  }
  if (m.acceptThread.joinable()) m.acceptThread.join();
  // Joined after the lock is released, because a connection thread may need mu on its way out.
  for (auto& t : m.threads) t.join();
}

std::vector<CannedHost::Request> CannedHost::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

}  // namespace orlinde::test
