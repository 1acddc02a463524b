// Between the command's plain data and COM: fabricated recordsets from table input, and
// call results (variants, recordsets) read into Values.
#pragma once

#include <memory>

#include "platform/ado/ado.h"
#include "platform/com/variant.h"
#include "tools/orlinde/output.h"
#include "tools/orlinde/table_input.h"

namespace orlinde::cli {

// A client-side recordset holding the rows, every field adVarWChar and nullable, positioned
// on its first record. Throws com::Error.
ado::Recordset BuildRecordset(const TableData& table);

// Reads a value; a recordset is read whole (from its first record). Follows one VT_BYREF.
Value ReadValue(const com::VARIANT& v);
std::shared_ptr<Table> ReadRecordset(ado::_Recordset* rs);

}  // namespace orlinde::cli
