// What a call gave back, for people: aligned text. (The JSON form, for scripts, is the wire's
// answer document: platform/wire/wire.h.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/wire/values.h"

namespace orlinde::cli {

using wire::CallOutcome;
using wire::ErrorDetail;
using wire::Table;
using wire::Value;

// A recordset as an aligned table: a header, a rule, one line per row; every line starts with
// `indent` and ends with '\n'. Wide characters count two columns.
std::string FormatTable(const Table& table, std::string_view indent);
// One value for people: "True", "Null", "Empty", quoted text (CR LF continues on the next
// line under `indent`), "<N bytes>", a recordset's size line followed by its table.
std::string FormatValue(const Value& v, std::string_view indent);
// The whole outcome: the return value, every by-reference parameter, and for a failed call
// the HRESULT with the error info (only those when the method was never invoked).
std::string FormatOutcome(const CallOutcome& outcome);

// "0x80020009".
std::string HexHresult(std::int32_t hr);

}  // namespace orlinde::cli
