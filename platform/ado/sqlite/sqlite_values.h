// Values between the ADO side and SQLite: the ADO type of a result column, a result value as a
// variant, and a variant bound as a parameter.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/ado/ado.h"
#include "platform/ado/provider.h"
#include "platform/com/variant.h"

namespace ado::sqlite {

// ASCII upper case; a null pointer as the empty text.
std::string Upper(const char* s);

// The ADO type of a declared column type, as a SQL Server column of that type would show;
// none for a column without a declared type or with one that says nothing.
std::optional<provider::Column> FromDeclaredType(const char* declared);

// An expression column takes its type from the value it gave in the first row.
provider::Column FromValue(const com::Variant& v);

// Column `i` of the current row into `cell`, an Empty one, where it stays; while no other
// thread uses the connection. `scratch` is reused from value to value.
void ReadValue(sqlite3_stmt* st, int i, std::u16string& scratch, com::Variant& cell);
// Column i's name as sqlite3_column_name16 gives it, converted by the platform when it is
// well-formed UTF-8 (SQLite's conversion allocates a copy in the statement per column).
std::u16string ColumnName(sqlite3_stmt* st, int i);

// A DATE as 'yyyy-mm-dd hh:nn:ss'.
std::u16string DateText(double date);

// `buffer`, when given, must outlive the binding (StatementUse clears it).
void BindText(sqlite3_stmt* st, int i, std::u16string_view text, std::string* buffer = nullptr);

// Sends `value` the way a column of ADO type `type` receives it; `buffer` as for BindText.
void BindParam(sqlite3_stmt* st, int i, DataTypeEnum type, const com::Variant& value,
               std::string* buffer);

}  // namespace ado::sqlite
