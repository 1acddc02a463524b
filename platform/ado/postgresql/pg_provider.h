// The server backend: a PostgreSQL database through libpq, registered as "postgresql".
//
// Connection-string keys: Data Source ("host", "host,port", "host:port", "[v6]:port" or an
// absolute socket directory with an optional ",port"), Initial Catalog (the database, taken
// literally), User ID and Password (the login; the password goes to libpq only), Connect
// Timeout (seconds, default 15). Sessions speak UTF-8 and ISO dates whatever the server's
// defaults; the database must use the UTF8 encoding to hold every Unicode text.
//
// Statements are the component's: `TOP n` becomes LIMIT, `?` markers become $1..$n, result
// columns keep the statement's spelling, and a single-table Select without an order that is
// limited by TOP or gives updatable rows is ordered by the table's identity column, when it
// has one, so that "the first row" stays the same row while rows are updated.
#pragma once

#include <cstdint>

#include "platform/ado/provider.h"

namespace ado::postgresql {

provider::Provider& ServerProvider();

// How many times this process's sessions have sent the server work and waited for (or, for a
// reset read later, will read) its answer: each a round trip on the wire. The connection's
// own start-up is not counted. For tests and measurements.
std::uint64_t RoundTrips() noexcept;

}  // namespace ado::postgresql
