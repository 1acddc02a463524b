/*
 * Implements the ADO Recordset over rows held in memory, with the Fields and Field objects that
 * reach into it. Open settles on a statement and a connection, runs the statement on the
 * connection's session, and Adopt installs the columns, rows and deferred cells; without a
 * statement, fields added by AppendField become an empty in-memory recordset. From then on pos_
 * selects the row, writes change that row and mark dirty_, and FlushLocked sends marked cells to
 * the session on a move or an Update. Field objects hold no values: they pass a generation and a
 * column index back, and all shared state is guarded by mu_.
 */
#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/ado/objects.h"
#include "platform/ado/sessions.h"
#include "platform/base/utf.h"

namespace ado::impl {
namespace {

constexpr std::u16string_view kRecordset = u"Recordset";
constexpr std::u16string_view kField = u"Field";
constexpr std::u16string_view kFields = u"Fields";
constexpr std::int32_t adErrDataConversion = 3421;

[[noreturn]] void ThrowConversion() {
  throw com::Error(adErrDataConversion, u"ADODB.Field",
                   u"Application uses a value of the wrong type for the current operation.");
}

[[noreturn]] void ThrowFeature(std::u16string_view what) {
  throw com::Error(adErrFeatureNotAvailable, u"ADODB.Recordset", std::u16string(what));
}

// The types a fabricated field may have. AppendField refuses the others, so HoldsAsIs and Coerce
// have to deal with just these for fabricated columns.
bool KnownType(DataTypeEnum t) {
  switch (t) {
    case adSmallInt:
    case adInteger:
    case adDouble:
    case adDate:
    case adBoolean:
    case adVariant:
    case adBigInt:
      return true;
    default:
      return IsTextType(t) || IsBinaryType(t);
  }
}

// Converts through a fresh variant, so `v` is untouched when the conversion fails and the caller
// gets the data conversion error.
com::Variant ChangeType(const com::Variant& v, com::VARTYPE vt) {
  com::Variant r;
  com::HRESULT h = com::VariantChangeType(r.out(), &v.raw(), 0, vt);
  if (com::FAILED(h)) ThrowConversion();
  return r;
}

// True when a field of type `t` holds `v` as it is (Null and Empty aside).
bool HoldsAsIs(DataTypeEnum t, com::VARTYPE vt, bool byteArray) {
  // This has to agree with Coerce: a pair accepted here is one that Coerce would return unchanged,
  // since AppendRowsLocked skips Coerce on the strength of it. The answer depends on the variant
  // type, not on the value.
  if (IsTextType(t)) return vt == com::VT_BSTR;
  if (IsBinaryType(t)) return byteArray || vt == com::VT_BSTR;
  switch (t) {
    case adInteger:
      return vt == com::VT_I4;
    case adSmallInt:
      return vt == com::VT_I2;
    case adBigInt:
      // A 64-bit column may carry VT_I4 cells, because providers may deliver a value that fits 32
      // bits in the smaller type.
      return vt == com::VT_I8 || vt == com::VT_I4;
    case adDouble:
      return vt == com::VT_R8;
    case adBoolean:
      return vt == com::VT_BOOL;
    default:
      // Dates and variants are kept in whatever type they come.
      return true;
  }
}

// A value as a field of type `t` holds it: Null stays Null, the rest converts.
com::Variant Coerce(DataTypeEnum t, const com::Variant& v) {
  // Empty becomes Null here, so a field that was assigned Empty reads back as Null. For other
  // values the field type decides: the number 7 put into a text field is stored as the text "7",
  // while a number put into a binary field is a conversion error.
  if (v.IsEmpty() || v.IsNull()) return com::Variant::Null();
  const com::VARTYPE vt = v.vt();
  if (IsTextType(t)) return vt == com::VT_BSTR ? v : ChangeType(v, com::VT_BSTR);
  if (IsBinaryType(t)) {
    if (v.IsByteArray() || vt == com::VT_BSTR) return v;
    ThrowConversion();
  }
  switch (t) {
    case adInteger:
      return vt == com::VT_I4 ? v : ChangeType(v, com::VT_I4);
    case adSmallInt:
      return vt == com::VT_I2 ? v : ChangeType(v, com::VT_I2);
    case adBigInt:
      return vt == com::VT_I8 || vt == com::VT_I4 ? v : ChangeType(v, com::VT_I4);
    case adDouble:
      return vt == com::VT_R8 ? v : ChangeType(v, com::VT_R8);
    case adBoolean:
      return vt == com::VT_BOOL ? v : ChangeType(v, com::VT_BOOL);
    default:
      return v;
  }
}

// The same, keeping the value itself where it fits (no copy of a text).
com::Variant Coerce(DataTypeEnum t, com::Variant&& v) {
  // The checks run before the move, so a value that does not fit is still whole when the const
  // overload converts it.
  if (!v.IsEmpty() && !v.IsNull() && HoldsAsIs(t, v.vt(), v.IsByteArray())) return std::move(v);
  return Coerce(t, std::as_const(v));
}

// AppendChunk: the first chunk replaces the value, later ones append to it.
com::Variant FirstChunk(com::Variant chunk) {
  // Null, bytes and text are taken as they are; anything else becomes its text, so a chunk holding
  // the number 12 starts the value "12". Empty is refused.
  if (chunk.IsEmpty()) ThrowAdo(adErrInvalidArgument, kField);
  if (chunk.IsNull() || chunk.IsByteArray() || chunk.vt() == com::VT_BSTR) return chunk;
  return com::Variant::Text(chunk.ToText());
}

// Joins a later chunk to the value so far. A Null value starts afresh with the chunk, and a Null
// chunk changes nothing. Bytes join bytes and text joins anything but bytes, so "ab" followed by
// the number 12 gives "ab12"; bytes mixed with text are an error.
com::Variant Concatenate(const com::Variant& value, const com::Variant& chunk) {
  if (value.IsNull()) return FirstChunk(chunk);
  if (chunk.IsNull()) return value;
  if (value.IsByteArray() && chunk.IsByteArray()) {
    std::span<const std::uint8_t> a = value.ByteView();
    std::span<const std::uint8_t> b = chunk.ByteView();
    std::vector<std::uint8_t> joined;
    // The full size is reserved at once, so the two inserts do not reallocate. Each further chunk
    // still copies everything gathered before it.
    joined.reserve(a.size() + b.size());
    joined.insert(joined.end(), a.begin(), a.end());
    joined.insert(joined.end(), b.begin(), b.end());
    return com::Variant::Bytes(joined);
  }
  if (value.vt() == com::VT_BSTR && !chunk.IsByteArray()) {
    return com::Variant::Text(value.ToText() + chunk.ToText());
  }
  ThrowAdo(adErrInvalidArgument, kField);
}

// The size of the value itself for bytes and text, the column's defined size for fixed-size types,
// and 0 for Null. SysStringLen counts UTF-16 units, so "abc" gives 3, not 6.
LONG SizeOf(const com::Variant& v, LONG definedSize) {
  if (v.IsNull() || v.IsEmpty()) return 0;
  if (v.IsByteArray()) return static_cast<LONG>(v.ByteView().size());
  if (v.vt() == com::VT_BSTR) return static_cast<LONG>(com::SysStringLen(v.raw().bstrVal));
  return definedSize;
}

com::ComPtr<ConnectionImpl> AsConnection(com::IUnknown* unk) {
  // No object gives a null pointer rather than an error, which lets callers treat it as "no
  // connection".
  if (!unk) return nullptr;
  com::ComPtr<_Connection> c;
  if (com::FAILED(unk->QueryInterface(_Connection::iid, c.out()))) {
    ThrowAdo(adErrInvalidArgument, kRecordset);
  }
  // The interface alone is not enough, since the recordset needs Bind, HoldsSession and SessionOf
  // of the concrete class. An object that implements _Connection in some other way is refused.
  auto* impl = dynamic_cast<ConnectionImpl*>(c.get());
  if (!impl) ThrowAdo(adErrInvalidArgument, kRecordset);
  return com::ComPtr<ConnectionImpl>(impl);
}

// The pointer is borrowed: no reference is added, so it is good only while the variant holds the
// object. A variant that holds no object gives null.
com::IUnknown* ObjectOf(const VARIANT& v) {
  if (v.vt == com::VT_DISPATCH) return reinterpret_cast<com::IUnknown*>(v.pdispVal);
  if (v.vt == com::VT_UNKNOWN) return v.punkVal;
  return nullptr;
}

com::IUnknown* ObjectOf(const com::Variant& v) {
  return ObjectOf(v.raw());
}

}  // namespace

// ---- Recordset: state ----------------------------------------------------------------------

RecordsetImpl::RecordsetImpl() = default;
RecordsetImpl::~RecordsetImpl() = default;

// Tells whether the recordset is open, and closes it on the spot when it finds a server-side
// cursor whose session is gone. Callers hold mu_ and must expect rows and columns to vanish during
// this call. A client-side snapshot does not depend on the session and stays open.
bool RecordsetImpl::LiveLocked() {
  if (!open_) return false;
  if (location_ == adUseServer && connection_ && !connection_->HoldsSession(generation_)) {
    CloseLocked();  // its connection closed: a server-side cursor goes with it
    return false;
  }
  return true;
}

void RecordsetImpl::RequireOpen() {
  if (!LiveLocked()) ThrowAdo(adErrObjectClosed, kRecordset);
}

void RecordsetImpl::RequireCurrent() {
  RequireOpen();
  // pos_ runs from -1 (before the first row) to rows_.size() (after the last), and only the values
  // between them name a row. With 3 rows, 0 to 2 pass, while -1 and 3 throw.
  if (pos_ < 0 || pos_ >= static_cast<std::ptrdiff_t>(rows_.size())) {
    ThrowAdo(adErrNoCurrentRecord, kRecordset);
  }
}

// Drops the rows and every pending change without writing anything. connection_ is kept, so a
// later Open without a connection argument can use it again.
void RecordsetImpl::CloseLocked() {
  open_ = false;
  rows_.clear();
  deferred_.clear();
  target_.reset();
  dirty_.clear();
  chunkField_.reset();
  adding_ = false;
  pos_ = 0;
  // Columns built by AppendField outlive the close, so the same fabricated recordset can be opened
  // again. Columns of a statement go, and the new generation makes Field objects still held from
  // them fail.
  if (!appended_) {
    columns_ = {};
    ++fieldsGeneration_;
  }
}

// Installs a statement's columns. Clearing appended_ means that the next AppendField, after a
// close, starts a new list instead of adding to these.
void RecordsetImpl::SetColumns(provider::ColumnList columns) {
  columns_ = std::move(columns);
  appended_ = false;
  ++fieldsGeneration_;
}

// Relies on columns_ and kind_ being set already, because they decide the size of dirty_. The
// first row becomes current; with no rows, position 0 is already the end.
void RecordsetImpl::SetRows(provider::Rows rows) {
  rows_ = std::move(rows);
  deferred_.clear();
  pos_ = 0;
  // A snapshot's values never change, so nothing of it is ever marked.
  if (kind_ == Kind::kSnapshot) {
    dirty_.clear();
  } else {
    // One mark per column, for the current row only: moving on writes and clears the marks before
    // another row can be changed.
    dirty_.assign(columns_.size(), false);
  }
  chunkField_.reset();
  adding_ = false;
  open_ = true;
}

HRESULT RecordsetImpl::get_CursorLocation(CursorLocationEnum* out) {
  if (!out) return com::E_POINTER;
  std::lock_guard lock(mu_);
  *out = location_;
  return com::S_OK;
}

HRESULT RecordsetImpl::put_CursorLocation(CursorLocationEnum v) {
  return com::Guard([&] {
    std::lock_guard lock(mu_);
    // The location decides how a statement is run and whether the recordset lives on without its
    // session, so it is fixed while open.
    if (LiveLocked()) ThrowAdo(adErrObjectOpen, kRecordset);
    if (v != adUseServer && v != adUseClient) ThrowAdo(adErrInvalidArgument, kRecordset);
    location_ = v;
    return com::S_OK;
  });
}

HRESULT RecordsetImpl::get_State(LONG* out) {
  if (!out) return com::E_POINTER;
  std::lock_guard lock(mu_);
  *out = LiveLocked() ? adStateOpen : adStateClosed;
  return com::S_OK;
}

HRESULT RecordsetImpl::get_BOF(VARIANT_BOOL* out) {
  if (!out) return com::E_POINTER;
  return com::Guard([&] {
    std::lock_guard lock(mu_);
    // An empty recordset is at both ends at once: pos_ is 0 and there are no rows, so BOF and EOF
    // are both true.
    RequireOpen();
    *out = (rows_.empty() || pos_ < 0) ? com::VARIANT_TRUE : com::VARIANT_FALSE;
    return com::S_OK;
  });
}

HRESULT RecordsetImpl::get_EOF(VARIANT_BOOL* out) {
  if (!out) return com::E_POINTER;
  return com::Guard([&] {
    std::lock_guard lock(mu_);
    RequireOpen();
    *out =
        pos_ >= static_cast<std::ptrdiff_t>(rows_.size()) ? com::VARIANT_TRUE : com::VARIANT_FALSE;
    return com::S_OK;
  });
}

HRESULT RecordsetImpl::get_RecordCount(LONG* out) {
  if (!out) return com::E_POINTER;
  return com::Guard([&] {
    std::lock_guard lock(mu_);
    RequireOpen();
    // Only a static cursor knows its count; forward-only and dynamic ones cannot tell.
    const bool counts =
        location_ == adUseClient || cursor_ == adOpenStatic || cursor_ == adOpenKeyset;
    *out = counts ? static_cast<LONG>(rows_.size()) : -1;
    return com::S_OK;
  });
}

// ---- Recordset: opening --------------------------------------------------------------------

HRESULT RecordsetImpl::Open(VARIANT sourceArg, VARIANT connectionArg, CursorTypeEnum cursor,
                            LockTypeEnum lock, LONG) {
  return com::Guard([&] {
    // A statement is read where the caller holds it; only a by-reference one is copied.
    com::Variant source;
    if (sourceArg.vt & com::VT_BYREF) source = Deref(sourceArg);
    const VARIANT& src = (sourceArg.vt & com::VT_BYREF) ? source.raw() : sourceArg;
    com::Variant connection = Deref(connectionArg);
    std::lock_guard guard(mu_);
    if (LiveLocked()) ThrowAdo(adErrObjectOpen, kRecordset);

    // The source: a statement, a Command, or nothing (a fabricated recordset).
    std::optional<std::u16string_view> text;
    // `text` and the parameters look into this snapshot, so it has to live until the statement has
    // run.
    CommandImpl::State command;
    com::ComPtr<ConnectionImpl> cn;
    // Text is a statement and an object must be a Command. Empty, Null, a null object and
    // VT_ERROR, which is how an omitted optional argument arrives, leave `text` unset and lead to
    // the fabricated case below.
    if (src.vt == com::VT_BSTR) {
      text = com::BstrView(src.bstrVal);
    } else if (com::IUnknown* unk = ObjectOf(src)) {
      com::ComPtr<_Command> cmd;
      if (com::FAILED(unk->QueryInterface(_Command::iid, cmd.out()))) {
        ThrowAdo(adErrInvalidArgument, kRecordset);
      }
      auto* impl = dynamic_cast<CommandImpl*>(cmd.get());
      if (!impl) ThrowAdo(adErrInvalidArgument, kRecordset);
      command = impl->Snapshot();
      text = command.text;
      cn = std::move(command.connection);
    } else if (src.vt != com::VT_EMPTY && src.vt != com::VT_NULL && src.vt != com::VT_ERROR &&
               src.vt != com::VT_DISPATCH && src.vt != com::VT_UNKNOWN) {
      ThrowAdo(adErrInvalidArgument, kRecordset);
    }

    // The Command's own connection comes first, then the connection argument, then the one this
    // recordset already has. The result may still be null, which OpenStatementLocked reports.
    if (!cn) {
      if (connection.vt() == com::VT_BSTR) {
        // A connection string: this recordset opens a connection of its own.
        cn = com::MakeObject<ConnectionImpl>();
        com::Bstr cs(connection.ToText());
        com::check(cn->Open(cs.get(), nullptr, nullptr, -1));
      } else if (com::IUnknown* unk = ObjectOf(connection)) {
        cn = AsConnection(unk);
      } else {
        cn = connection_;
      }
    } else if (ObjectOf(connection) && AsConnection(ObjectOf(connection)).get() != cn.get()) {
      ThrowAdo(adErrInvalidArgument, kRecordset);  // a Command brings its own connection
    }

    if (!text) {
      // A fabricated recordset needs at least one field added by AppendField and takes no
      // connection object.
      if (ObjectOf(connection) || !appended_ || columns_.empty()) {
        ThrowAdo(adErrInvalidArgument, kRecordset);
      }
      // Fabricated: rows live in memory only; the cursor is a client-side static one.
      location_ = adUseClient;
      // The kind has to be set before SetRows, which sizes the change marks by it.
      kind_ = Kind::kFabricated;
      cursor_ = adOpenStatic;
      lock_ = adLockBatchOptimistic;
      connection_.Reset();
      SetRows(provider::Rows(columns_.size()));
      return com::S_OK;
    }
    OpenStatementLocked(*text, command.params, cn, cursor, lock);
    return com::S_OK;
  });
}

// The entry for C++ callers: the same path as Open, but failures are thrown and not returned as an
// HRESULT. A null `connection` means the one already set.
void RecordsetImpl::OpenStatement(std::u16string_view text, _Connection* connection,
                                  CursorTypeEnum cursor, LockTypeEnum lock) {
  std::lock_guard guard(mu_);
  if (LiveLocked()) ThrowAdo(adErrObjectOpen, kRecordset);
  com::ComPtr<ConnectionImpl> cn = connection ? AsConnection(connection) : connection_;
  OpenStatementLocked(text, {}, cn, cursor, lock);
}

void RecordsetImpl::OpenStatementLocked(std::u16string_view text,
                                        std::span<const provider::Param> params,
                                        const com::ComPtr<ConnectionImpl>& cn,
                                        CursorTypeEnum cursor, LockTypeEnum lock) {
  if (!cn) ThrowAdo(adErrInvalidConnection, kRecordset);

  // An unspecified lock counts as read-only, so a caller has to ask for updates by naming another
  // lock type.
  const bool wantsUpdates = lock != adLockUnspecified && lock != adLockReadOnly;
  if (location_ == adUseClient) {
    if (wantsUpdates) {
      ThrowFeature(
          u"Client-side recordsets here are read-only snapshots: open the statement "
          u"with a server-side cursor to update its row.");
    }
    // Bind gives the session together with its generation. The generation is stored with the rows,
    // so that LiveLocked and FlushLocked can later tell whether that same session is still there.
    ConnectionImpl::Bound b = cn->Bind();
    provider::ExecResult r = b.session->Execute(text, params);
    if (!r.returnsRows) return;  // a statement without rows leaves it closed
    Adopt(std::move(r.rowset), Kind::kSnapshot, adOpenStatic, adLockReadOnly, cn, b.generation);
    return;
  }

  ConnectionImpl::Bound b = cn->Bind();
  if (wantsUpdates) {
    provider::UpdatableResult r = b.session->SelectForUpdate(text, params);
    // The target holds the row identities that WriteRow needs and belongs to this session, which
    // is why FlushLocked fetches the session by the stored generation and not just any current
    // one.
    target_ = std::move(r.target);
    Adopt(std::move(r.rowset), Kind::kUpdatable,
          cursor == adOpenUnspecified ? adOpenKeyset : cursor, lock, cn, b.generation);
    return;
  }
  // Without updates the rows are a snapshot here too. The difference from the client-side case is
  // the location: this recordset closes when its session goes.
  provider::ExecResult r = b.session->Execute(text, params);
  if (!r.returnsRows) return;
  Adopt(std::move(r.rowset), Kind::kSnapshot,
        cursor == adOpenUnspecified ? adOpenForwardOnly : cursor, adLockReadOnly, cn, b.generation);
}

void RecordsetImpl::OpenForwardOnly(provider::RowSet rows, com::ComPtr<ConnectionImpl> connection,
                                    std::uint64_t generation) {
  // Takes over the result of a statement that has already been run. The server location ties the
  // recordset to `generation`, so it closes with that session.
  std::lock_guard lock(mu_);
  location_ = adUseServer;
  Adopt(std::move(rows), Kind::kSnapshot, adOpenForwardOnly, adLockReadOnly, std::move(connection),
        generation);
}

void RecordsetImpl::Adopt(provider::RowSet rows, Kind kind, CursorTypeEnum cursor,
                          LockTypeEnum lock, com::ComPtr<ConnectionImpl> connection,
                          std::uint64_t generation) {
  // The order matters: SetRows sizes dirty_ from the new columns and kind, and it clears
  // deferred_, so the deferred cells of this result can be stored only after it.
  SetColumns(std::move(rows.columns));
  kind_ = kind;
  cursor_ = cursor;
  lock_ = lock;
  connection_ = std::move(connection);
  generation_ = generation;
  SetRows(std::move(rows.rows));
  deferred_ = std::move(rows.deferred);
}

// The deferred entry of column `i` in the current row, or null when the cell is already in the
// row. The pointer is into deferred_ and does not survive a change of that list. pos_ must name a
// row.
const provider::DeferredValue* RecordsetImpl::DeferredLocked(std::size_t i) const {
  const auto row = static_cast<std::size_t>(pos_);
  for (const provider::DeferredValue& d : deferred_) {
    if (d.row == row && d.column == i) return &d;
  }
  return nullptr;
}

// The cell of the current row, reading a deferred value first if there is one. Reads of a value go
// through here, since the bare cell of a deferred value is just Empty. The reference lasts until
// rows_ changes.
com::Variant& RecordsetImpl::CellLocked(std::size_t i) {
  com::Variant& cell = rows_[static_cast<std::size_t>(pos_)][i];
  if (deferred_.empty()) return cell;
  if (const provider::DeferredValue* d = DeferredLocked(i)) {
    // Read once; the row keeps it from then on, as if it had been read with the row.
    cell = d->value->Take();
    // Take may be called once, so the entry must go as soon as the value is in the row.
    DropDeferredLocked(i);
  }
  return cell;
}

// Also called when a cell is overwritten: were the entry left, the next read would put the old
// value over the new one.
void RecordsetImpl::DropDeferredLocked(std::size_t i) {
  const auto row = static_cast<std::size_t>(pos_);
  std::erase_if(deferred_,
                [&](const provider::DeferredValue& d) { return d.row == row && d.column == i; });
}

HRESULT RecordsetImpl::get_ActiveConnection(VARIANT* out) {
  if (!out) return com::E_POINTER;
  std::lock_guard lock(mu_);
  com::VariantInit(out);
  // Without a connection the result is still an object variant, holding null.
  out->vt = com::VT_DISPATCH;
  out->pdispVal = nullptr;
  if (connection_) {
    com::IDispatch* d = static_cast<_Connection*>(connection_.get());
    // The caller gets a reference of its own to release.
    d->AddRef();
    out->pdispVal = d;
  }
  return com::S_OK;
}

HRESULT RecordsetImpl::putref_ActiveConnection(com::IDispatch* connection) {
  return com::Guard([&] {
    com::ComPtr<ConnectionImpl> cn = AsConnection(connection);
    std::lock_guard lock(mu_);
    // A server-side cursor reads through its connection; only a client-side snapshot can be
    // disconnected (it then stays fully readable) or handed to another connection.
    if (LiveLocked() && location_ == adUseServer) ThrowAdo(adErrObjectOpen, kRecordset);
    connection_ = std::move(cn);
    return com::S_OK;
  });
}

// ---- Recordset: moving ---------------------------------------------------------------------

void RecordsetImpl::Move(std::ptrdiff_t to) {
  // Changes are written before the position changes, because dirty_ speaks of the current row. If
  // the write throws, pos_ stays and the marks remain, so the row can be corrected or written
  // again.
  FlushLocked();
  if (adding_) UpdateLocked();
  chunkField_.reset();
  pos_ = to;
}

HRESULT RecordsetImpl::MoveFirst() {
  return com::Guard([&] {
    std::lock_guard lock(mu_);
    RequireOpen();
    if (rows_.empty()) ThrowAdo(adErrNoCurrentRecord, kRecordset);
    Move(0);
    return com::S_OK;
  });
}

HRESULT RecordsetImpl::MoveLast() {
  return com::Guard([&] {
    std::lock_guard lock(mu_);
    RequireOpen();
    if (rows_.empty()) ThrowAdo(adErrNoCurrentRecord, kRecordset);
    Move(static_cast<std::ptrdiff_t>(rows_.size()) - 1);
    return com::S_OK;
  });
}

HRESULT RecordsetImpl::MoveNext() {
  return com::Guard([&] {
    std::lock_guard lock(mu_);
    RequireOpen();
    // One step past the last row is allowed, a second is not: with 3 rows, moving from 2 to 3
    // reaches EOF, and moving on from 3 throws.
    if (pos_ >= static_cast<std::ptrdiff_t>(rows_.size())) {
      ThrowAdo(adErrNoCurrentRecord, kRecordset);
    }
    Move(pos_ + 1);
    return com::S_OK;
  });
}

HRESULT RecordsetImpl::MovePrevious() {
  return com::Guard([&] {
    std::lock_guard lock(mu_);
    RequireOpen();
    // A server-side forward-only cursor refuses to go back, although its rows are all in memory.
    if (cursor_ == adOpenForwardOnly && location_ == adUseServer) {
      throw com::Error(kDbCannotFetchBackwards, u"ADODB.Recordset",
                       u"Rowset does not support fetching backward.");
    }
    // From the first row this moves to -1, where BOF is true; from EOF it returns to the last row.
    if (pos_ < 0 || rows_.empty()) ThrowAdo(adErrNoCurrentRecord, kRecordset);
    Move(pos_ - 1);
    return com::S_OK;
  });
}

// ---- Recordset: changing -------------------------------------------------------------------

HRESULT RecordsetImpl::AddNew() {
  return com::Guard([&] {
    std::lock_guard lock(mu_);
    RequireOpen();
    // Only fabricated recordsets can grow; updatable results change existing rows only.
    if (kind_ != Kind::kFabricated) {
      ThrowAdo(adErrFeatureNotAvailable, kRecordset);
    }
    // A row still being added is completed first, so two AddNew calls in a row leave two rows.
    if (adding_) UpdateLocked();
    // AddRow leaves its cells Empty, while an unset field has to read as Null. Setting the type
    // directly is enough because an Empty cell owns nothing.
    for (com::Variant& v : rows_.AddRow()) v.raw().vt = com::VT_NULL;
    pos_ = static_cast<std::ptrdiff_t>(rows_.size()) - 1;
    dirty_.assign(columns_.size(), false);
    chunkField_.reset();
    adding_ = true;
    return com::S_OK;
  });
}

// Sends the marked cells of the current row to the session. It does nothing for other kinds or
// when no cell is marked. On failure it throws with the marks still set.
void RecordsetImpl::FlushLocked() {
  if (kind_ != Kind::kUpdatable ||
      std::none_of(dirty_.begin(), dirty_.end(), [](bool d) { return d; })) {
    return;
  }
  if (pos_ < 0 || pos_ >= static_cast<std::ptrdiff_t>(rows_.size())) {
    ThrowAdo(adErrNoCurrentRecord, kRecordset);
  }
  // The session must be the one that produced the rows, since target_ is valid only there.
  std::shared_ptr<provider::Session> session =
      connection_ ? connection_->SessionOf(generation_) : nullptr;
  if (!session) ThrowAdo(adErrObjectClosed, kRecordset);
  // The changed values are lent to the provider, not copied (a picture can be large), and go
  // back to the row however the write ends.
  std::vector<provider::ColumnChange> changes;
  const provider::Rows::Row<com::Variant> row = rows_[static_cast<std::size_t>(pos_)];
  // Its destructor puts each lent value back into its cell on success and on error alike. Without
  // it a failed write would leave the changed cells without their values.
  struct GiveBack {
    std::vector<provider::ColumnChange>& changes;
    provider::Rows::Row<com::Variant> row;
    ~GiveBack() {
      for (auto& [i, value] : changes) row[i] = std::move(value);
    }
  } giveBack{changes, row};
  // Reserving first means that no reallocation can fail once values have begun to leave the row.
  changes.reserve(dirty_.size());
  for (std::size_t i = 0; i < dirty_.size(); ++i) {
    if (dirty_[i]) changes.emplace_back(i, std::move(row[i]));
  }
  // The row is named by its index in the original result, which stays right because rows of an
  // updatable recordset are neither added nor removed.
  session->WriteRow(*target_, static_cast<std::size_t>(pos_), changes);
  dirty_.assign(columns_.size(), false);
}

// Completes the current row: writes it when it belongs to an updatable result, and for a
// fabricated row only clears the marks and the adding state.
void RecordsetImpl::UpdateLocked() {
  RequireCurrent();
  if (kind_ == Kind::kSnapshot) ThrowAdo(adErrFeatureNotAvailable, kRecordset);
  FlushLocked();
  dirty_.assign(columns_.size(), false);
  chunkField_.reset();
  adding_ = false;
}

void RecordsetImpl::AppendRows(std::vector<std::vector<com::Variant>> rows) {
  std::lock_guard lock(mu_);
  RequireOpen();
  if (kind_ != Kind::kFabricated) ThrowAdo(adErrFeatureNotAvailable, kRecordset);
  // AddRow fits each row to the column count, filling short rows with Null and leaving out surplus
  // cells.
  provider::Rows block(columns_.size());
  block.reserve(rows.size());
  for (auto& row : rows) block.AddRow(row);
  AppendRowsLocked(std::move(block));
}

void RecordsetImpl::AppendRowBlock(provider::Rows rows) {
  std::lock_guard lock(mu_);
  RequireOpen();
  if (kind_ != Kind::kFabricated) ThrowAdo(adErrFeatureNotAvailable, kRecordset);
  // A block of the right width is taken over whole; any other is rebuilt row by row.
  if (rows.width() == columns_.size()) return AppendRowsLocked(std::move(rows));
  provider::Rows block(columns_.size());
  block.reserve(rows.size());
  for (auto row : rows) block.AddRow(row);
  AppendRowsLocked(std::move(block));
}

void RecordsetImpl::AppendRowsLocked(provider::Rows rows) {
  if (adding_) UpdateLocked();
  // Converted before any is added: a value that does not convert adds no row. Most cells
  // come as their field holds them and stay where they are; whether a field holds a type as
  // it is depends on the type alone, so each column remembers the last one it did.
  std::vector<com::VARTYPE> asIs(columns_.size(), com::VT_NULL);
  for (auto row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      com::Variant& v = row[i];
      const com::VARTYPE vt = v.vt();
      // Null fits every field type. asIs starts as VT_NULL, so at first it lets nothing else
      // through.
      if (vt == com::VT_NULL || vt == asIs[i]) continue;
      // Empty is kept out of this shortcut because Coerce has to turn it into Null.
      if (vt != com::VT_EMPTY && HoldsAsIs(columns_[i].type, vt, v.IsByteArray())) {
        asIs[i] = vt;
        continue;
      }
      v = Coerce(columns_[i].type, std::move(v));
    }
  }
  if (rows.empty()) return;
  if (rows_.empty()) {
    rows_ = std::move(rows);
  } else {
    rows_.reserve(rows_.size() + rows.size());
    // The cells are moved out of the block, not copied.
    for (auto row : rows) rows_.AddRow(row);
  }
  // The last appended row becomes current, as after AddNew: 3 rows added to 2 leave pos_ at 4.
  pos_ = static_cast<std::ptrdiff_t>(rows_.size()) - 1;
  dirty_.assign(columns_.size(), false);
  chunkField_.reset();
}

