// NAME=VALUE arguments of `orlinde call`, read against the parameter's declared type.
//
//   text (BSTR)       as written
//   long, short, byte decimal integer in range
//   double            decimal number
//   Boolean           true / false (-1 / 0, any case), or an integer passed unchanged
//   VARIANT           null, empty, text:ANYTHING, @PATH (the file's bytes as a byte array),
//                     true / false, an integer, a decimal number; anything else is text
//   object            @PATH.json or @PATH.csv (a recordset built from the file), or
//                     nothing / null for no object
//
// A parameter that is not given is passed empty: empty text, Empty, False, 0, no object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/types.h"

namespace orlinde::cli {

struct Assignment {
  std::string name;
  std::string value;
};
// Splits at the first '='; UsageError without one or with an empty name.
Assignment SplitAssignment(std::string_view arg);

// What an argument becomes, before any file is read.
struct ArgValue {
  enum class Form {
    Text,
    Integer,
    Real,
    Bool,
    Null,
    Empty,
    FileBytes,
    JsonTable,
    CsvTable,
    NoObject
  };
  Form form = Form::Empty;
  std::u16string text;       // Text
  std::int64_t integer = 0;  // Integer, Bool (the stored VARIANT_BOOL)
  double real = 0;           // Real
  std::string path;          // FileBytes, JsonTable, CsvTable
};

// How a parameter of declared type vt (VT_BSTR, VT_I4, ..., VT_DISPATCH for objects) reads
// its text; UsageError with the reason when it cannot. `name` only names it in messages.
ArgValue ParseArgValue(com::VARTYPE vt, std::string_view name, std::string_view text);
// The value of a parameter that was not given.
ArgValue DefaultArgValue(com::VARTYPE vt);

// The declared type as IDL writes it, for messages and help ("BSTR", "VARIANT_BOOL", ...).
std::string TypeName(com::VARTYPE vt, std::u16string_view iface);

}  // namespace orlinde::cli
