/*
 * Frames an answer as HTTP/1.1 chunks and pushes them straight to the socket with sendmsg. Piece
 * gathers header, chunk framing and data into one iovec list, and SendAll blocks the calling
 * thread until the kernel has taken it all. Tail does no I/O: it returns the closing bytes for the
 * caller to write, once it has checked failed().
 */
#include "server/chunked_answer.h"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <sstream>
#include <vector>

namespace orlinde::server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Stores only pointers, so whatever the buffers refer to must outlive the send.
template <class Buffers>
void Gather(const Buffers& buffers, std::vector<iovec>& iov) {
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
       ++it) {
    const asio::const_buffer b(*it);
    if (b.size()) iov.push_back({const_cast<void*>(b.data()), b.size()});
  }
}

// Everything in `iov`, waiting for room until `deadline`; false on a failure or the deadline.
bool SendAll(int fd, std::vector<iovec>& iov, ChunkedAnswer::Clock::time_point deadline) {
  std::size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    // sendmsg rejects more than IOV_MAX entries; the outer loop sends the remainder.
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - ChunkedAnswer::Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      // The cast above truncates, so 2.7 ms left counts as 2 and waits 3 rather than waking early.
      // A wait cut at 60 s just goes round again.
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000))) < 0 &&
          errno != EINTR) {
        return false;
      }
      continue;
    }
    // A short send can end inside an entry: with lengths 100, 5 and 50 and 103 bytes sent, the
    // first is passed and the second keeps its last 2.
    auto n = static_cast<std::size_t>(sent);
    while (first < iov.size() && n >= iov[first].iov_len) n -= iov[first++].iov_len;
    if (n) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + n;
      iov[first].iov_len -= n;
    }
  }
  return true;
}

}  // namespace

std::string ChunkedAnswer::Header(bool keepAlive) {
  http::response<http::empty_body> res(http::status::ok, 11);
  res.set(http::field::server, "orlinde");
  res.set(http::field::content_type, "application/json");
  res.keep_alive(keepAlive);
  res.chunked(true);
  std::ostringstream out;
  out << res.base();
  return std::move(out).str();
}

void ChunkedAnswer::Piece(std::string_view piece) {
  // An empty piece would be framed as a zero-size chunk, which ends the body.
  if (failed_ || piece.empty()) return;
  std::vector<iovec> iov;
  // Declared out here because iov points into it until SendAll returns.
  std::string header;
  if (!started_) {
    started_ = true;
    deadline_ = Clock::now() + timeout_;
    header = Header(keepAlive_);
    iov.push_back({header.data(), header.size()});
  }
  const auto chunk = http::make_chunk(asio::const_buffer(piece.data(), piece.size()));
  Gather(chunk, iov);
  if (!SendAll(fd_, iov, deadline_)) failed_ = true;
}

std::string ChunkedAnswer::Tail(std::string_view rest) {
  std::string out;
  if (!rest.empty()) {
    const auto chunk = http::make_chunk(asio::const_buffer(rest.data(), rest.size()));
    // 32 covers the framing: at most 16 hex digits and two CRLFs, then 5 bytes of last chunk.
    out.reserve(rest.size() + 32);
    for (auto it = asio::buffer_sequence_begin(chunk); it != asio::buffer_sequence_end(chunk);
         ++it) {
      const asio::const_buffer b(*it);
      out.append(static_cast<const char*>(b.data()), b.size());
    }
  }
  const auto last = http::make_chunk_last();
  for (auto it = asio::buffer_sequence_begin(last); it != asio::buffer_sequence_end(last); ++it) {
    const asio::const_buffer b(*it);
    out.append(static_cast<const char*>(b.data()), b.size());
  }
  return out;
}

}  // namespace orlinde::server
