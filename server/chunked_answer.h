// A large answer on a Unix socket, sent while it is still being written: at its first piece
// the response header (chunked transfer coding, no length), then each piece as a chunk. The
// writes happen on the thread that writes the answer, which waits for a slow reader only
// until the deadline set at the first piece; after a failed write nothing more is sent, and
// the connection must be closed without the last chunk, so that no client takes what it got
// for a whole answer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orlinde::server {

class ChunkedAnswer {
 public:
  using Clock = std::chrono::steady_clock;

  // `fd`: the connection's socket, with no other operation on it until the answer ends.
  ChunkedAnswer(int fd, bool keepAlive, Clock::duration timeout)
      : fd_(fd), keepAlive_(keepAlive), timeout_(timeout) {}

  void Piece(std::string_view piece);
  // A piece has gone out (or was tried): the rest must follow as Tail, or the connection end.
  bool started() const { return started_; }
  bool failed() const { return failed_; }
  bool keepAlive() const { return keepAlive_; }
  // When the whole answer must have been written (set at the first piece).
  Clock::time_point deadline() const { return deadline_; }

  // What ends the body after the pieces: `rest` as the last chunk with data, then the last
  // chunk.
  static std::string Tail(std::string_view rest);
  // The response header that precedes the pieces.
  static std::string Header(bool keepAlive);

 private:
  int fd_;
  bool keepAlive_;
  Clock::duration timeout_;
  Clock::time_point deadline_{};
  bool started_ = false;
  bool failed_ = false;
};

}  // namespace orlinde::server
