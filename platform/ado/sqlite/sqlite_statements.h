// Prepared statements: their owner, the session's cache of them, and their use in one call.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace ado::sqlite {

inline constexpr std::size_t kStatementCacheSize = 32;

struct StmtDeleter {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Prepared statements by their text, least recently used dropped first. Looked up by the
// caller's text as it is; only a statement new to the cache copies it. A text is kept only
// from the second time it is prepared: a statement with literal values in it (an article
// number, say) is new at every call, and keeping it would push out the statements that come
// back.
class StatementCache {
 public:
  // Whether a text that is not in the cache has been prepared before, recently (a text's hash
  // among the last kRemembered; a collision only keeps a statement that need not be kept).
  // Notes it for the next time.
  bool SeenBefore(std::u16string_view sql) {
    const std::size_t h = std::hash<std::u16string_view>{}(sql);
    for (std::size_t k : seen_) {
      if (k == h) return true;
    }
    seen_[next_] = h;
    next_ = (next_ + 1) % seen_.size();
    return false;
  }
  sqlite3_stmt* Find(std::u16string_view sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second.get();
  }
  sqlite3_stmt* Put(std::u16string_view sql, StmtPtr st) {
    lru_.emplace_front(std::u16string(sql), std::move(st));
    index_[lru_.front().first] = lru_.begin();
    if (lru_.size() > kStatementCacheSize) {
      index_.erase(lru_.back().first);
      lru_.pop_back();
    }
    return lru_.front().second.get();
  }
  void Clear() {
    index_.clear();
    lru_.clear();
  }

 private:
  static constexpr std::size_t kRemembered = 64;
  std::array<std::size_t, kRemembered> seen_{};
  std::size_t next_ = 0;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::u16string_view s) const {
      return std::hash<std::u16string_view>{}(s);
    }
  };
  std::list<std::pair<std::u16string, StmtPtr>> lru_;
  std::unordered_map<std::u16string, std::list<std::pair<std::u16string, StmtPtr>>::iterator,
                     TextHash, std::equal_to<>>
      index_;
};

// Resets a statement when it leaves scope, so that it holds no lock between calls; one that
// is not kept in the cache is finalized then.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* st) : st_(st) {}
  explicit StatementUse(StmtPtr owned) : st_(owned.get()), owned_(std::move(owned)) {}
  ~StatementUse() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3_stmt* st_;
  StmtPtr owned_;  // finalized after the reset above
};

}  // namespace ado::sqlite
