// Prepared statements: their owner, the session's cache of them, and their use in one call.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ado/provider.h"

namespace ado::sqlite {

inline constexpr std::size_t kStatementCacheSize = 32;

struct StmtDeleter {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Where a deferred long value is read from: the database, table and column names of each
// column of a result (UTF-8, as sqlite3_blob_open takes them).
struct BlobSource {
  std::string database;
  std::string table;
  std::vector<std::string> columns;
};

// A kept single-table Select that returned long byte values, run instead as one that leaves
// them to be read when asked for: it selects the row identity first, each column as the
// table's own column, a byte column only when its value is short, and the length of each
// long one after the columns (typeof and length read no overflow pages).
struct LazyPlan {
  StmtPtr st;
  int reprepared = 0;  // st's re-preparations when made: another count means a schema change
  provider::ColumnList columns;  // those of the statement as written
  std::vector<bool> typed;       // the column has a declared type
  std::vector<int> lengthAt;     // a byte column's length column in st, else -1
  std::shared_ptr<const BlobSource> source;
  std::vector<std::u16string> origins;  // the table's names of the columns
};

// Prepared statements by their text, least recently used dropped first. Looked up by the
// caller's text as it is; only a statement new to the cache copies it. A text is kept only
// from the second time it is prepared: a statement with literal values in it (an article
// number, say) is new at every call, and keeping it would push out the statements that come
// back.
class StatementCache {
 public:
  // A text with its hash, worked out once for the look-up, the memory of texts and the keeping.
  struct Key {
    std::u16string_view text;
    std::size_t hash;
  };
  static Key KeyOf(std::u16string_view sql) { return {sql, std::hash<std::u16string_view>{}(sql)}; }
  // Whether a text that is not in the cache has been prepared before, recently (a text's hash
  // among the last kRemembered; a collision only keeps a statement that need not be kept).
  // Notes it for the next time.
  bool SeenBefore(std::u16string_view sql) { return SeenBefore(KeyOf(sql)); }
  bool SeenBefore(const Key& key) {
    for (std::size_t k : seen_) {
      if (k == key.hash) return true;
    }
    seen_[next_] = key.hash;
    next_ = (next_ + 1) % seen_.size();
    return false;
  }
  struct Entry {
    std::u16string text;
    std::size_t hash = 0;
    StmtPtr st;
    std::unique_ptr<LazyPlan> plan;  // made once the statement returned long byte values
    bool noPlan = false;             // ... and could not be made for it
    // Its result's columns as described after a step (from `first` on), while the statement
    // has been re-prepared `reprepared` times: another count means another schema. A column
    // without a declared type shows the type of its last result's first value.
    struct Described {
      int reprepared = -1;
      int first = 0;
      provider::ColumnList columns;
      std::vector<bool> typed;
    } described;
  };
  // On a miss, `missed` (when given) is set to the text's key.
  Entry* Find(std::u16string_view sql, Key* missed = nullptr) {
    // A command run once per item asks for the same text over and over: comparing it with the
    // last one used costs less than hashing it.
    if (!lru_.empty()) {
      const std::u16string& last = lru_.front().text;
      if (last.size() == sql.size() &&
          std::memcmp(last.data(), sql.data(), sql.size() * sizeof(char16_t)) == 0) {
        return &lru_.front();
      }
    }
    const Key key = KeyOf(sql);
    auto it = index_.find(key);
    if (it == index_.end()) {
      if (missed) *missed = key;
      return nullptr;
    }
    lru_.splice(lru_.begin(), lru_, it->second);
    return &*it->second;
  }
  Entry* Put(std::u16string_view sql, StmtPtr st) { return Put(KeyOf(sql), std::move(st)); }
  // The index's keys view the texts of the entries, which stay where they are in the list.
  Entry* Put(const Key& key, StmtPtr st) {
    lru_.push_front(Entry{std::u16string(key.text), key.hash, std::move(st), nullptr, false, {}});
    index_[Key{lru_.front().text, key.hash}] = lru_.begin();
    if (lru_.size() > kStatementCacheSize) {
      index_.erase(Key{lru_.back().text, lru_.back().hash});
      lru_.pop_back();
    }
    return &lru_.front();
  }
  void Clear() {
    index_.clear();
    lru_.clear();
  }

 private:
  static constexpr std::size_t kRemembered = 64;
  std::array<std::size_t, kRemembered> seen_{};
  std::size_t next_ = 0;
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return k.hash; }
  };
  struct KeyEqual {
    bool operator()(const Key& a, const Key& b) const {
      return a.hash == b.hash && a.text.size() == b.text.size() &&
             std::memcmp(a.text.data(), b.text.data(), a.text.size() * sizeof(char16_t)) == 0;
    }
  };
  std::list<Entry> lru_;
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash, KeyEqual> index_;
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
