#include "server/host.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/com/utf.h"
#include "platform/remote/proxy.h"
#include "server/calls.h"
#include "server/chunked_answer.h"
#include "server/metrics.h"

namespace orlinde::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using unix_proto = asio::local::stream_protocol;
using UnixStream = unix_proto::socket;
using TlsStream = beast::ssl_stream<tcp::socket>;
using Clock = std::chrono::steady_clock;

// For the access line: names as they are, controls and spaces escaped.
std::string Printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7F || c == '\\' || c == '"') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out.empty() ? "-" : out;
}

std::string UtcNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms.count()));
  return buf;
}

std::optional<std::string> AccountName(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_name ||
      !*pw.pw_name) {
    return std::nullopt;
  }
  return std::string(pw.pw_name);
}

// The certificate's one subject common name, as UTF-8; nullopt when there is none, more than
// one, or one that holds a NUL.
std::optional<std::string> CommonName(SSL* ssl) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return std::nullopt;
  std::optional<std::string> name;
  X509_NAME* subject = X509_get_subject_name(cert);
  int at = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (at >= 0 && X509_NAME_get_index_by_NID(subject, NID_commonName, at) < 0) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    unsigned char* utf8 = nullptr;
    int len = data ? ASN1_STRING_to_UTF8(&utf8, data) : -1;
    if (len > 0) {
      std::string s(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
      if (s.find('\0') == std::string::npos && com::IsValidUtf8(s)) name = std::move(s);
    }
    OPENSSL_free(utf8);
  }
  X509_free(cert);
  return name;
}

struct Peer {
  std::string text;  // for the access line
  std::u16string identity;
  std::string identity8;
};

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Ends the connection if it is between requests, else after its answer; any thread.
  virtual void Drain() = 0;
};

// Connections served by one io_context, normally by one thread alone: a request's steps and
// its call then all run on that thread, with no hand-off between threads on the way. A call
// may block, so a thread that starts one while other connections of its lane could wait on
// it first has another thread take over the lane's reading (and the one that is left over
// afterwards steps back).
struct Lane {
  // Before the io_context: sessions its end destroys still leave the lane.
  std::mutex mu;
  std::size_t connections = 0;  // sessions of the lane
  std::size_t readers = 1;      // threads running the lane's handlers, not in a call
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
};

}  // namespace

class Host::Impl {
 public:
  Impl(Settings s, std::ostream& log) : settings_(std::move(s)), log_(log) {
    if (settings_.workers == 0) {
      settings_.workers = std::max<std::size_t>(4, std::thread::hardware_concurrency());
    }
    if (settings_.maxCallsInFlight == 0) settings_.maxCallsInFlight = settings_.workers * 4;
  }

  void Start();
  int Run();

