// The ADO subset: Connection, Recordset, Fields, Field, Command, Parameter as COM objects,
// and thin throwing wrappers (ado::Connection, ado::Recordset, ...) in the style of the
// platform's #import smart pointers. Providers sit behind provider.h; nothing here knows one.
//
// The objects are used through these early-bound interfaces: their IDispatch describes no type
// (GetTypeInfoCount gives 0) and knows no names (GetIDsOfNames gives DISP_E_UNKNOWNNAME).
// Every failing call sets error info: ADO's own conditions carry their number (the HRESULT is
// 0x800A0000 | number, e.g. 3704 for a closed object), provider failures E_FAIL with the
// backend's message. No error text contains the connection string or a password.
// The embedded backend and its connection strings: platform/ado/README.md.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/error.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

namespace ado {

namespace provider {
class Rows;
}

using com::BSTR;
using com::HRESULT;
using com::LONG;
using com::VARIANT;
using com::VARIANT_BOOL;

enum CursorLocationEnum : LONG { adUseServer = 2, adUseClient = 3 };
enum CursorTypeEnum : LONG {
  adOpenUnspecified = -1,
  adOpenForwardOnly = 0,
  adOpenKeyset = 1,
  adOpenDynamic = 2,
  adOpenStatic = 3
};
enum LockTypeEnum : LONG {
  adLockUnspecified = -1,
  adLockReadOnly = 1,
  adLockPessimistic = 2,
  adLockOptimistic = 3,
  adLockBatchOptimistic = 4
};
enum ObjectStateEnum : LONG { adStateClosed = 0, adStateOpen = 1 };
enum CommandTypeEnum : LONG { adCmdUnspecified = -1, adCmdText = 1, adExecuteNoRecords = 0x80 };
enum ParameterDirectionEnum : LONG { adParamInput = 1, adParamOutput = 2 };
enum FieldAttributeEnum : LONG {
  adFldUpdatable = 0x4,
  adFldIsNullable = 0x20,
  adFldMayBeNull = 0x40,
  adFldLong = 0x80
};
enum DataTypeEnum : LONG {
  adEmpty = 0,
  adSmallInt = 2,
  adInteger = 3,
  adDouble = 5,
  adDate = 7,
  adBSTR = 8,
  adBoolean = 11,
  adVariant = 12,
  adBigInt = 20,
  adBinary = 128,
  adChar = 129,
  adWChar = 130,
  adVarChar = 200,
  adLongVarChar = 201,
  adVarWChar = 202,
  adLongVarWChar = 203,
  adVarBinary = 204,
  adLongVarBinary = 205,
};

// The type families the layer and its providers treat alike.
constexpr bool IsTextType(DataTypeEnum t) {
  switch (t) {
    case adBSTR:
    case adChar:
    case adWChar:
    case adVarChar:
    case adLongVarChar:
    case adVarWChar:
    case adLongVarWChar:
      return true;
    default:
      return false;
  }
}
constexpr bool IsBinaryType(DataTypeEnum t) {
  return t == adBinary || t == adVarBinary || t == adLongVarBinary;
}

// ADO's own error numbers (the HRESULT is 0x800A0000 | number).
inline constexpr std::int32_t adErrInvalidArgument = 3001;
inline constexpr std::int32_t adErrNoCurrentRecord = 3021;  // "Either BOF or EOF is True..."
inline constexpr std::int32_t adErrFeatureNotAvailable = 3251;
inline constexpr std::int32_t adErrItemNotFound = 3265;
inline constexpr std::int32_t adErrObjectClosed = 3704;
inline constexpr std::int32_t adErrObjectOpen = 3705;
inline constexpr std::int32_t adErrProviderNotFound = 3706;

struct _Connection;
struct _Recordset;
struct _Command;

struct Field : com::IDispatch {
  static constexpr com::IID iid = com::MakeGuid("00000569-0000-0010-8000-00AA006D2EA4");
  using BaseInterface = com::IDispatch;
  virtual HRESULT get_Name(BSTR* out) = 0;
  virtual HRESULT get_Type(DataTypeEnum* out) = 0;
  virtual HRESULT get_DefinedSize(LONG* out) = 0;
  virtual HRESULT get_ActualSize(LONG* out) = 0;
  virtual HRESULT get_Value(VARIANT* out) = 0;
  virtual HRESULT put_Value(VARIANT value) = 0;
  virtual HRESULT AppendChunk(VARIANT data) = 0;

 protected:
  ~Field() = default;
};

struct Fields : com::IDispatch {
  static constexpr com::IID iid = com::MakeGuid("00000564-0000-0010-8000-00AA006D2EA4");
  using BaseInterface = com::IDispatch;
  virtual HRESULT get_Count(LONG* out) = 0;
  // By index (VT_I4/VT_I2) or by name (VT_BSTR, without regard to case).
  virtual HRESULT get_Item(VARIANT index, Field** out) = 0;
  // Only on a closed recordset that has no source (a fabricated one).
  virtual HRESULT Append(BSTR name, DataTypeEnum type, LONG definedSize, LONG attrib) = 0;

