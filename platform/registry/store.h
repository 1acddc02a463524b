// The registry file on disk: a cached, immutable snapshot for readers, and locked
// read-modify-write for writers. Internal to the registry.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/registry/reg_file.h"

namespace reg::detail {

using Snapshot = std::shared_ptr<const Tree>;

// The current tree: re-parsed only when the file's identity, size or modification time
// changed. A refused or malformed file gives its error status and no snapshot.
LSTATUS Load(Snapshot* out);

// Applies change to the file's current contents under the writers' lock and, when it reports
// a change and success, replaces the file atomically. change returns a status; *changed
// starts false.
using Change = std::function<LSTATUS(Tree& tree, bool* changed)>;
LSTATUS Update(const Change& change);

// The shared reading of OneReading (registry.h), counted per thread.
void BeginOneReading();
void EndOneReading();
// Load's tree, only its address: the shared reading's without a reference to it. Null when
// the load fails.
const void* LoadAddress();

std::string CurrentPath();
std::string LastError();

// The installed file (DefaultPath) keeps its lock in the system's lock directory, any other
// file beside it as <file>.lock. Decided by the file alone, so every writer of a file agrees.
std::string DefaultPath();
std::string LockPathFor(const std::string& path);

}  // namespace reg::detail