  // ---- used by the sessions ------------------------------------------------------------
  const Settings& settings() const { return settings_; }
  Metrics& metrics() { return metrics_; }
  bool draining() const { return draining_.load(); }
  // Runs an admitted call: at once on this thread (job(true)) while fewer than `workers`
  // calls run, else queued for the next worker that finishes (job(false), on its thread).
  // `lane` is the one this thread reads.
  using Job = std::function<void(bool onOwnStrand)>;
  void Dispatch(Lane& lane, Job job) {
    {
      std::lock_guard lock(queueMu_);
      if (running_ >= settings_.workers) {
        queue_.push_back(std::move(job));
        return;
      }
      ++running_;
    }
    struct InCall {
      Impl& host;
      Lane& lane;
      explicit InCall(Impl& h, Lane& l) : host(h), lane(l) { host.EnterCall(lane); }
      ~InCall() { host.LeaveCall(lane); }
    } inCall(*this, lane);
    job(true);
    for (;;) {
      {
        std::lock_guard lock(queueMu_);
        if (queue_.empty()) {
          --running_;
          return;
        }
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job(false);
    }
  }
  void Notice(const std::string& line) { Log(UtcNow() + " orlinde serve: " + line + "\n"); }
  void Access(const Peer& peer, const Answer& a, double seconds) {
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.3fms", seconds * 1000);
    std::string line = UtcNow();
    line += " ";
    line += peer.text;
    line += " identity=";
    line += Printable(peer.identity8);
    line += " ";
    line += a.progId.empty() ? "-" : Printable(a.progId);
    if (!a.method.empty()) line += "." + Printable(a.method);
    line += " " + std::to_string(a.status) + " " + Printable(a.outcome) + " " + ms + "\n";
    Log(line);
  }
  // One write per line: standard error is unbuffered, and a line written piece by piece
  // costs a system call per piece.
  void Log(const std::string& line) {
    std::lock_guard lock(logMu_);
    log_.write(line.data(), static_cast<std::streamsize>(line.size()));
    log_.flush();
  }
  std::uint64_t Register(std::weak_ptr<SessionBase> s) {
    std::lock_guard lock(sessionsMu_);
    std::uint64_t id = ++nextSession_;
    sessions_.emplace(id, std::move(s));
    return id;
  }
  void Unregister(std::uint64_t id) {
    std::lock_guard lock(sessionsMu_);
    sessions_.erase(id);
  }
  void ConnectionLeft(Lane& lane) {
    std::lock_guard lock(lane.mu);
    --lane.connections;
  }

 private:
  void BindUnix(const Endpoint& e);
  void BindTcp(const Endpoint& e);
  void AdoptPassedSockets();
  void LoadTls();
  void AcceptUnix(std::size_t i);
  void AcceptTcp(std::size_t i);
  void BeginDrain();
  void WatchDrain();
  // The lane with the fewest connections, which takes one more.
  Lane& Join();
  // Lane threads: a thread reads `lane` until another one reads it too, then waits for a lane
  // that needs a reader; `Want` (lane.mu held) hands one such a lane, made when none waits.
  void Lead(Lane& lane);
  void Spare();
  void Want(Lane& lane);
  void EnterCall(Lane& lane);
  void LeaveCall(Lane& lane);
  void StopLanes();

  Settings settings_;
  std::ostream& log_;
  std::mutex logMu_;
  asio::io_context ioc_;
  std::optional<asio::ssl::context> tls_;
  Metrics metrics_;
  // Each acceptor lives on a strand of its own: its accepts and its closing never overlap.
  std::vector<std::unique_ptr<unix_proto::acceptor>> unixAcceptors_;
  std::vector<std::unique_ptr<tcp::acceptor>> tcpAcceptors_;
  std::vector<std::string> createdSockets_;  // removed again at the end
  std::vector<Endpoint> pending_;            // endpoints still to bind
  std::atomic<bool> draining_{false};
  std::mutex queueMu_;
  std::deque<Job> queue_;
  std::size_t running_ = 0;
  std::mutex sessionsMu_;
  std::unordered_map<std::uint64_t, std::weak_ptr<SessionBase>> sessions_;
  std::uint64_t nextSession_ = 0;
  std::vector<std::unique_ptr<Lane>> lanes_;
  // A thread waiting for a lane to read; Want hands it one.
  struct SpareSlot {
    std::condition_variable cv;
    Lane* lane = nullptr;
  };
  std::mutex spareMu_;
  std::vector<SpareSlot*> idle_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  asio::signal_set signals_{ioc_, SIGTERM, SIGINT};
  asio::steady_timer drainTimer_{ioc_};
  Clock::time_point drainDeadline_;

  friend class Host;
};

namespace {

// One client connection: requests read one after the other (keep-alive), each call handed
// on the worker thread that read it, on the connection's own strand.
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  Session(Host::Impl& host, Lane& lane, Stream stream, Peer peer)
      : host_(host),
        lane_(lane),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        peer_(std::move(peer)) {
    host_.metrics().ConnectionOpened();
  }
  ~Session() override {
    host_.Unregister(id_);
    host_.ConnectionLeft(lane_);
    host_.metrics().ConnectionClosed();
  }

  void Start(bool refuse = false) {
    id_ = host_.Register(this->weak_from_this());
    if (refuse) return RefuseUnauthenticated("the peer's credentials cannot be read");
    if constexpr (kTls) {
      ExpiresAfter(host_.settings().idleTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                self->OnHandshake(self->Settled(ec));
                              });
    } else {
      ReadHeader();
    }
  }

  void Drain() override {
    asio::post(Executor(), [self = this->shared_from_this()] {
      if (!self->busy_) self->Close();
    });
  }

  auto Executor() { return stream_.get_executor(); }

 private:
  auto& Lowest() { return beast::get_lowest_layer(stream_); }

