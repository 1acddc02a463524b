// What a call gave back, detached from COM, and its two printed forms: aligned text for
// people and one JSON object for scripts.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orlinde::cli {

struct Table;

struct Value {
  enum class Kind {
    Empty,
    Null,
    Bool,
    Integer,
    Real,
    Text,
    Bytes,
    Recordset,
    NoObject,  // a null object reference ("Nothing"): no recordset
    Object,    // an object that is not a recordset
    ErrorCode,
  };
  Kind kind = Kind::Empty;
  std::int64_t integer = 0;  // Integer, ErrorCode, and Bool's stored value (-1 or other)
  double real = 0;
  std::u16string text;
  std::vector<std::uint8_t> bytes;
  std::shared_ptr<const Table> table;

  static Value Empty() { return {}; }
  static Value Null() { return Make(Kind::Null); }
  static Value Bool(std::int64_t stored) {
    Value v = Make(Kind::Bool);
    v.integer = stored;
    return v;
  }
  static Value Integer(std::int64_t i) {
    Value v = Make(Kind::Integer);
    v.integer = i;
    return v;
  }
  static Value Real(double d) {
    Value v = Make(Kind::Real);
    v.real = d;
    return v;
  }
  static Value Text(std::u16string s) {
    Value v = Make(Kind::Text);
    v.text = std::move(s);
    return v;
  }
  static Value Bytes(std::vector<std::uint8_t> b) {
    Value v = Make(Kind::Bytes);
    v.bytes = std::move(b);
    return v;
  }
  static Value Recordset(std::shared_ptr<const Table> t) {
    Value v = Make(Kind::Recordset);
    v.table = std::move(t);
    return v;
  }
  static Value NoObject() { return Make(Kind::NoObject); }
  static Value Object() { return Make(Kind::Object); }
  static Value ErrorCode(std::int64_t code) {
    Value v = Make(Kind::ErrorCode);
    v.integer = code;
    return v;
  }

 private:
  static Value Make(Kind k) {
    Value v;
    v.kind = k;
    return v;
  }
};

struct Table {
  std::vector<std::u16string> fields;
  std::vector<std::vector<Value>> rows;
  std::int64_t recordCount = 0;  // as the recordset reports it (-1 when it cannot count)
};

struct ErrorDetail {
  std::int32_t number = 0;
  std::u16string source;
  std::u16string description;
};

struct CallOutcome {
  bool invoked = true;  // false when the object could not be created or described
  std::int32_t hresult = 0;
  Value result;
  std::vector<std::pair<std::u16string, Value>> out;  // by-reference parameters, in order
  std::optional<ErrorDetail> error;                   // set when the call failed
};

nlohmann::ordered_json ToJson(const Value& v);
// {"hresult": N, "return": R, "out": {...}} and, for a failed call, "error".
nlohmann::ordered_json ToJson(const CallOutcome& outcome);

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