// Passes rows to the callback from the current one to the end. If the callback returns false, the
// cursor stays on the row just shown; otherwise it ends at EOF. The callback runs with mu_ held,
// and its span is valid for that call only.
void RecordsetImpl::ReadRows(const std::function<bool(std::span<const com::Variant>)>& row) {
  std::lock_guard lock(mu_);
  RequireOpen();
  while (pos_ < static_cast<std::ptrdiff_t>(rows_.size())) {
    RequireCurrent();
    chunkField_.reset();
    // The callback sees the bare cells, so deferred values of the row must be read beforehand or
    // they would appear as Empty.
    if (!deferred_.empty()) {
      for (std::size_t i = 0; i < columns_.size(); ++i) CellLocked(i);
    }
    if (!row(rows_[static_cast<std::size_t>(pos_)])) return;
    Move(pos_ + 1);
  }
}

HRESULT RecordsetImpl::Update() {
  return com::Guard([&] {
    std::lock_guard lock(mu_);
    UpdateLocked();
    return com::S_OK;
  });
}

HRESULT RecordsetImpl::Close() {
  return com::Guard([&] {
    std::lock_guard lock(mu_);
    if (!LiveLocked()) ThrowAdo(adErrObjectClosed, kRecordset);
    CloseLocked();  // changes not yet written by Update are dropped
    return com::S_OK;
  });
}

