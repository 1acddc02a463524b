/*
 * Each caller draws a ticket number and waits until that ticket is at the front and nobody holds
 * the queue.
 */
#include "platform/ado/sqlite/sqlite_writer_queue.h"

#include <algorithm>
#include <map>
#include <utility>

namespace ado::sqlite {

std::shared_ptr<WriterQueue> WriterQueue::For(dev_t dev, ino_t ino) {
  static std::mutex mu;
  static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<WriterQueue>> queues;
  std::lock_guard lock(mu);
  std::weak_ptr<WriterQueue>& slot = queues[{dev, ino}];
  std::shared_ptr<WriterQueue> q = slot.lock();
  if (!q) {
    q = std::make_shared<WriterQueue>();
    slot = q;
  }
  return q;
}

bool WriterQueue::Acquire(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const std::uint64_t me = next_++;
  waiting_.push_back(me);
  const bool got = cv_.wait_for(lock, timeout, [&] { return !held_ && waiting_.front() == me; });
  if (got) {
    held_ = true;
    waiting_.pop_front();
  } else {
    // A ticket left behind after a time-out would block everyone queued after it. Removing it may
    // bring another to the front, so the waiters are woken to test again.
    std::erase(waiting_, me);
    cv_.notify_all();
  }
  return got;
}

void WriterQueue::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

}  // namespace ado::sqlite
