// The COM objects behind ado.h. Internal to platform/ado.
//
// Every object serializes its calls with its own mutex. Lock order: recordset, then its
// connection, then the provider session; a connection never calls into a recordset, so a
// recordset notices a closed connection itself (a server-side recordset is then closed).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_set>
#include <vector>

#include "platform/ado/ado.h"
#include "platform/ado/errors.h"
#include "platform/ado/provider.h"
#include "platform/com/dispatch.h"

namespace ado::impl {

// These objects are used through their early-bound interfaces: IDispatch answers no names
// and describes no type.
template <class I>
struct NoDispatch : I {
  using BaseInterface = I;
  HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    if (!count) return com::E_POINTER;
    *count = 0;
    return com::S_OK;
  }
  HRESULT GetTypeInfo(std::uint32_t, com::LCID, com::ITypeInfo** out) override {
    if (out) *out = nullptr;
    return com::E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(com::REFIID, char16_t**, std::uint32_t count, com::LCID,
                        com::DISPID* ids) override {
    for (std::uint32_t i = 0; ids && i < count; ++i) ids[i] = com::DISPID_UNKNOWN;
    return com::DISP_E_UNKNOWNNAME;
  }
  HRESULT Invoke(com::DISPID, com::REFIID, com::LCID, std::uint16_t, com::DISPPARAMS*,
                 com::VARIANT*, com::EXCEPINFO*, std::uint32_t*) override {
    return com::DISP_E_MEMBERNOTFOUND;
  }
};

class ConnectionImpl final : public com::ComObject<ConnectionImpl, NoDispatch<_Connection>> {
 public:
  HRESULT Open(BSTR connectionString, BSTR user, BSTR password, LONG options) override;
  HRESULT Close() override;
  HRESULT get_State(LONG* out) override;
  HRESULT Execute(BSTR commandText, VARIANT* recordsAffected, LONG options,
                  _Recordset** out) override;

  // The open session and the number of this Open; throws adErrInvalidConnection when closed.
  struct Bound {
    std::shared_ptr<provider::Session> session;
    std::uint64_t generation = 0;
  };
  Bound Bind() const;
  // The session while the connection is still in the Open numbered `generation`, else null.
  std::shared_ptr<provider::Session> SessionOf(std::uint64_t generation) const;
  // Whether SessionOf(generation) would give a session, without taking a reference to it
  // or the lock: a recordset asks on nearly every call.
  bool HoldsSession(std::uint64_t generation) const {
    return generation != 0 && live_.load(std::memory_order_acquire) == generation;
  }
  // Open with the text itself: the same as Open without a user and a password.
  void OpenText(std::u16string_view connectionString);
  // Execute with the text itself; with `wantRows` false no recordset is made, as for a
  // caller that takes none.
  com::ComPtr<_Recordset> ExecuteText(std::u16string_view commandText, VARIANT* recordsAffected,
                                      LONG options, bool wantRows);

  // Runs one statement; the returned recordset (when `wantRows` and the statement has rows) is
  // forward-only and read-only, attached to this connection; a statement without rows gives a
  // closed recordset.
  com::ComPtr<_Recordset> Run(std::u16string_view text, std::span<const provider::Param> params,
                              VARIANT* recordsAffected, bool wantRows, bool closedIsInvalid);

 private:
  void OpenLocked(std::u16string_view text, BSTR user, BSTR password);

  mutable std::mutex mu_;
  std::shared_ptr<provider::Session> session_;
  std::uint64_t generation_ = 0;
  // generation_ while session_ is held, else 0; written under mu_.
  std::atomic<std::uint64_t> live_{0};
};

class ParameterImpl final : public com::ComObject<ParameterImpl, NoDispatch<_Parameter>> {
 public:
  // The size is accepted for the caller's sake; the providers bind values at their own length.
  ParameterImpl(std::u16string name, DataTypeEnum type, LONG /*size*/, com::Variant value)
      : name_(std::move(name)), type_(type), value_(std::move(value)) {}
  HRESULT get_Value(VARIANT* out) override;
  HRESULT put_Value(VARIANT v) override;
  provider::Param Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::u16string name_;
  DataTypeEnum type_;
  com::Variant value_;
};

class CommandImpl final : public com::ComObject<CommandImpl, NoDispatch<_Command>> {
 public:
  HRESULT putref_ActiveConnection(_Connection* cn) override;
  HRESULT put_CommandText(BSTR text) override;
  HRESULT CreateParameter(BSTR name, DataTypeEnum type, ParameterDirectionEnum dir, LONG size,
                          VARIANT value, _Parameter** out) override;
  HRESULT AppendParameter(_Parameter* p) override;
  HRESULT Execute(VARIANT* recordsAffected, LONG options, _Recordset** out) override;