HRESULT RecordsetImpl::get_Fields(Fields** out) {
  if (!out) return com::E_POINTER;
  *out = nullptr;
  return com::Guard([&] {
    *out = com::MakeObject<FieldsImpl>(com::ComPtr<RecordsetImpl>(this)).Detach();
    return com::S_OK;
  });
}

// ---- Recordset: fields ---------------------------------------------------------------------

LONG RecordsetImpl::FieldCount() {
  std::lock_guard lock(mu_);
  // Called for its effect: if the session is gone, the columns are dropped and the count is 0.
  LiveLocked();
  return static_cast<LONG>(columns_.size());
}

std::size_t RecordsetImpl::IndexOfLocked(std::u16string_view name) {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const std::u16string& c = columns_[i].name;
    // The first column whose name matches without regard to case; most callers spell it
    // as the column does, which needs no case folding.
    if (c.size() != name.size()) continue;
    if (std::memcmp(c.data(), name.data(), c.size() * sizeof(char16_t)) == 0) return i;
    if (base::EqualsAsciiNoCase(c, name)) return i;
  }
  ThrowAdo(adErrItemNotFound, kFields);
}

std::size_t RecordsetImpl::IndexOfLocked(const VARIANT& index) {
  // A name is looked at where it is, without a copy.
  const VARIANT* in = &index;
  // Script callers often pass a variable as a reference to another variant, so one such level is
  // looked through first.
  if (in->vt == (com::VT_BYREF | com::VT_VARIANT) && in->pvarVal) in = in->pvarVal;
  if (in->vt == com::VT_BSTR) return IndexOfLocked(com::BstrView(in->bstrVal));
  if (in->vt == (com::VT_BYREF | com::VT_BSTR) && in->pbstrVal) {
    return IndexOfLocked(com::BstrView(*in->pbstrVal));
  }
  com::Variant v = Deref(index);
  // Text is a name even when it looks like a number: the text "2" looks for a column called 2,
  // whereas the number 2 means the third column.
  if (v.vt() == com::VT_BSTR) return IndexOfLocked(com::BstrView(v.raw().bstrVal));
  std::int32_t n = 0;
  try {
    n = v.ToI4();
  } catch (const com::Error&) {
    ThrowAdo(adErrItemNotFound, kFields);
  }
  if (n < 0 || static_cast<std::size_t>(n) >= columns_.size()) {
    ThrowAdo(adErrItemNotFound, kFields);
  }
  return static_cast<std::size_t>(n);
}