  // One deadline for the operation under way, kept by a timer that is set again only when it
  // goes off before the deadline or the deadline comes sooner: starting a read or a write
  // only notes the time, and a call costs the timer nothing. Without an operation under way
  // (a call runs) there is no deadline. When one passes, the socket is closed and the
  // operation ends as timed out.
  void ExpiresAfter(Clock::duration d) { ExpiresAt(Clock::now() + d); }
  void ExpiresAt(Clock::time_point at) {
    deadline_ = at;
    if (!armed_ || deadline_ < armedFor_) Arm();
  }
  // The operation's own outcome, or the time-out that ended it; its deadline is over.
  beast::error_code Settled(beast::error_code ec) {
    deadline_ = Clock::time_point::max();
    return timedOut_ ? beast::error_code(beast::error::timeout) : ec;
  }
  void Arm() {
    armed_ = true;
    armedFor_ = deadline_;
    timer_.expires_at(deadline_);
    timer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      if (auto self = weak.lock()) self->OnTimer();
    });
  }
  void OnTimer() {
    armed_ = false;
    if (deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) return Arm();
    timedOut_ = true;
    beast::error_code ignored;
    Lowest().close(ignored);
  }

  void OnHandshake(beast::error_code ec) {
    if (ec) {
      // Nothing but the TLS alert: no certificate, one that does not verify, or no TLS.
      host_.metrics().CountRefused("tls_handshake");
      return Close();
    }
    auto cn = CommonName(stream_.native_handle());
    if (!cn) return RefuseUnauthenticated("the client certificate names no user (subject CN)");
    peer_.identity8 = *cn;
    peer_.identity = com::Utf8ToUtf16(*cn);
    ReadHeader();
  }

  void RefuseUnauthenticated(const char* why) {
    host_.metrics().CountRefused("unauthenticated");
    host_.Notice(peer_.text + ": refused: " + why);
    Respond(401, std::string(why) + "\n", "text/plain; charset=utf-8", false);
  }

  void ReadHeader() {
    if (host_.draining()) return Close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(host_.settings().maxHeaderBytes));
    parser_->body_limit(host_.settings().maxBodyBytes);
    ExpiresAfter(host_.settings().idleTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->OnHeader(self->Settled(ec));
                            });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    busy_ = true;
    // A client writes a small request at once: its body came with the header, and reading
    // on would only go round the event loop.
    parser_->eager(true);
    while (!parser_->is_done() && buffer_.size() > 0) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return OnReadError(ec);
      if (used == 0) break;
    }
    if (parser_->is_done()) return Route(parser_->release());
    ExpiresAfter(host_.settings().readTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       self->OnBody(self->Settled(ec));
                     });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        ec == asio::ssl::error::stream_truncated) {
      if (busy_) host_.metrics().CountRefused("truncated");
      return Close();
    }
    if (ec == beast::error::timeout) {
      host_.metrics().CountRefused(busy_ ? "read_timeout" : "idle_timeout");
      return Close();
    }
    Answer a;
    if (ec == http::error::header_limit) {
      a.status = 431;
      a.outcome = "header_too_large";
      a.body = "the request header is larger than " +
               std::to_string(host_.settings().maxHeaderBytes) + " bytes\n";
    } else if (ec == http::error::body_limit) {
      a.status = 413;
      a.outcome = "body_too_large";
      a.body = "the request body is larger than " + std::to_string(host_.settings().maxBodyBytes) +
               " bytes\n";
    } else {
      a.status = 400;
      a.outcome = "malformed_http";
      a.body = "malformed HTTP request\n";
    }
    host_.metrics().CountRefused(a.outcome);
    host_.Access(peer_, a, 0);
    Respond(a.status, a.body, "text/plain; charset=utf-8", false);
  }

  void OnBody(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    Route(parser_->release());
  }

  void Route(http::request<http::string_body> req) {
    const auto start = Clock::now();
    keepAlive_ = req.keep_alive();
    const std::string target(req.target());
    const bool get = req.method() == http::verb::get;
    const bool post = req.method() == http::verb::post;
    const char* text = "text/plain; charset=utf-8";
    if (target == "/health") {
      if (!get) return Plain(405, "GET /health\n");
      std::string why;
      if (Ready(host_.settings().classes, &why)) return Plain(200, "ready\n");
      return Plain(503, "not ready: " + why + "\n");
    }
    if (target == "/metrics") {
      if (!get) return Plain(405, "GET /metrics\n");
      return Respond(200, host_.metrics().Exposition(), "text/plain; version=0.0.4; charset=utf-8",
                     keepAlive_);
    }
    const bool call = target == "/v1/call";
    if (!call && target != "/v1/describe") {
      host_.metrics().CountRefused("not_found");
      return Plain(404, "no such resource; calls are POST /v1/call\n");
    }
    if (!post) return Plain(405, "POST " + target + "\n");
    if (host_.draining() || !Admit()) {
      Answer a;
      a.status = 503;
      a.outcome = host_.draining() ? "draining" : "busy";
      a.body = host_.draining() ? "server is shutting down\n" : "server busy\n";
      host_.metrics().CountRefused(a.outcome);
      host_.Access(peer_, a, 0);
      return Respond(503, a.body, text, keepAlive_ && !host_.draining());
    }
    // The call runs on this thread when a worker's share is free (no thread switch on the
    // way), else it waits its turn in the host's queue; reading and writing never wait on a
    // client, so only calls hold threads, and every lane keeps a thread free to read
    // requests and answer "server busy".
    host_.Dispatch(lane_, [self = this->shared_from_this(), body = std::move(req.body()), call,
                           start](bool onOwnStrand) mutable {
      // On the Unix socket a large answer goes out while it is written. Nothing else uses
      // the socket meanwhile: the request has been read and no write has begun.
      std::shared_ptr<ChunkedAnswer> chunked;
      wire::JsonWriter::Pieces pieces;
      if constexpr (!kTls) {
        if (call) {
          chunked = std::make_shared<ChunkedAnswer>(self->Lowest().native_handle(),
                                                    self->keepAlive_ && !self->host_.draining(),
                                                    self->host_.settings().readTimeout);
          pieces = [c = chunked.get()](std::string_view piece) { c->Piece(piece); };
        }
      }
      Answer a;
      try {
        a = call ? Call(body, self->peer_.identity, self->objects_, chunked ? &pieces : nullptr)
                 : Describe(body);
      } catch (const std::exception& e) {
        self->host_.Notice("a call failed outside the component: " + std::string(e.what()));
        a.status = 500;
        a.contentType = "text/plain; charset=utf-8";
        a.body = "internal error\n";
        a.outcome = "internal_error";
      }
      if (onOwnStrand) return self->Finish(std::move(a), start, std::move(chunked));
      asio::post(self->Executor(),
                 [self, a = std::move(a), start, chunked = std::move(chunked)]() mutable {
                   self->Finish(std::move(a), start, std::move(chunked));
                 });
    });
  }

  bool Admit() {
    auto& inFlight = host_.metrics().InFlight();
    if (inFlight.fetch_add(1) >= static_cast<std::int64_t>(host_.settings().maxCallsInFlight)) {
      inFlight.fetch_sub(1);
      return false;
    }
    return true;
  }

  void Finish(Answer a, Clock::time_point start, std::shared_ptr<ChunkedAnswer> chunked) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!a.method.empty() && a.status == 200) {
      host_.metrics().CountCall(a.progId, a.method, a.outcome, seconds);
    } else {
      host_.metrics().CountRefused(a.outcome);
    }
    host_.Access(peer_, a, seconds);
    // The call leaves the count before its answer goes out: a client that has its answer may
    // call again at once. A drain still waits for the answer, as the connection stays open
    // until it is written.
    host_.metrics().InFlight().fetch_sub(1);
    const bool keepAlive = keepAlive_ && !host_.draining();
    if (chunked && chunked->started()) {
      if constexpr (!kTls) {
        // Part of the answer is out: a failure now must not end it as a whole document.
        if (a.status != 200 || chunked->failed()) {
          a.values.clear();
          return Close();
        }
        return SendBytes(ChunkedAnswer::Tail(a.body), keepAlive && chunked->keepAlive(),
                         chunked->deadline(), std::move(a.values));
      }
    }
    Respond(a.status, std::move(a.body), a.contentType, keepAlive, std::move(a.values));
  }

  // The rest of an answer begun elsewhere, written as Respond writes a whole one, by the
  // answer's deadline.
  void SendBytes(std::string bytes, bool keepAlive, Clock::time_point deadline,
                 std::vector<com::Variant> values) {
    busy_ = true;
    const int fd = Lowest().native_handle();
    std::size_t sent = 0;
    beast::error_code ec;
    while (sent < bytes.size()) {
      const ssize_t n =
          ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;
      } else if (errno != EINTR) {
        ec = beast::error_code(errno, boost::system::system_category());
        break;
      }
    }
    if (ec || sent == bytes.size()) {
      values.clear();
      return OnWritten(ec, keepAlive);
    }
    ExpiresAt(deadline);
    auto rest = std::make_shared<std::string>(bytes.substr(sent));
    asio::async_write(stream_, asio::buffer(*rest),
                      [self = this->shared_from_this(), rest, keepAlive,
                       values = std::move(values)](beast::error_code ec, std::size_t) mutable {
                        values.clear();
                        self->OnWritten(self->Settled(ec), keepAlive);
                      });
  }

  void Plain(int status, std::string body) {
    Respond(status, std::move(body), "text/plain; charset=utf-8", keepAlive_);
  }

  // `values` are released once the answer has been written.
  void Respond(int status, std::string body, const std::string& contentType, bool keepAlive,
               std::vector<com::Variant> values = {}) {
    auto res =
        std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::server, "orlinde");
    res->set(http::field::content_type, contentType);
    res->keep_alive(keepAlive);
    res->body() = std::move(body);
    res->prepare_payload();
    busy_ = true;
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
    if constexpr (!kTls) {
      // Most answers fit the socket's buffer: written here, the connection goes on reading
      // without a turn of the event loop. What does not fit is written as it drains.
      beast::error_code ec;
      const bool blocked = WriteNow(*sr, ec);
      if (!blocked) {
        values.clear();
        return OnWritten(ec, res->keep_alive());
      }
    }
    ExpiresAfter(host_.settings().readTimeout);
    http::async_write(stream_, *sr,
                      [self = this->shared_from_this(), res, sr, values = std::move(values)](
                          beast::error_code ec, std::size_t) mutable {
                        values.clear();
                        self->OnWritten(self->Settled(ec), res->keep_alive());
                      });
  }

  // Writes what the socket takes now; true when it would block before the end.
  bool WriteNow(http::response_serializer<http::string_body>& sr, beast::error_code& ec) {
    const int fd = Lowest().native_handle();
    bool blocked = false;
    while (!ec && !blocked && !sr.is_done()) {
      sr.next(ec, [&](beast::error_code& error, const auto& buffers) {
        iovec iov[16];
        std::size_t n = 0;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && n < std::size(iov); ++it) {
          const asio::const_buffer b(*it);
          if (b.size()) iov[n++] = {const_cast<void*>(b.data()), b.size()};
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = n;
        ssize_t sent;
        do {
          sent = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent >= 0) {
          sr.consume(static_cast<std::size_t>(sent));
        } else if (errno == EAGAIN) {
          blocked = true;
        } else {
          error = beast::error_code(errno, boost::system::system_category());
        }
      });
    }
    return blocked;
  }

  void OnWritten(beast::error_code ec, bool keepAlive) {
    busy_ = false;
    if (ec || !keepAlive || host_.draining()) return Shutdown();
    ReadHeader();
  }

  void Shutdown() {
    if constexpr (kTls) {
      ExpiresAfter(std::chrono::seconds(1));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code ec) {
        self->Settled(ec);
        self->Close();
      });
    } else {
      beast::error_code ignored;
      Lowest().shutdown(unix_proto::socket::shutdown_send, ignored);
      Close();
    }
  }

  void Close() {
    beast::error_code ignored;
    Lowest().close(ignored);
    timer_.cancel();
  }

  Host::Impl& host_;
  Lane& lane_;
  Stream stream_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();  // of the operation under way
  Clock::time_point armedFor_;
  bool armed_ = false;
  bool timedOut_ = false;
  Peer peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  ObjectCache objects_;  // used by this connection's call
  bool busy_ = false;    // a request is being read, run or answered
  bool keepAlive_ = false;
  std::uint64_t id_ = 0;
};

void RaiseFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

std::string SocketPath(int fd) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.sun_family != AF_UNIX) {
    return {};
  }
  return std::string(addr.sun_path);
}

}  // namespace

void Host::Impl::LoadTls() {
  const Settings& s = settings_;
  if (s.certFile.empty() || s.keyFile.empty() || s.clientCaFile.empty()) {
    throw std::runtime_error(
        "an https endpoint needs --cert, --key and --client-ca (a client certificate is "
        "required of every caller)");
  }
  struct stat st {};
  if (::stat(s.keyFile.c_str(), &st) != 0) {
    throw std::runtime_error(s.keyFile + ": " + std::strerror(errno));
  }
  if (st.st_mode & S_IROTH) {
    throw std::runtime_error(s.keyFile + ": the private key is readable by every user (chmod o-r)");
  }
  tls_.emplace(asio::ssl::context::tls_server);
  auto& ctx = *tls_;
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
  beast::error_code ec;
  ctx.use_certificate_chain_file(s.certFile, ec);
  if (ec) throw std::runtime_error(s.certFile + ": " + ec.message());
  ctx.use_private_key_file(s.keyFile, asio::ssl::context::pem, ec);
  if (ec) throw std::runtime_error(s.keyFile + ": " + ec.message());
  ctx.load_verify_file(s.clientCaFile, ec);
  if (ec) throw std::runtime_error(s.clientCaFile + ": " + ec.message());
  if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(s.clientCaFile.c_str())) {
    SSL_CTX_set_client_CA_list(ctx.native_handle(), names);
  }
  ctx.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
}