  struct State {
    com::ComPtr<ConnectionImpl> connection;
    std::u16string text;
    std::vector<provider::Param> params;
  };
  // What an execution needs, checked: a connection and a command text.
  State Snapshot() const;

  // For the wrappers: the same as put_CommandText, and as CreateParameter followed by
  // AppendParameter of a parameter nobody else holds, without the COM objects in between.
  void SetText(std::u16string_view text);
  void AddInput(DataTypeEnum type, ParameterDirectionEnum dir, com::Variant value);
  void SetInput(std::size_t index, com::Variant value);
  void SetInputTexts(std::size_t first, std::span<const std::u16string_view> texts);

 private:
  void RequireExecutableLocked() const;
  void RefreshLocked() const;  // takes the current values of the appended Parameter objects

  mutable std::mutex mu_;
  com::ComPtr<ConnectionImpl> connection_;
  std::u16string text_;
  // One entry per appended parameter, in order. An appended Parameter object can still be
  // given a new value by its holder, so `objects_` keeps it and its value is taken anew for
  // each execution; a parameter added through AddInput has none.
  mutable std::vector<provider::Param> params_;
  std::vector<com::ComPtr<ParameterImpl>> objects_;
  bool anyObjects_ = false;
};

class FieldImpl;

class RecordsetImpl final : public com::ComObject<RecordsetImpl, NoDispatch<_Recordset>> {
 public:
  RecordsetImpl();
  ~RecordsetImpl() override;
  HRESULT get_CursorLocation(CursorLocationEnum* out) override;
  HRESULT put_CursorLocation(CursorLocationEnum v) override;
  HRESULT Open(VARIANT source, VARIANT connection, CursorTypeEnum cursor, LockTypeEnum lock,
               LONG options) override;
  HRESULT get_ActiveConnection(VARIANT* out) override;
  HRESULT putref_ActiveConnection(com::IDispatch* connection) override;
  HRESULT get_State(LONG* out) override;
  HRESULT get_BOF(VARIANT_BOOL* out) override;
  HRESULT get_EOF(VARIANT_BOOL* out) override;
  HRESULT get_RecordCount(LONG* out) override;
  HRESULT MoveFirst() override;
  HRESULT MoveNext() override;
  HRESULT MovePrevious() override;
  HRESULT MoveLast() override;
  HRESULT get_Fields(Fields** out) override;
  HRESULT AddNew() override;
  HRESULT Update() override;
  HRESULT Close() override;
  // A fabricated recordset's rows, each as AddNew, a Value for each field and Update would
  // add it, the values taken over instead of copied; it stands on the last row added.
  void AppendRows(std::vector<std::vector<com::Variant>> rows);
  // The same from a block of rows, taken over whole while the recordset has none.
  void AppendRowBlock(provider::Rows rows);
  // Recordset::ReadRows, under one lock; the checks and the deferred values as FieldValue's.
  void ReadRows(const std::function<bool(std::span<const com::Variant>)>& row);

  // Open with a statement's text and a connection (null: the ActiveConnection), as Open
  // with the text and the connection as arguments would.
  void OpenStatement(std::u16string_view text, _Connection* connection, CursorTypeEnum cursor,
                     LockTypeEnum lock);

  // Opens on a result the connection produced (Connection.Execute, Command.Execute).
  void OpenForwardOnly(provider::RowSet rows, com::ComPtr<ConnectionImpl> connection,
                       std::uint64_t generation);