// True while any Field of the block is still referenced. Such a block must not be freed, as its
// Fields live inside it.
bool RecordsetImpl::FieldBlock::Held() const {
  for (std::size_t k = 0; k < count; ++k) {
    if (fields[k].Held()) return true;
  }
  return false;
}

// Returns the Field for column `i` with a reference added for the caller. The Fields of a column
// set are made together in one block, so later lookups only add a reference.
Field* RecordsetImpl::HandOutLocked(std::size_t i) {
  if (fieldsOf_ != fieldsGeneration_) {
    // A new set of columns: the old blocks nobody holds a Field of go now, the others when
    // the recordset does.
    std::erase_if(retired_, [](const FieldBlock& b) { return !b.Held(); });
    if (fields_.Held()) retired_.push_back(std::move(fields_));
    fields_ = FieldBlock{};
    fieldsOf_ = fieldsGeneration_;
  }
  if (i >= fields_.count) {
    // First asked for, or columns appended since: a held Field of the smaller block still
    // answers for its column.
    if (fields_.Held()) retired_.push_back(std::move(fields_));
    const std::size_t n = std::max(columns_.size(), i + 1);
    fields_.fields = std::make_unique<FieldImpl[]>(n);
    fields_.count = n;
    // Each Field is stamped with the generation it was made for, which Column compares on every
    // use.
    for (std::size_t k = 0; k < n; ++k) fields_.fields[k].Place(this, fieldsGeneration_, k);
  }
  FieldImpl* f = &fields_.fields[i];
  f->AddRef();
  return f;
}