void Host::Impl::BindUnix(const Endpoint& e) {
  const fs::path path(e.path);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw std::runtime_error(path.parent_path().string() + ": " + ec.message());
  struct stat st {};
  if (::lstat(e.path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      throw std::runtime_error(e.path + " exists and is not a socket");
    }
    // A socket left by a host that ended without removing it answers no connection.
    unix_proto::socket probe(ioc_);
    beast::error_code connectError;
    probe.connect(unix_proto::endpoint(e.path), connectError);
    if (!connectError) throw std::runtime_error("another server listens on " + e.path);
    ::unlink(e.path.c_str());
  }
  auto acceptor = std::make_unique<unix_proto::acceptor>(asio::make_strand(ioc_));
  acceptor->open(unix_proto());
  // Bound with the mode it keeps: nobody else may connect in between.
  mode_t old = ::umask(0117);
  beast::error_code bindError;
  acceptor->bind(unix_proto::endpoint(e.path), bindError);
  ::umask(old);
  if (bindError) throw std::runtime_error(e.path + ": " + bindError.message());
  createdSockets_.push_back(e.path);
  ::chmod(e.path.c_str(), 0660);
  acceptor->listen(asio::socket_base::max_listen_connections);
  unixAcceptors_.push_back(std::move(acceptor));
}

