// The provider interface behind the ADO objects: a backend opens sessions; a session runs one
// statement at a time with bound parameters and hands back materialized rows or a row count,
// runs a serializable transaction, and can write single rows back by a row identity it keeps
// to itself. Nothing of a particular database shows above this header.
//
// Failures are thrown as com::Error: E_FAIL with the backend's message as description and the
// provider's name as source, or a more specific HRESULT where one exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ado/ado.h"
#include "platform/ado/connection_string.h"
#include "platform/com/variant.h"

namespace ado::provider {

struct Column {
  std::u16string name;  // as spelled in the statement (its alias, if it has one)
  DataTypeEnum type = adVarWChar;
  LONG definedSize = 0;
};

// A bound parameter: its declared ADO type decides how the value is sent.
struct Param {
  DataTypeEnum type = adVariant;
  com::Variant value;
};

// A long value (a picture) that the provider reads only when it is asked for: a caller that
// looks at other columns of the row does not pay for it. It reads what the statement would
// have read: before the session runs anything else, it reads what is still held.
class LongValue {
 public:
  virtual ~LongValue() = default;
  // The value; once. Throws when it could not be read.
  virtual com::Variant Take() = 0;
  // Its length in bytes, known without reading it.
  virtual LONG Size() const = 0;
};

struct DeferredValue {
  std::size_t row = 0;
  std::size_t column = 0;
  std::shared_ptr<LongValue> value;
};

struct RowSet {
  std::vector<Column> columns;
  std::vector<std::vector<com::Variant>> rows;  // VT_I4/VT_I8, VT_R8, VT_BSTR, byte array, VT_NULL
  // Cells of `rows` left Empty whose value is read when asked for, in row order.
  std::vector<DeferredValue> deferred;
};

struct ExecResult {
  bool returnsRows = false;        // the statement has a result set (possibly empty)
  RowSet rowset;                   // when returnsRows
  std::int64_t rowsAffected = -1;  // rows changed by an INSERT/UPDATE/DELETE, else -1
};

// What a session needs to write rows of an updatable result back: the table, the row
// identities (hidden from the row set) and which columns are the table's own. Opaque above
// the provider; valid only with the session that made it, until that session is reset.
class UpdateTarget {
 public:
  virtual ~UpdateTarget() = default;
  virtual bool IsUpdatable(std::size_t column) const = 0;
};

struct UpdatableResult {
  RowSet rowset;
  std::shared_ptr<const UpdateTarget> target;
};

// (column index in the row set, new value)
using ColumnChange = std::pair<std::size_t, com::Variant>;

// One backend connection. Calls may come from any thread; a session serializes them.
class Session {
 public:
  virtual ~Session() = default;
  virtual ExecResult Execute(std::u16string_view sql, std::span<const Param> params) = 0;
  // A single-table Select; throws when the statement cannot give updatable rows.
  virtual UpdatableResult SelectForUpdate(std::u16string_view sql,
                                          std::span<const Param> params) = 0;
  // Writes the changed columns of row `row` of that result: exactly that one row changes, or
  // the call throws (the row is gone, the target is stale, a value does not fit, ...).
  virtual void WriteRow(const UpdateTarget& target, std::size_t row,
                        std::span<const ColumnChange> changes) = 0;

  virtual void Begin() = 0;  // serializable
  // The same, for a transaction expected to write: a backend that locks whole databases takes
  // its write lock now, so that writers wait for their turn rather than fail each other.
  virtual void BeginForWrites() { Begin(); }
  // The same, for the first run of a call that is run again should it lose to contention: a
  // backend whose writers take turns may let it write beside other such first runs.
  virtual void BeginForWritesBeside() { BeginForWrites(); }
  // The transaction of a call run again after a loss to contention (`forWrites`: expected to
  // write): a backend that lets writers run side by side runs it with no writer beside it, so
  // that it cannot lose again, also when it only reads.
  virtual void BeginAgain(bool forWrites) { forWrites ? BeginForWrites() : Begin(); }
  // Whether the open (or last) transaction wrote anything, or may have.
  virtual bool Wrote() const noexcept { return true; }
  // Whether the open (or last) transaction failed for contention with another one (a
  // serialization failure, a deadlock, a write lock it could not take after reading), so that
  // running it again from the start can succeed.
  virtual bool Conflicted() const noexcept { return false; }
  // How long the transaction begun next may wait for the locks of others (until Reset).
  virtual void LimitWaits(std::chrono::milliseconds limit) { (void)limit; }
  // From another thread: ends the statement under way (waiting for a lock or not) with an
  // error, so that the session can be rolled back now. Safe while the session is in use.
  virtual void Interrupt() noexcept {}
  virtual void Commit() = 0;
  // Commit as the session's last work before it goes back to its pool: a backend may send
  // the start of its reset along with the commit, in the same round trip. Fails as Commit.
  virtual void CommitLast() { Commit(); }
  virtual void Rollback() noexcept = 0;
  virtual bool InTransaction() const = 0;
  // Two-phase commit: Prepare ends the first phase of the open transaction, after which it
  // can no longer fail for reasons of its data and only Commit or Rollback ends it. The
  // defaults suit a backend whose commit cannot fail once its statements ran.
  virtual bool CanPrepare() const { return true; }
  virtual void Prepare() {}

  // Back to the state of a fresh session (open transaction rolled back, caches dropped) before
  // the pool hands it out again. False: the session cannot be made clean and must be closed.
  virtual bool Reset() noexcept = 0;
  // Whether a pooled session still serves its connection string as a fresh one would.
  virtual bool StillValid() noexcept = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::u16string_view Name() const = 0;         // the registry's name, e.g. "sqlite"
  virtual std::u16string_view ErrorSource() const = 0;  // source of its errors
  // A new session for the connection string; throws with a clear reason, never echoing the
  // connection string or a password.
  virtual std::unique_ptr<Session> Connect(const ConnectionString& cs) = 0;
};

// The built-in backend registered under `name` (any case), or null. The backends are listed
// in one table, platform/ado/providers/providers.cpp.
Provider* FindBuiltInProvider(std::u16string_view name);

}  // namespace ado::provider