HRESULT RecordsetImpl::Item(const VARIANT& index, Field** out) {
  if (!out) return com::E_POINTER;
  *out = nullptr;
  return com::Guard([&] {
    std::lock_guard lock(mu_);
    // The recordset need not be open: the fields of a fabricated one can be looked up before Open
    // and after Close.
    LiveLocked();
    *out = HandOutLocked(IndexOfLocked(index));
    return com::S_OK;
  });
}

HRESULT RecordsetImpl::ItemByName(std::u16string_view name, Field** out) {
  if (!out) return com::E_POINTER;
  *out = nullptr;
  return com::Guard([&] {
    std::lock_guard lock(mu_);
    LiveLocked();
    *out = HandOutLocked(IndexOfLocked(name));
    return com::S_OK;
  });
}

HRESULT RecordsetImpl::ItemByIndex(LONG index, Field** out) {
  if (!out) return com::E_POINTER;
  *out = nullptr;
  return com::Guard([&] {
    std::lock_guard lock(mu_);
    LiveLocked();
    if (index < 0 || static_cast<std::size_t>(index) >= columns_.size()) {
      ThrowAdo(adErrItemNotFound, kFields);
    }
    *out = HandOutLocked(static_cast<std::size_t>(index));
    return com::S_OK;
  });
}