void Host::Impl::BindTcp(const Endpoint& e) {
  if (!tls_) LoadTls();
  tcp::resolver resolver(ioc_);
  beast::error_code ec;
  auto results = resolver.resolve(e.host, std::to_string(e.port), ec);
  if (ec || results.empty()) throw std::runtime_error(e.text + ": " + ec.message());
  auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(ioc_));
  tcp::endpoint at = results.begin()->endpoint();
  acceptor->open(at.protocol());
  acceptor->set_option(asio::socket_base::reuse_address(true));
  acceptor->bind(at, ec);
  if (ec) throw std::runtime_error(e.text + ": " + ec.message());
  acceptor->listen(asio::socket_base::max_listen_connections);
  tcpAcceptors_.push_back(std::move(acceptor));
}

void Host::Impl::AdoptPassedSockets() {
  // Sockets handed over by the service manager (socket activation) replace the endpoints they
  // match; with no endpoint named, every passed socket is served.
  int n = sd_listen_fds(1);
  if (n <= 0) return;
  std::vector<Endpoint> rest;
  std::vector<bool> used(static_cast<std::size_t>(n), false);
  for (const Endpoint& e : pending_) {
    bool adopted = false;
    for (int i = 0; i < n && !adopted; ++i) {
      const int fd = SD_LISTEN_FDS_START + i;
      if (used[static_cast<std::size_t>(i)]) continue;
      if (e.kind == Endpoint::Kind::kUnix &&
          sd_is_socket_unix(fd, SOCK_STREAM, 1, e.path.c_str(), 0) > 0) {
        auto a = std::make_unique<unix_proto::acceptor>(asio::make_strand(ioc_));
        a->assign(unix_proto(), fd);
        unixAcceptors_.push_back(std::move(a));
        adopted = true;
      } else if (e.kind == Endpoint::Kind::kHttps &&
                 sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, e.port) > 0) {
        if (!tls_) LoadTls();
        auto a = std::make_unique<tcp::acceptor>(asio::make_strand(ioc_));
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        a->assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd);
        tcpAcceptors_.push_back(std::move(a));
        adopted = true;
      }
      if (adopted) {
        used[static_cast<std::size_t>(i)] = true;
        Notice("serving " + e.text + " on the socket passed by the service manager");
      }
    }
    if (!adopted) rest.push_back(e);
  }
  for (int i = 0; i < n; ++i) {
    if (used[static_cast<std::size_t>(i)]) continue;
    const int fd = SD_LISTEN_FDS_START + i;
    if (pending_.empty() && sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) > 0) {
      auto a = std::make_unique<unix_proto::acceptor>(asio::make_strand(ioc_));
      a->assign(unix_proto(), fd);
      unixAcceptors_.push_back(std::move(a));
      Notice("serving unix:" + SocketPath(fd) + " passed by the service manager");
    } else {
      Notice("ignoring passed socket " + std::to_string(fd) + ": it matches no --listen endpoint");
      ::close(fd);
    }
  }
  pending_ = std::move(rest);
}

void Host::Impl::Start() {
  std::signal(SIGPIPE, SIG_IGN);
  // As many lanes as threads that may read at once: every worker, and two more that keep
  // answering while every worker runs a call.
  for (std::size_t i = 0; i < settings_.workers + 2; ++i)
    lanes_.push_back(std::make_unique<Lane>());
  RaiseFileLimit();
  pending_ = settings_.endpoints;
  AdoptPassedSockets();
  for (const Endpoint& e : pending_) {
    if (e.kind == Endpoint::Kind::kUnix) {
      BindUnix(e);
    } else {
      BindTcp(e);
    }
    Notice("listening on " + e.text);
  }
  pending_.clear();
  if (unixAcceptors_.empty() && tcpAcceptors_.empty()) {
    throw std::runtime_error(
        "no endpoint to listen on: name one with --listen unix:PATH or --listen "
        "https://HOST:PORT (or in HKLM\\Software\\Orlinde\\Server\\Listen)");
  }
}

