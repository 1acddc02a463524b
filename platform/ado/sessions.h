// Where a Connection gets its session: the backend chosen through the registry, the session
// pool per connection string, and the enlistment in the current transaction.
//
// Provider selection: HKEY_LOCAL_MACHINE\Software\Orlinde\Providers holds one string value
// per provider name of the connection strings (e.g. "SQLOLEDB.1" = "sqlite"), naming the
// built-in backend that serves it. The key of a database's settings,
// HKEY_LOCAL_MACHINE\SoftWare\Tobrenvik\Vantrel\<Initial Catalog>, may choose for that
// database alone: "Backend" names its backend (the mapping stays the default), and "Initial
// Catalog" the name the backend knows it by, as the key is found whatever the letter case of
// the caller's name and a file or PostgreSQL database is not. A connection string without a
// Data Source whose catalog has no such key fails saying so.
//
// Pooling: a released session is reset (open transaction rolled back, caches dropped) and kept
// for the same connection string, at most kMaxIdleSessions of them; a session the backend
// cannot make clean is closed instead. A thread is given the idle session it released last,
// when there is one (else the one released last), so that it keeps its prepared statements.
//
// Transactions: inside a transactional context the first Open of a connection string takes a
// session, begins a serializable transaction on it and enlists it; later Opens of the same
// string in that transaction get the same session, also after the first Connection closed.
// The transaction's outcome commits or rolls it back and then returns it to the pool; a
// transaction that ends without an outcome rolls it back. The registry (the database's key,
// the provider mapping) is read at the first Open of a connection string in a transaction;
// the later ones use what it found, so a change of the registry shows from the next
// transaction on.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/ado/connection_string.h"
#include "platform/ado/provider.h"
#include "platform/complus/complus.h"

namespace ado::provider {

// Above what 16 calls in flight hold at once (a call can hold two): a session closed for
// want of room is soon connected again, and a PostgreSQL connect costs its password handshake.
inline constexpr std::size_t kMaxIdleSessions = 32;

struct OpenedSession {
  std::shared_ptr<Session> session;  // releasing the last reference returns it to its pool
  Provider* provider = nullptr;
};

// Throws com::Error: adErrProviderNotFound for an unknown or unmapped provider, the backend's
// error when it cannot connect.
OpenedSession OpenSession(const ConnectionString& cs);
// The same, in the given transaction (null: none) instead of the current context's. A session
// of a transaction refuses every statement once the transaction has its outcome.
OpenedSession OpenSession(const ConnectionString& cs,
                          const std::shared_ptr<complus::Transaction>& tx);

// The key under which OpenSession keeps what a connection string resolved to; a caller that
// opens one string again and again makes it once and opens with OpenKeyedSession, which
// shares it (it must never change) instead of copying it.
std::string OpenKey(const ConnectionString& cs);
OpenedSession OpenKeyedSession(const ConnectionString& cs,
                               const std::shared_ptr<const std::string>& openKey);

// The backend the database's key or else the registry's mapping gives the connection string.
Provider& ResolveProvider(const ConnectionString& cs);

// Closes every idle pooled session (for tools and tests that remove database files).
void DrainPools();

}  // namespace ado::provider