  // For Fields and Field. `generation` identifies the set of columns a Field was taken from.
  LONG FieldCount();
  // Fields.Item, and the same without the Fields object for the wrappers.
  HRESULT Item(const VARIANT& index, Field** out);
  HRESULT ItemByName(std::u16string_view name, Field** out);
  HRESULT ItemByIndex(LONG index, Field** out);
  void AppendField(std::u16string_view name, DataTypeEnum type, LONG size, LONG attrib);
  std::u16string FieldName(std::uint64_t generation, std::size_t i);
  DataTypeEnum FieldType(std::uint64_t generation, std::size_t i);
  LONG FieldDefinedSize(std::uint64_t generation, std::size_t i);
  LONG FieldActualSize(std::uint64_t generation, std::size_t i);
  com::Variant FieldValue(std::uint64_t generation, std::size_t i);
  // The same checks as FieldValue; a text is copied into `text` (true), any other value into
  // `other` (false).
  bool FieldText(std::uint64_t generation, std::size_t i, std::u16string& text,
                 com::Variant& other);
  void SetFieldValue(std::uint64_t generation, std::size_t i, const com::Variant& v);
  void AppendFieldChunk(std::uint64_t generation, std::size_t i, com::Variant v);
  // The same, reading a first chunk that is a byte array where it is (see
  // Field_::AppendChunkInPlace); anything else as AppendFieldChunk.
  void AppendFieldChunkInPlace(std::uint64_t generation, std::size_t i, const VARIANT& data);
  // The value, moved out of a read-only row (it reads Empty afterwards); a copy elsewhere.
  com::Variant TakeFieldValue(std::uint64_t generation, std::size_t i);

 private:
  enum class Kind { kSnapshot, kFabricated, kUpdatable };
  // The provider's description as it came, taken over whole.
  using ColumnDef = provider::Column;

  // Callers hold mu_.
  bool LiveLocked();  // open, and a server-side cursor's connection still in its Open
  void RequireOpen();
  void RequireCurrent();
  const ColumnDef& Column(std::uint64_t generation, std::size_t i);
  void FlushLocked();  // writes pending changes of the current row (implicit Update)
  void AppendChunkLocked(std::uint64_t generation, std::size_t i, com::Variant chunk);
  void UpdateLocked();
  // AppendRows once the recordset is known to take them; `rows` as wide as columns_.
  void AppendRowsLocked(provider::Rows rows);
  void CloseLocked();
  void Move(std::ptrdiff_t to);
  std::size_t IndexOfLocked(std::u16string_view name);
  std::size_t IndexOfLocked(const VARIANT& index);
  // The column's Field object, with a reference for the caller.
  Field* HandOutLocked(std::size_t i);
  void SetColumns(provider::ColumnList columns);
  void SetRows(provider::Rows rows);
  // The current row's value in column i, read now when the provider left it for later.
  com::Variant& CellLocked(std::size_t i);
  // The current row's deferred value in column i, or null.
  const provider::DeferredValue* DeferredLocked(std::size_t i) const;
  // Column i of the current row is being overwritten: its deferred value is not wanted.
  void DropDeferredLocked(std::size_t i);
  // The tail of Open once the statement and its connection are known.
  void OpenStatementLocked(std::u16string_view text, std::span<const provider::Param> params,
                           const com::ComPtr<ConnectionImpl>& cn, CursorTypeEnum cursor,
                           LockTypeEnum lock);
  // Open on `rows` read through `connection` (mu_ held): the one tail of every way to open.
  void Adopt(provider::RowSet rows, Kind kind, CursorTypeEnum cursor, LockTypeEnum lock,
             com::ComPtr<ConnectionImpl> connection, std::uint64_t generation);

