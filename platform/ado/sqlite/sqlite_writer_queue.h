// This process's writers on one database file, in arrival order.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace ado::sqlite {

// SQLite hands its write lock to whichever waiter polls first, so under load a thread can lose
// every round until its busy time-out runs out. Transactions of this process on one database
// file therefore queue here first, in arrival order; only other processes meet SQLite's own
// busy handling.
class WriterQueue {
 public:
  // The one queue of the file with this device and inode, while anyone holds it.
  static std::shared_ptr<WriterQueue> For(dev_t dev, ino_t ino);

  // False when the turn did not come within the time-out.
  bool Acquire(std::chrono::milliseconds timeout);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::uint64_t> waiting_;
  std::uint64_t next_ = 0;
  bool held_ = false;
};

}  // namespace ado::sqlite
