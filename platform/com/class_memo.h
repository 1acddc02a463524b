// Per-class answers derived from the registry, for the activation path: kept by
// reg::ReadingMemo while the registry reads the same, found by the class ID (or a view of the
// ProgID's own characters), so that a look-up formats no key and allocates nothing.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/types.h"
#include "platform/registry/registry.h"

namespace com {

// One per thread (not thread-safe); bounded. The caller takes the reading and makes its
// look-ups under one reg::OneReading, so that what it keeps comes from that reading. A process
// creates a handful of classes: the memo's short list, searched in order, beats hashing.
template <class Key, class V>
using KeyedMemo = reg::ReadingMemo<V, Key>;

template <class V>
using ClassMemo = KeyedMemo<GUID, V>;

// CLSIDFromString on a view: a ProgID (up to its first NUL, as the C string would end), or a
// class ID in braces.
HRESULT ClassIdFromText(std::u16string_view text, CLSID* out);

}  // namespace com