void Host::Impl::AcceptUnix(std::size_t i) {
  auto& acceptor = *unixAcceptors_[i];
  acceptor.async_accept(asio::make_strand(ioc_), [this, i](beast::error_code ec,
                                                           unix_proto::socket socket) {
    if (ec == asio::error::operation_aborted || draining()) return;
    if (ec) {
      // Out of descriptors, say: try again shortly instead of spinning.
      auto timer = std::make_shared<asio::steady_timer>(ioc_, std::chrono::milliseconds(50));
      timer->async_wait([this, i, timer](beast::error_code) {
        if (!draining()) AcceptUnix(i);
      });
      return;
    }
    if (metrics_.Connections() >= static_cast<std::int64_t>(settings_.maxConnections)) {
      metrics_.CountRefused("max_connections");
    } else {
      ucred cred{};
      socklen_t len = sizeof cred;
      Peer peer;
      bool known = ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
      peer.text = "unix pid=" + std::to_string(known ? cred.pid : 0) +
                  " uid=" + (known ? std::to_string(cred.uid) : std::string("?"));
      std::optional<std::string> name;
      // An account without a name is known by its number, as in-process callers are.
      if (known) name = AccountName(cred.uid).value_or(std::to_string(cred.uid));
      if (name) {
        peer.identity8 = *name;
        peer.identity = com::Utf8ToUtf16(*name);
      }
      Lane& lane = Join();
      const int fd = socket.release();
      auto s = std::make_shared<Session<UnixStream>>(
          *this, lane, UnixStream(asio::make_strand(lane.ioc), unix_proto(), fd), std::move(peer));
      const bool refuse = !name;
      asio::post(s->Executor(), [s, refuse] { s->Start(refuse); });
    }
    AcceptUnix(i);
  });
}

void Host::Impl::AcceptTcp(std::size_t i) {
  auto& acceptor = *tcpAcceptors_[i];
  acceptor.async_accept(
      asio::make_strand(ioc_), [this, i](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || draining()) return;
        if (ec) {
          auto timer = std::make_shared<asio::steady_timer>(ioc_, std::chrono::milliseconds(50));
          timer->async_wait([this, i, timer](beast::error_code) {
            if (!draining()) AcceptTcp(i);
          });
          return;
        }
        if (metrics_.Connections() >= static_cast<std::int64_t>(settings_.maxConnections)) {
          metrics_.CountRefused("max_connections");
        } else {
          beast::error_code ignored;
          socket.set_option(tcp::no_delay(true), ignored);
          auto remote = socket.remote_endpoint(ignored);
          Peer peer;
          peer.text = "tls " + remote.address().to_string() + ":" + std::to_string(remote.port());
          Lane& lane = Join();
          const auto protocol = socket.local_endpoint(ignored).protocol();
          const int fd = socket.release();
          auto s = std::make_shared<Session<TlsStream>>(
              *this, lane, TlsStream(tcp::socket(asio::make_strand(lane.ioc), protocol, fd), *tls_),
              std::move(peer));
          asio::post(s->Executor(), [s] { s->Start(); });
        }
        AcceptTcp(i);
      });
}

