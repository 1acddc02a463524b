// Per-class answers derived from the registry, for the activation path: kept while the
// registry reads the same, as reg::ReadingMemo keeps them, but found by the class ID (or the
// ProgID's own characters), so that a look-up formats no key and allocates nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com/types.h"
#include "platform/registry/registry.h"

namespace com {

// One per thread (not thread-safe); bounded. The caller takes the reading and makes its
// look-ups under one reg::OneReading, so that what it keeps comes from that reading.
template <class Key, class V>
class KeyedMemo {
 public:
  template <class Probe>
  const V* Find(const reg::Reading& reading, const Probe& key) {
    if (!reading) return nullptr;
    if (reading != reading_) {
      kept_.clear();
      reading_ = reading;
    }
    for (const auto& [k, v] : kept_) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  // The same by the reading's identity (reg::CurrentReadingId), which takes no reference: a
  // different reading finds nothing, and the next Keep starts afresh.
  template <class Probe>
  const V* Find(const void* readingId, const Probe& key) const {
    if (!readingId || readingId != reading_.get()) return nullptr;
    for (const auto& [k, v] : kept_) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  template <class Probe>
  void Keep(const reg::Reading& reading, const Probe& key, V value) {
    if (!reading) return;
    if (reading != reading_) {
      kept_.clear();
      reading_ = reading;
    }
    for (auto& [k, v] : kept_) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    if (kept_.size() >= kMaxEntries) kept_.clear();
    kept_.emplace_back(Key(key), std::move(value));
  }

 private:
  // A process creates a handful of classes; a short list searched in order beats hashing.
  static constexpr std::size_t kMaxEntries = 32;
  reg::Reading reading_;
  std::vector<std::pair<Key, V>> kept_;
};

template <class V>
using ClassMemo = KeyedMemo<GUID, V>;

// CLSIDFromString on a view: a ProgID (up to its first NUL, as the C string would end), or a
// class ID in braces.
HRESULT ClassIdFromText(std::u16string_view text, CLSID* out);

}  // namespace com