void RecordsetImpl::AppendField(std::u16string_view name, DataTypeEnum type, LONG size, LONG) {
  std::lock_guard lock(mu_);
  if (LiveLocked()) ThrowAdo(adErrObjectOpen, kFields);
  if (name.empty() || !KnownType(type) || size < 0) ThrowAdo(adErrInvalidArgument, kFields);
  // The first append after a statement's columns starts a new list and generation. Further appends
  // keep the generation, so Fields handed out between them stay valid.
  if (!appended_) {
    columns_ = {};
    appendedNames_.clear();
    ++fieldsGeneration_;
    appended_ = true;
  }
  // A set, so that a wide recordset does not compare every name with every earlier one.
  std::u16string folded(name);
  // Only A to Z are folded, in line with the lookup by name: "Id" and "ID" count as duplicates.
  for (char16_t& c : folded) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
  }
  if (!appendedNames_.insert(std::move(folded)).second) {
    ThrowAdo(adErrObjectInCollection, kFields);
  }
  // Edit copies the list if a session still shares it, so an append cannot change a statement's
  // cached description.
  columns_.Edit().push_back({std::u16string(name), type, size});
}

const RecordsetImpl::ColumnDef& RecordsetImpl::Column(std::uint64_t generation, std::size_t i) {
  // May close the recordset and raise the generation, so it has to come before the comparison. A
  // Field from before the close then fails with "object closed", and one from before a reopening
  // with "item not found".
  LiveLocked();
  if (generation != fieldsGeneration_ || i >= columns_.size()) {
    ThrowAdo(open_ ? adErrItemNotFound : adErrObjectClosed, kField);
  }
  return columns_[i];
}