void Host::Impl::BeginDrain() {
  if (draining_.exchange(true)) return;
  Notice("draining: " + std::to_string(metrics_.InFlight().load()) + " calls in flight, " +
         std::to_string(metrics_.Connections()) + " connections");
  for (auto& a : unixAcceptors_) {
    asio::post(a->get_executor(), [&a] {
      beast::error_code ignored;
      a->close(ignored);
    });
  }
  for (auto& a : tcpAcceptors_) {
    asio::post(a->get_executor(), [&a] {
      beast::error_code ignored;
      a->close(ignored);
    });
  }
  // Taken under the lock, drained (and possibly destroyed, which unregisters) after it.
  std::vector<std::shared_ptr<SessionBase>> live;
  {
    std::lock_guard lock(sessionsMu_);
    for (auto& [id, weak] : sessions_) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->Drain();
  live.clear();
  drainDeadline_ = Clock::now() + settings_.drainTimeout;
  WatchDrain();
}

void Host::Impl::WatchDrain() {
  if (metrics_.InFlight().load() == 0 && metrics_.Connections() == 0) {
    StopLanes();
    ioc_.stop();
    return;
  }
  if (Clock::now() >= drainDeadline_) {
    Notice("drain timeout: " + std::to_string(metrics_.InFlight().load()) +
           " calls cut off; their transactions roll back");
    std::_Exit(1);
  }
  drainTimer_.expires_after(std::chrono::milliseconds(20));
  drainTimer_.async_wait([this](beast::error_code ec) {
    if (!ec) WatchDrain();
  });
}

Lane& Host::Impl::Join() {
  Lane* best = nullptr;
  std::size_t fewest = 0;
  for (auto& lane : lanes_) {
    std::lock_guard lock(lane->mu);
    if (!best || lane->connections < fewest) {
      best = lane.get();
      fewest = lane->connections;
    }
  }
  std::lock_guard lock(best->mu);
  ++best->connections;
  // Its threads are all in calls: the new connection must not wait for them.
  if (best->readers == 0) Want(*best);
  return *best;
}

void Host::Impl::Want(Lane& lane) {
  ++lane.readers;
  std::lock_guard lock(spareMu_);
  if (stopping_) return;
  if (!idle_.empty()) {
    SpareSlot* slot = idle_.back();
    idle_.pop_back();
    slot->lane = &lane;
    slot->cv.notify_one();
    return;
  }
  // At most one thread per lane reads and at most `workers` run calls, so this is bounded.
  threads_.emplace_back([this, l = &lane] {
    Lead(*l);
    if (!l->ioc.stopped()) Spare();
  });
}

void Host::Impl::EnterCall(Lane& lane) {
  std::lock_guard lock(lane.mu);
  --lane.readers;
  if (lane.readers == 0 && lane.connections > 1) Want(lane);
}

void Host::Impl::LeaveCall(Lane& lane) {
  std::lock_guard lock(lane.mu);
  ++lane.readers;
}

void Host::Impl::Lead(Lane& lane) {
  for (;;) {
    lane.ioc.run_one();
    if (lane.ioc.stopped()) return;
    std::lock_guard lock(lane.mu);
    if (lane.readers > 1) {
      --lane.readers;
      return;
    }
  }
}

void Host::Impl::Spare() {
  SpareSlot slot;
  for (;;) {
    Lane* lane = nullptr;
    {
      std::unique_lock lock(spareMu_);
      if (stopping_) return;
      idle_.push_back(&slot);
      slot.cv.wait(lock, [&] { return stopping_ || slot.lane; });
      if (!slot.lane) return;  // stopping; StopLanes took it off idle_
      lane = std::exchange(slot.lane, nullptr);
    }
    Lead(*lane);
    if (lane->ioc.stopped()) return;
  }
}

void Host::Impl::StopLanes() {
  {
    std::lock_guard lock(spareMu_);
    stopping_ = true;
    for (SpareSlot* slot : idle_) slot->cv.notify_one();
    idle_.clear();
  }
  for (auto& lane : lanes_) {
    lane->work.reset();
    lane->ioc.stop();
  }
}

int Host::Impl::Run() {
  signals_.async_wait([this](beast::error_code ec, int) {
    if (!ec) BeginDrain();
  });
  for (std::size_t i = 0; i < unixAcceptors_.size(); ++i) AcceptUnix(i);
  for (std::size_t i = 0; i < tcpAcceptors_.size(); ++i) AcceptTcp(i);
  Notice("serving with " + std::to_string(settings_.workers) + " workers, at most " +
         std::to_string(settings_.maxCallsInFlight) + " calls in flight");
  // A call runs on the thread that read it; handing every call to a pool of its own would
  // cost two thread switches per call (measured: twice the latency on the Unix socket).
  // This thread accepts; each lane starts with a thread of its own.
  {
    std::lock_guard lock(spareMu_);
    for (auto& lane : lanes_) {
      threads_.emplace_back([this, l = lane.get()] {
        Lead(*l);
        if (!l->ioc.stopped()) Spare();
      });
    }
  }
  ioc_.run();
  StopLanes();
  // Threads are only added under spareMu_ before stopping_; none is added after it.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(spareMu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  for (const auto& path : createdSockets_) ::unlink(path.c_str());
  Notice("stopped");
  return 0;
}

Host::Host(Settings settings, std::ostream& log)
    : impl_(std::make_unique<Impl>(std::move(settings), log)) {}
Host::~Host() = default;

void Host::Start() {
  // The registry may be the one its clients read, redirections to this host included.
  remote::ServeInProcessOnly();
  impl_->Start();
}

int Host::Run() {
  return impl_->Run();
}

}  // namespace orlinde::server