 protected:
  ~Fields() = default;
};

struct _Recordset : com::IDispatch {
  static constexpr com::IID iid = com::MakeGuid("00000535-0000-0010-8000-00AA006D2EA4");
  static constexpr std::u16string_view typeName = u"_Recordset";
  using BaseInterface = com::IDispatch;
  virtual HRESULT get_CursorLocation(CursorLocationEnum* out) = 0;
  virtual HRESULT put_CursorLocation(CursorLocationEnum v) = 0;
  // source: VT_BSTR statement text, VT_DISPATCH/VT_UNKNOWN a _Command, VT_EMPTY none.
  // connection: VT_DISPATCH/VT_UNKNOWN a _Connection, VT_EMPTY none.
  virtual HRESULT Open(VARIANT source, VARIANT connection, CursorTypeEnum cursor, LockTypeEnum lock,
                       LONG options) = 0;
  // VT_DISPATCH: the connection, or a null pointer when there is none (disconnected).
  virtual HRESULT get_ActiveConnection(VARIANT* out) = 0;
  // A null pointer disconnects. An open client-side recordset stays fully readable; an open
  // server-side one refuses (3705), since it reads through its connection.
  virtual HRESULT putref_ActiveConnection(com::IDispatch* connection) = 0;
  virtual HRESULT get_State(LONG* out) = 0;
  virtual HRESULT get_BOF(VARIANT_BOOL* out) = 0;
  virtual HRESULT get_EOF(VARIANT_BOOL* out) = 0;
  virtual HRESULT get_RecordCount(LONG* out) = 0;  // -1 for a forward-only cursor
  virtual HRESULT MoveFirst() = 0;
  virtual HRESULT MoveNext() = 0;
  virtual HRESULT MovePrevious() = 0;
  virtual HRESULT MoveLast() = 0;
  virtual HRESULT get_Fields(Fields** out) = 0;
  virtual HRESULT AddNew() = 0;
  virtual HRESULT Update() = 0;
  virtual HRESULT Close() = 0;

 protected:
  ~_Recordset() = default;
};

struct _Connection : com::IDispatch {
  static constexpr com::IID iid = com::MakeGuid("00000550-0000-0010-8000-00AA006D2EA4");
  using BaseInterface = com::IDispatch;
  virtual HRESULT Open(BSTR connectionString, BSTR user, BSTR password, LONG options) = 0;
  virtual HRESULT Close() = 0;
  virtual HRESULT get_State(LONG* out) = 0;
  // recordsAffected may be null. With adExecuteNoRecords in options *out is null.
  virtual HRESULT Execute(BSTR commandText, VARIANT* recordsAffected, LONG options,
                          _Recordset** out) = 0;

 protected:
  ~_Connection() = default;
};

struct _Parameter : com::IDispatch {
  static constexpr com::IID iid = com::MakeGuid("0000050C-0000-0010-8000-00AA006D2EA4");
  using BaseInterface = com::IDispatch;
  virtual HRESULT get_Value(VARIANT* out) = 0;
  virtual HRESULT put_Value(VARIANT v) = 0;

 protected:
  ~_Parameter() = default;
};

struct _Command : com::IDispatch {
  static constexpr com::IID iid = com::MakeGuid("0000054E-0000-0010-8000-00AA006D2EA4");
  using BaseInterface = com::IDispatch;
  virtual HRESULT putref_ActiveConnection(_Connection* cn) = 0;
  virtual HRESULT put_CommandText(BSTR text) = 0;
  virtual HRESULT CreateParameter(BSTR name, DataTypeEnum type, ParameterDirectionEnum dir,
                                  LONG size, VARIANT value, _Parameter** out) = 0;
  virtual HRESULT AppendParameter(_Parameter* p) = 0;  // Parameters.Append
  virtual HRESULT Execute(VARIANT* recordsAffected, LONG options, _Recordset** out) = 0;

 protected:
  ~_Command() = default;
};

// Creation ("ADODB.Connection", "ADODB.Recordset", "ADODB.Command").
HRESULT CreateConnection(_Connection** out);
HRESULT CreateRecordset(_Recordset** out);
HRESULT CreateCommand(_Command** out);

// ---- Throwing wrappers --------------------------------------------------------------------
class Recordset;

class Field_ {
 public:
  explicit Field_(com::ComPtr<Field> f) : f_(std::move(f)) {}
  std::u16string Name() const;
  DataTypeEnum Type() const;
  LONG DefinedSize() const;
  LONG ActualSize() const;
  com::Variant Value() const;
  // The value's text without a BSTR copy of it when the value is a text (true); otherwise
  // false, with the value in `other` as Value() gives it.
  bool ReadText(std::u16string& text, com::Variant& other) const;
  void SetValue(const com::Variant& v);
  void AppendChunk(const com::Variant& v);
  // AppendChunk, except that a first chunk that is a byte array is read where it is instead
  // of copied: it must stay alive and unchanged until the recordset is closed.
  void AppendChunkInPlace(const VARIANT& v);
  // Value, except that a read-only row gives its value away (it reads Empty afterwards).
  com::Variant TakeValue();
  Field* get() const { return f_.get(); }