std::u16string RecordsetImpl::FieldName(std::uint64_t generation, std::size_t i) {
  std::lock_guard lock(mu_);
  return Column(generation, i).name;
}

DataTypeEnum RecordsetImpl::FieldType(std::uint64_t generation, std::size_t i) {
  std::lock_guard lock(mu_);
  return Column(generation, i).type;
}

LONG RecordsetImpl::FieldDefinedSize(std::uint64_t generation, std::size_t i) {
  std::lock_guard lock(mu_);
  return Column(generation, i).definedSize;
}

LONG RecordsetImpl::FieldActualSize(std::uint64_t generation, std::size_t i) {
  std::lock_guard lock(mu_);
  const ColumnDef& c = Column(generation, i);
  RequireCurrent();
  // A deferred value knows its length, so asking for the size of a picture does not read it.
  if (const provider::DeferredValue* d = DeferredLocked(i)) return d->value->Size();
  return SizeOf(rows_[static_cast<std::size_t>(pos_)][i], c.definedSize);
}

com::Variant RecordsetImpl::FieldValue(std::uint64_t generation, std::size_t i) {
  std::lock_guard lock(mu_);
  Column(generation, i);
  RequireCurrent();
  // Reading another field ends a run of AppendChunk calls. After a chunk for field 2, reading
  // field 2 keeps the run open; reading field 3 ends it, and the next chunk for field 2 replaces
  // the value.
  if (chunkField_ && *chunkField_ != i) chunkField_.reset();
  return CellLocked(i);
}

// Copies a text cell straight into the caller's string, reusing its capacity, and returns true.
// Any other value, Null included, goes to `other` with false, and `text` is left as it was.
bool RecordsetImpl::FieldText(std::uint64_t generation, std::size_t i, std::u16string& text,
                              com::Variant& other) {
  std::lock_guard lock(mu_);
  Column(generation, i);
  RequireCurrent();
  if (chunkField_ && *chunkField_ != i) chunkField_.reset();
  const com::Variant& v = CellLocked(i);
  if (v.vt() == com::VT_BSTR) {
    text.assign(com::BstrView(v.raw().bstrVal));
    return true;
  }
  other = v;
  return false;
}

