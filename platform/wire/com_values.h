// Between the wire's plain values and COM: reading call results, making arguments of the
// declared types, and the late-bound call itself (as a script client makes it).
#pragma once

#include <memory>
#include <vector>

#include "platform/ado/ado.h"
#include "platform/com/dispatch.h"
#include "platform/com/typeinfo.h"
#include "platform/com/variant.h"
#include "platform/wire/values.h"
#include "platform/wire/wire.h"

namespace wire {

MethodShape ShapeOf(const com::MethodDesc& method);
std::vector<MethodShape> ShapesOf(const com::InterfaceDesc& iface);
// The method named so, without regard to ASCII case; null when there is none.
const MethodShape* FindMethod(const std::vector<MethodShape>& methods, std::u16string_view name);
// The index of the parameter named so, without regard to ASCII case.
std::optional<std::size_t> FindParam(const MethodShape& method, std::u16string_view name);

// Reads a value; a recordset is read whole (from its first record). Follows one VT_BYREF.
Value ReadValue(const com::VARIANT& v);
std::shared_ptr<Table> ReadRecordset(ado::_Recordset* rs);

// A client-side recordset holding the rows, positioned on its first record. Fields have the
// table's types and sizes where it carries them (a cell converted to its field's type), else
// they are adVarWChar and nullable. Throws com::Error.
ado::Recordset BuildRecordset(const Table& table);

// DecodeOutcome for a client that makes COM values of the answer: each recordset's cells are
// read straight into the cells BuildRecordset gives its recordset, without a Value per cell.
// Such a recordset value is for BuildRecordset only, once: written out it
// would have no rows.
CallOutcome DecodeOutcomeForClient(std::string_view doc, const MethodShape& method);
// The same, the answer read as it arrives (see DecodeOutcome): after its last byte only the
// last piece remains to read. Where the reading fails, nothing of what was read is kept.
CallOutcome DecodeOutcomeForClient(const ReadMore& more, std::size_t size,
                                   const MethodShape& method);

// The value as an argument of the parameter's declared type; DecodeError names the parameter
// and what it takes. DefaultArgument: the value of a parameter not given (empty text, Empty,
// False, 0, no object).
com::Variant ToArgument(const Value& v, const ParamShape& p);
com::Variant DefaultArgument(const ParamShape& p);

// Calls `method` through IDispatch by name (GetIDsOfNames, then Invoke), storage[i] holding
// parameter i; by-reference parameters are passed pointing into it. Reads the result and
// every by-reference parameter afterwards; a failed call carries its error info.
CallOutcome InvokeByName(com::IDispatch* obj, const MethodShape& method,
                         std::vector<com::Variant>& storage);
class JsonWriter;
// The same call, giving its answer document as EncodeOutcome(InvokeByName(…)) would, byte
// for byte, with recordsets written straight from their rows; `hresult` receives the call's.
// `result`, when not null, receives the call's result rather than its being released here.
// With `into`, a called method's answer is written there (which may hand it on in pieces)
// and what it still holds is returned.
std::string InvokeToAnswer(com::IDispatch* obj, const MethodShape& method,
                           std::vector<com::Variant>& storage, std::int32_t* hresult,
                           com::Variant* result = nullptr, JsonWriter* into = nullptr);

// The recordset as EncodeValue(ReadValue(…)) writes it, from its first record.
void WriteRecordset(JsonWriter& w, ado::_Recordset* rs);

// ---- A client-side proxy's half ----------------------------------------------------
// The request for `method` from the arguments as IDispatch::Invoke receives them (last to
// first; by-reference parameters as VT_BYREF). Recordsets and byte arrays travel by value;
// DecodeError for an argument that cannot travel (an object that is not a recordset) or
// a wrong count.
CallRequest RequestFromArgs(std::string progId, const MethodShape& method,
                            const com::DISPPARAMS& params);
// Writes an answer back as the in-process call would have left it: every by-reference
// argument replaced with the value that came back, the result into `result` (when not
// null), and for a failed call its error into `excep` (when not null). Returns the HRESULT
// the call returns: the answer's, or DISP_E_EXCEPTION with the error in `excep`.
com::HRESULT ApplyOutcome(const CallOutcome& outcome, const MethodShape& method,
                          com::DISPPARAMS* params, com::VARIANT* result, com::EXCEPINFO* excep);
// A disconnected client-side recordset holding the table, each field typed after its values
// (integers, numbers, Booleans, text, bytes; a field of only Nulls is text).
ado::Recordset MakeRecordset(const Table& table);

// An object created for late-bound calls: by ProgID (or "{clsid}"), as in-process callers
// create it (through the catalog), with its methods read from its type information. When it
// cannot be created or described, `failure` holds the outcome that says why.
struct CallTarget {
  com::ComPtr<com::IDispatch> object;
  std::vector<MethodShape> methods;
  std::u16string interfaceName;  // the dual interface the methods belong to
  std::u16string iid;            // "{...}"
  std::optional<CallOutcome> failure;
};
CallTarget CreateCallTarget(std::u16string_view progIdOrClsid);

}  // namespace wire