 private:
  com::ComPtr<Field> f_;
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(com::ComPtr<_Connection> p) : p_(std::move(p)) {}
  static Connection Create();
  void Open(std::u16string_view connectionString, std::u16string_view user = u"",
            std::u16string_view password = u"", LONG options = -1);
  void Close();
  LONG State() const;
  // A forward-only, read-only recordset; an empty Recordset with adExecuteNoRecords.
  Recordset Execute(std::u16string_view commandText, LONG* recordsAffected = nullptr,
                    LONG options = -1);
  _Connection* get() const { return p_.get(); }
  explicit operator bool() const { return static_cast<bool>(p_); }
  void Release() { p_.Reset(); }

 private:
  com::ComPtr<_Connection> p_;
};

class Command {
 public:
  Command() = default;
  static Command Create();
  void SetActiveConnection(const Connection& cn);
  void SetCommandText(std::u16string_view text);
  // CreateParameter + Parameters.Append in one step.
  void AddParameter(std::u16string_view name, DataTypeEnum type, LONG size,
                    const com::Variant& value, ParameterDirectionEnum dir = adParamInput);
  // The same, taking the value over instead of copying it.
  void AddParameter(std::u16string_view name, DataTypeEnum type, LONG size, com::Variant&& value,
                    ParameterDirectionEnum dir = adParamInput);
  // A new value for the input parameter at `index` (0-based, in the order added), for
  // executing the same statement again with other values.
  void SetParameterValue(std::size_t index, com::Variant&& value);
  // New texts for the input parameters from `first` on, each written over the parameter's
  // last text where that is one.
  void SetParameterTexts(std::size_t first, std::span<const std::u16string_view> texts);
  Recordset Execute(LONG* recordsAffected = nullptr, LONG options = -1);
  _Command* get() const { return p_.get(); }

 private:
  com::ComPtr<_Command> p_;
};

class Recordset {
 public:
  Recordset() = default;
  explicit Recordset(com::ComPtr<_Recordset> p) : p_(std::move(p)) {}
  static Recordset Create();
  void SetCursorLocation(CursorLocationEnum loc);
  void Open(std::u16string_view source, const Connection& cn,
            CursorTypeEnum cursor = adOpenUnspecified, LockTypeEnum lock = adLockUnspecified,
            LONG options = -1);
  void Open(const Command& source, CursorTypeEnum cursor = adOpenUnspecified,
            LockTypeEnum lock = adLockUnspecified, LONG options = -1);
  void OpenFabricated();  // Open with no source and no connection
  void Disconnect();      // ActiveConnection = Nothing
  LONG State() const;
  bool BOF() const;
  bool IsEOF() const;
  LONG RecordCount() const;
  void MoveFirst();
  void MoveNext();
  void MovePrevious();
  void MoveLast();
  LONG FieldCount() const;
  Field_ Fields(std::u16string_view name) const;
  Field_ Fields(LONG index) const;
  void AppendField(std::u16string_view name, DataTypeEnum type, LONG definedSize = 0,
                   LONG attrib = adFldIsNullable);
  void AddNew();
  void Update();
  // Rows of a fabricated recordset, as AddNew, each field's Value and Update per row (the
  // values moved in where the recordset is ours); it stands on the last row added.
  void AppendRows(std::vector<std::vector<com::Variant>> rows);
  // The same with the rows in one block (platform/ado/provider.h), taken over whole where the
  // recordset is ours and has no rows yet.
  void AppendRowBlock(provider::Rows rows);
  // Reads the rows from the current one on, each row's values (one per field, as each
  // field's Value gives them; held by the recordset, so valid during the call only) going to
  // `row`, which returns whether it took the row: a row taken is moved past as MoveNext
  // would, and reading stops at the first row not taken (then the current one) or at EOF.
  // Our own recordsets are read under one lock for all the rows, so `row` must not call
  // into this recordset.
  void ReadRows(const std::function<bool(std::span<const com::Variant>)>& row);
  void Close();
  _Recordset* get() const { return p_.get(); }
  const com::ComPtr<_Recordset>& ptr() const { return p_; }
  _Recordset* Detach() { return p_.Detach(); }
  explicit operator bool() const { return static_cast<bool>(p_); }
  void Release() { p_.Reset(); }

 private:
  com::ComPtr<_Recordset> p_;
};

}  // namespace ado