  mutable std::mutex mu_;
  CursorLocationEnum location_ = adUseServer;
  bool open_ = false;
  Kind kind_ = Kind::kSnapshot;
  CursorTypeEnum cursor_ = adOpenForwardOnly;
  LockTypeEnum lock_ = adLockReadOnly;
  bool appended_ = false;  // fields appended for a fabricated recordset
  provider::ColumnList columns_;
  std::unordered_set<std::u16string> appendedNames_;  // folded to lower case
  std::uint64_t fieldsGeneration_ = 1;
  provider::Rows rows_;                            // as many cells a row as columns_ has columns
  std::ptrdiff_t pos_ = 0;                         // -1: BOF, rows_.size(): EOF
  std::vector<provider::DeferredValue> deferred_;  // cells of rows_ still to be read
  std::shared_ptr<const provider::UpdateTarget> target_;
  std::vector<bool> dirty_;
  std::optional<std::size_t> chunkField_;  // the field AppendChunk is appending to
  bool adding_ = false;
  com::ComPtr<ConnectionImpl> connection_;  // ActiveConnection
  std::uint64_t generation_ = 0;            // connection's Open a server cursor belongs to
  // One Field object per column of the current set of columns, all made in one block when
  // the first is asked for (a caller reads fields by name on every row). The blocks of
  // earlier sets of columns stay while someone holds one of theirs, whose Fields answer as
  // columns that are gone.
  struct FieldBlock {
    std::unique_ptr<FieldImpl[]> fields;
    std::size_t count = 0;
    bool Held() const;
  };
  FieldBlock fields_;
  std::uint64_t fieldsOf_ = 0;  // the fieldsGeneration_ fields_ belong to
  std::vector<FieldBlock> retired_;
};

class FieldsImpl final : public com::ComObject<FieldsImpl, NoDispatch<Fields>> {
 public:
  explicit FieldsImpl(com::ComPtr<RecordsetImpl> rs) : rs_(std::move(rs)) {}
  HRESULT get_Count(LONG* out) override;
  HRESULT get_Item(VARIANT index, Field** out) override;
  HRESULT Append(BSTR name, DataTypeEnum type, LONG definedSize, LONG attrib) override;

 private:
  com::ComPtr<RecordsetImpl> rs_;
};

// Owned by its recordset and counted with it: a reference to a Field is one to its recordset,
// so the recordset lives while any of its Fields is held.
class FieldImpl final : public com::ComObject<FieldImpl, NoDispatch<Field>> {
 public:
  FieldImpl() = default;  // in a block of its recordset, given its column by Place
  void Place(RecordsetImpl* rs, std::uint64_t generation, std::size_t index) {
    rs_ = rs;
    generation_ = generation;
    index_ = index;
  }
  com::ULONG AddRef() override {
    held_.fetch_add(1, std::memory_order_relaxed);
    return rs_->AddRef();
  }
  com::ULONG Release() override {
    RecordsetImpl* rs = rs_;  // this object may go with the recordset's last reference
    held_.fetch_sub(1, std::memory_order_acq_rel);
    return rs->Release();
  }
  bool Held() const { return held_.load(std::memory_order_acquire) != 0; }
  HRESULT get_Name(BSTR* out) override;
  HRESULT get_Type(DataTypeEnum* out) override;
  HRESULT get_DefinedSize(LONG* out) override;
  HRESULT get_ActualSize(LONG* out) override;
  HRESULT get_Value(VARIANT* out) override;
  HRESULT put_Value(VARIANT value) override;
  HRESULT AppendChunk(VARIANT data) override;
  // For the wrappers, without a VARIANT in between.
  bool Text(std::u16string& text, com::Variant& other) {
    return rs_->FieldText(generation_, index_, text, other);
  }
  void AppendChunkInPlace(const VARIANT& data) {
    rs_->AppendFieldChunkInPlace(generation_, index_, data);
  }
  com::Variant Take() { return rs_->TakeFieldValue(generation_, index_); }

 private:
  RecordsetImpl* rs_ = nullptr;
  std::uint64_t generation_ = 0;
  std::size_t index_ = 0;
  std::atomic<com::ULONG> held_{0};
};

// Our own object behind an interface pointer, or null for any other implementation. The
// classes are final, so comparing the dynamic type is exact, and far cheaper than a
// dynamic_cast, which the wrappers would otherwise pay on every row.
template <class Impl, class I>
Impl* Own(I* p) {
  static_assert(std::is_final_v<Impl>);
  return p && typeid(*p) == typeid(Impl) ? static_cast<Impl*>(p) : nullptr;
}

// A copy of an argument with one level of VT_BYREF followed.
com::Variant Deref(const VARIANT& v);

}  // namespace ado::impl