void RecordsetImpl::SetFieldValue(std::uint64_t generation, std::size_t i, const com::Variant& v) {
  std::lock_guard lock(mu_);
  const ColumnDef& c = Column(generation, i);
  RequireCurrent();
  // Snapshots cannot be changed, and an updatable result only in the columns that its target
  // accepts. Fabricated rows take any column.
  if (kind_ == Kind::kSnapshot || (kind_ == Kind::kUpdatable && !target_->IsUpdatable(i))) {
    ThrowAdo(adErrFeatureNotAvailable, kField);
  }
  // The conversion comes first: when it throws, the old value, its deferred entry and the marks
  // are unchanged.
  rows_[static_cast<std::size_t>(pos_)][i] = Coerce(c.type, v);
  DropDeferredLocked(i);
  dirty_[i] = true;
  chunkField_.reset();
}

void RecordsetImpl::AppendFieldChunk(std::uint64_t generation, std::size_t i, com::Variant chunk) {
  std::lock_guard lock(mu_);
  AppendChunkLocked(generation, i, std::move(chunk));
}

void RecordsetImpl::AppendFieldChunkInPlace(std::uint64_t generation, std::size_t i,
                                            const VARIANT& data) {
  std::lock_guard lock(mu_);
  // An unset chunkField_ differs from every index, so this is also true when no run of chunks is
  // under way.
  const bool first = chunkField_ != i;
  // Only a first chunk given directly as a byte array can be used in place. Later chunks are
  // joined into a new array anyway, so they take the ordinary path.
  if (!first || data.vt != (com::VT_ARRAY | com::VT_UI1) || !data.parray) {
    AppendChunkLocked(generation, i, Deref(data));
    return;
  }
  com::SAFEARRAY* borrowed = com::SafeArrayBorrow(data.parray);
  // Where the array cannot be borrowed, the chunk takes the ordinary path.
  if (!borrowed) {
    AppendChunkLocked(generation, i, Deref(data));
    return;
  }
  VARIANT v;
  com::VariantInit(&v);
  v.vt = com::VT_ARRAY | com::VT_UI1;
  v.parray = borrowed;
  AppendChunkLocked(generation, i, com::Variant::Attach(v));
}

com::Variant RecordsetImpl::TakeFieldValue(std::uint64_t generation, std::size_t i) {
  std::lock_guard lock(mu_);
  Column(generation, i);
  RequireCurrent();
  if (chunkField_ && *chunkField_ != i) chunkField_.reset();
  com::Variant& value = CellLocked(i);
  // Snapshot rows give their value away to save a copy, so such a field should be taken once.
  // Other kinds keep theirs, because the row may still have to be written or read again.
  if (kind_ != Kind::kSnapshot) return value;
  return std::move(value);
}

void RecordsetImpl::AppendChunkLocked(std::uint64_t generation, std::size_t i, com::Variant chunk) {
  Column(generation, i);
  RequireCurrent();
  if (kind_ == Kind::kSnapshot || (kind_ == Kind::kUpdatable && !target_->IsUpdatable(i))) {
    ThrowAdo(adErrFeatureNotAvailable, kField);
  }
  // The bare cell is used and not CellLocked: a first chunk replaces the value, so reading a
  // deferred one would be wasted.
  com::Variant& value = rows_[static_cast<std::size_t>(pos_)][i];
  if (chunkField_ != i) DropDeferredLocked(i);  // the first chunk replaces what was there
  value = chunkField_ == i ? Concatenate(value, chunk) : FirstChunk(std::move(chunk));
  chunkField_ = i;
  // Marked on every chunk, but written once, when the row is flushed with the whole joined value.
  dirty_[i] = true;
}

// ---- Fields and Field ----------------------------------------------------------------------

HRESULT FieldsImpl::get_Count(LONG* out) {
  if (!out) return com::E_POINTER;
  return com::Guard([&] {
    *out = rs_->FieldCount();
    return com::S_OK;
  });
}

HRESULT FieldsImpl::get_Item(VARIANT index, Field** out) {
  return rs_->Item(index, out);
}

HRESULT FieldsImpl::Append(BSTR name, DataTypeEnum type, LONG definedSize, LONG attrib) {
  // The recordset's method throws, and the guard keeps exceptions from crossing the COM boundary.
  return com::Guard([&] {
    rs_->AppendField(com::BstrView(name), type, definedSize, attrib);
    return com::S_OK;
  });
}

HRESULT FieldImpl::get_Name(BSTR* out) {
  if (!out) return com::E_POINTER;
  *out = nullptr;
  return com::Guard([&] {
    *out = com::Bstr(rs_->FieldName(generation_, index_)).Detach();
    return com::S_OK;
  });
}

HRESULT FieldImpl::get_Type(DataTypeEnum* out) {
  if (!out) return com::E_POINTER;
  return com::Guard([&] {
    *out = rs_->FieldType(generation_, index_);
    return com::S_OK;
  });
}

HRESULT FieldImpl::get_DefinedSize(LONG* out) {
  if (!out) return com::E_POINTER;
  return com::Guard([&] {
    *out = rs_->FieldDefinedSize(generation_, index_);
    return com::S_OK;
  });
}

HRESULT FieldImpl::get_ActualSize(LONG* out) {
  if (!out) return com::E_POINTER;
  return com::Guard([&] {
    *out = rs_->FieldActualSize(generation_, index_);
    return com::S_OK;
  });
}

HRESULT FieldImpl::get_Value(VARIANT* out) {
  if (!out) return com::E_POINTER;
  // Initialized before the read, so the caller holds a valid Empty variant if the read fails.
  com::VariantInit(out);
  return com::Guard([&] {
    *out = rs_->FieldValue(generation_, index_).Detach();
    return com::S_OK;
  });
}

HRESULT FieldImpl::put_Value(VARIANT value) {
  return com::Guard([&] {
    // Deref resolves a by-reference argument first, so the field stores the value and not a
    // pointer into the caller's variable.
    rs_->SetFieldValue(generation_, index_, Deref(value));
    return com::S_OK;
  });
}

HRESULT FieldImpl::AppendChunk(VARIANT data) {
  return com::Guard([&] {
    rs_->AppendFieldChunk(generation_, index_, Deref(data));
    return com::S_OK;
  });
}

}  // namespace ado::impl
