// The one wire shape of a call, shared by `orlinde call --json`, the application server and
// client-side proxies: JSON text in, JSON text out. Values take the forms the answer
// document prints:
//
//   text "…"  integer 7  number 2.5  true/false  null  {"empty":true}
//   {"bytes_base64":"…"}  recordset {"fields":[…],"rows":[[…],…],"record_count":N}, with
//   "field_types":[[TYPE,SIZE],…] (ADO type and defined size per field) where known
//   {"object":true}  {"error_code":N}
//
// Requests: {"progid":"Orlinde.QC_ArtQc","method":"BillList","params":{"vstrDB":"ERP",…}}.
// Answers: {"hresult":N,"return":V,"out":{NAME:V,…}} and, for a failed call,
// "error":{"number":N,"source":"…","description":"…"}.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wire/values.h"

namespace wire {

// RFC 4648 with padding; decoding refuses anything else (nullopt).
std::string Base64Encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

// ---- Answers ------------------------------------------------------------------------
// The answer document on one line, without a line break; text that is not valid UTF-16 is
// written with U+FFFD in its place.
std::string EncodeOutcome(const CallOutcome& outcome);
std::string EncodeValue(const Value& v);
// Reads an answer document back. `method` tells what null stands for (no object where the
// declared type is an object, else Null) and whether the method ran (an answer without the
// by-reference parameters of a method that has some is one whose object was never called).
CallOutcome DecodeOutcome(std::string_view doc, const MethodShape& method);

// Takes a recordset's cells as an answer is read, for a reader that makes its own rows of
// them (a client-side recordset: platform/wire/com_values.h) rather than Values: the bulk of
// a large answer then costs no Value per cell.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void Clear() = 0;  // "rows" came again: the rows so far are dropped
  virtual void BeginRow() = 0;
  // About how many rows the recordset has in all, guessed once its first row was read, and
  // about how many bytes of the answer are still to come: room for them may be made ahead.
  virtual void Expect(std::size_t /*rows*/, std::size_t /*bytes*/) {}
  // A text cell, its escapes undone; false when it is not well-formed UTF-8. `ascii`: every
  // byte is below 0x80.
  virtual bool Text(std::string_view utf8, bool ascii) = 0;
  virtual void Integer(std::int64_t i) { Cell(Value::Integer(i)); }
  virtual void Real(double d) { Cell(Value::Real(d)); }
  virtual void Cell(Value v) = 0;  // any other cell
  // Once, when the recordset has been read (its fields, types and count are in its Table).
  virtual std::shared_ptr<const MadeRows> Finish() = 0;
};
// DecodeOutcome, each recordset's rows going to a sink `sinks` makes for it: its Table then
// has no rows, and `made` holds what the sink made of them.
CallOutcome DecodeOutcome(std::string_view doc, const MethodShape& method,
                          const std::function<std::unique_ptr<RowSink>()>& sinks);
// Gives the next bytes of a document into `to`, at most `room` of them (room > 0), and 0 once
// the document has ended. What it throws ends the reading that asked.
using ReadMore = std::function<std::size_t(char* to, std::size_t room)>;
// The same, the document read as `more` gives it, each recordset's rows going to their sink
// as they come; `size`, when not 0, is about the document's length. The same result, or the
// same refusal, as from the whole document.
CallOutcome DecodeOutcome(const ReadMore& more, std::size_t size, const MethodShape& method,
                          const std::function<std::unique_ptr<RowSink>()>& sinks);

// ---- Recordsets given as input ------------------------------------------------------
// {"fields":[NAME,…],"rows":[[CELL,…],…]}, "record_count" accepted and ignored. A cell is a
// string, a number (its JSON text), true/false ("True"/"False") or null. Field names are
// non-empty and distinct without regard to ASCII case.
TableData DecodeTable(std::string_view json);
// DecodeError "WHERE: ..." unless the names are non-empty and distinct without regard to
// ASCII case (in time linear in their number).
void CheckFieldNames(const std::vector<std::u16string>& fields, const std::string& where);
// The table as a recordset value of text and Null cells.
std::shared_ptr<Table> ToTable(const TableData& data);

// ---- Requests -----------------------------------------------------------------------
struct CallRequest {
  std::string progId;
  std::string method;
  // In the request's order; values as decoded, without regard to the declared types, which
  // only the callee's description knows (see platform/wire/com_values.h). A recordset's cells
  // are Text or Null.
  std::vector<std::pair<std::u16string, Value>> params;
};
std::string EncodeRequest(const CallRequest& request);
// Throws DecodeError with a one-line reason for anything that is not a request.
CallRequest DecodeRequest(std::string_view body);
// The same through the JSON library's tree alone, which DecodeRequest leaves the unusual
// requests to; for holding the two to one result.
CallRequest DecodeRequestThroughTree(std::string_view body);

// ---- Class descriptions, for clients without type information of their own ----------
// {"progid":"…","methods":[{"name":"…","dispid":N,"params":[{"name":"…","vt":3,"flags":1,
// "iface":""},…],"retval":{"vt":9,"iface":"_Recordset"}},…]}
std::string EncodeDescription(std::string_view progId, const std::vector<MethodShape>& methods);
std::vector<MethodShape> DecodeDescription(std::string_view doc);
// The same with the interface's name and IID, as a proxy serves IDispatch and the early-bound
// interface from it: {"progid":…,"interface":{"name":"…","iid":"{…}"},"methods":[…]}.
// Without the interface, early binding is not offered.
std::string EncodeClassShape(const ClassShape& shape);
ClassShape DecodeClassShape(std::string_view doc);
// Whether an answer to a description request is a description (else the outcome of a class
// that could not be created).
bool IsClassDescription(std::string_view doc);
// {"progid": NAME}, the request for a class's description.
std::string EncodeDescribeRequest(std::string_view progId);

}  // namespace wire
