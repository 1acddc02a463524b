// A connection to one database file: statements with bound parameters, rows written back by
// their row identity, and serializable transactions whose writers take turns per file.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/ado/provider.h"

namespace ado::sqlite {

// How long a statement waits for another connection's lock unless LimitWaits says otherwise.
inline constexpr int kBusyTimeoutMs = 5000;

// A session over the open database `db` (owned from here on) at `path`, the file with this
// device and inode.
std::unique_ptr<provider::Session> MakeSession(sqlite3* db, std::string path, dev_t dev, ino_t ino);

}  // namespace ado::sqlite
