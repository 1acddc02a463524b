// Rows given on the command line as a file, for recordset parameters.
//
// JSON (the wire's recordset form, platform/wire/wire.h): {"fields": ["SortID", ...], "rows":
// [["1", ...], ...]}. A cell is a string, a number (its JSON text), true/false ("True"/"False") or
// null (Null). "record_count", as `call --json` prints it, is accepted and ignored, so a printed
// recordset can be fed back.
//
// CSV (RFC 4180): the first record names the fields; records end with CR LF or LF; a field
// may be enclosed in double quotes, with a doubled quote inside, and then holds commas and
// line breaks. An empty unquoted field is Null; "" is the empty text (as PostgreSQL's COPY
// reads CSV). Every record has as many fields as the header; blank lines at the end are
// ignored.
//
// Both: UTF-8 (an initial byte-order mark is skipped), field names non-empty and distinct
// without regard to case. Errors are UsageError with the place and the reason.
#pragma once

#include <string_view>

#include "platform/wire/values.h"

namespace orlinde::cli {

using wire::Cell;  // nullopt is Null
using wire::TableData;

TableData ParseJsonTable(std::string_view json);
TableData ParseCsvTable(std::string_view csv);

}  // namespace orlinde::cli
