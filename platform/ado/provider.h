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
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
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

// The columns of a result. A session that keeps a statement's description hands the same
// list to each of its results: a copy shares it, and only Edit makes one of its own.
class ColumnList {
 public:
  ColumnList() = default;
  explicit ColumnList(std::vector<Column> columns)
      : p_(std::make_shared<std::vector<Column>>(std::move(columns))) {}

  std::size_t size() const noexcept { return p_ ? p_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  const Column& operator[](std::size_t i) const noexcept { return (*p_)[i]; }
  const Column& at(std::size_t i) const {
    if (i >= size()) throw std::out_of_range("column index");
    return (*p_)[i];
  }
  const Column* begin() const noexcept { return p_ ? p_->data() : nullptr; }
  const Column* end() const noexcept { return p_ ? p_->data() + p_->size() : nullptr; }

  // The list to change, this one's own: copied first while another holds it.
  std::vector<Column>& Edit() {
    if (!p_) {
      p_ = std::make_shared<std::vector<Column>>();
    } else if (p_.use_count() > 1) {
      p_ = std::make_shared<std::vector<Column>>(*p_);
    }
    return *p_;
  }

 private:
  std::shared_ptr<std::vector<Column>> p_;
};

// The rows of a result in one block, row after row, `width` cells each: a result's values
// are made where they stay, and a row costs no allocation of its own.
class Rows {
 public:
  template <class V>
  class Row {
   public:
    Row(V* cells, std::size_t n) noexcept : p_(cells), n_(n) {}
    std::size_t size() const noexcept { return n_; }
    bool empty() const noexcept { return n_ == 0; }
    V& operator[](std::size_t k) const noexcept { return p_[k]; }
    V& at(std::size_t k) const {
      if (k >= n_) throw std::out_of_range("cell index");
      return p_[k];
    }
    V* begin() const noexcept { return p_; }
    V* end() const noexcept { return p_ + n_; }
    V* data() const noexcept { return p_; }
    template <class U, class = std::enable_if_t<std::is_convertible_v<V (*)[], U (*)[]>>>
    operator std::span<U>() const noexcept {  // NOLINT a row is its cells
      return {p_, n_};
    }

   private:
    V* p_;
    std::size_t n_;
  };
  template <class V>
  class Iterator {
   public:
    Iterator(V* at, std::size_t width) noexcept : p_(at), w_(width) {}
    Row<V> operator*() const noexcept { return {p_, w_}; }
    Iterator& operator++() noexcept {
      p_ += w_;
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& o) const noexcept { return i_ == o.i_; }

   private:
    friend class Rows;
    V* p_;
    std::size_t w_;
    std::size_t i_ = 0;  // the row's number: rows of no cells are told apart by it
  };

  Rows() = default;
  explicit Rows(std::size_t width) noexcept : width_(width) {}
  // `count` rows made elsewhere, row after row in `cells`, taken over as they stand.
  Rows(std::vector<com::Variant> cells, std::size_t width, std::size_t count)
      : cells_(std::move(cells)), width_(width), count_(count) {
    if (cells_.size() != width * count) throw std::invalid_argument("cells of rows");
  }

  std::size_t width() const noexcept { return width_; }
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  void reserve(std::size_t rows) { cells_.reserve(rows * width_); }
  void clear() noexcept {
    cells_.clear();
    count_ = 0;
  }

  Row<com::Variant> operator[](std::size_t r) noexcept {
    return {cells_.data() + r * width_, width_};
  }
  Row<const com::Variant> operator[](std::size_t r) const noexcept {
    return {cells_.data() + r * width_, width_};
  }
  Row<com::Variant> at(std::size_t r) {
    if (r >= count_) throw std::out_of_range("row index");
    return (*this)[r];
  }
  Row<const com::Variant> at(std::size_t r) const {
    if (r >= count_) throw std::out_of_range("row index");
    return (*this)[r];
  }
  Row<com::Variant> back() noexcept { return (*this)[count_ - 1]; }

  Iterator<com::Variant> begin() noexcept { return {cells_.data(), width_}; }
  Iterator<com::Variant> end() noexcept { return Ending<com::Variant>(cells_.data()); }
  Iterator<const com::Variant> begin() const noexcept { return {cells_.data(), width_}; }
  Iterator<const com::Variant> end() const noexcept {
    return Ending<const com::Variant>(cells_.data());
  }

  // A new last row of Empty cells, for the caller to fill where they are.
  Row<com::Variant> AddRow() {
    cells_.resize(cells_.size() + width_);
    ++count_;
    return back();
  }
  // A new last row whose cells are taken from `row`, Null where it is shorter, its surplus
  // cells left out.
  void AddRow(std::span<com::Variant> row) {
    for (std::size_t k = 0; k < width_; ++k) {
      if (k < row.size()) {
        cells_.push_back(std::move(row[k]));
      } else {
        cells_.push_back(com::Variant::Null());
      }
    }
    ++count_;
  }

 private:
  template <class V>
  Iterator<V> Ending(V* first) const noexcept {
    Iterator<V> it(first + count_ * width_, width_);
    it.i_ = count_;
    return it;
  }

  std::vector<com::Variant> cells_;
  std::size_t width_ = 0;
  std::size_t count_ = 0;
};

struct RowSet {
  ColumnList columns;
  Rows rows;  // VT_I4/VT_I8, VT_R8, VT_BSTR, byte array, VT_NULL; as many cells as columns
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
