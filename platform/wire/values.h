// What a call takes and gives back, detached from COM: the plain data that the command line,
// the application server and a client-side proxy exchange.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wire {

struct Table;
// A recordset's rows made into something else as they were read (see wire.h's RowSink).
struct MadeRows;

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

// A field's ADO type (DataTypeEnum) and defined size.
struct FieldType {
  std::int32_t type = 0;
  std::int32_t size = 0;
};

struct Table {
  std::vector<std::u16string> fields;
  std::vector<FieldType> types;  // one per field where known, else empty
  std::vector<std::vector<Value>> rows;
  std::int64_t recordCount = 0;  // as the recordset reports it (-1 when it cannot count)
  std::shared_ptr<const MadeRows> made;  // set instead of `rows` by a reader's RowSink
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

// Rows given by a caller for a recordset parameter: text cells, nullopt is Null.
using Cell = std::optional<std::u16string>;
struct TableData {
  std::vector<std::u16string> fields;
  std::vector<FieldType> types;  // one per field where given, else empty
  std::vector<std::vector<Cell>> rows;
};

// A method as a client needs to know it: its parameters' names, declared types (VARTYPE
// values) and flags (PARAMFLAG_FIN/FOUT), and whether it has a result.
struct ParamShape {
  std::u16string name;
  std::uint16_t vt = 0;
  std::uint8_t flags = 0;
  std::u16string iface;  // interface-typed parameters: e.g. "_Recordset"
};
struct MethodShape {
  std::u16string name;
  std::int32_t dispid = 0;
  std::vector<ParamShape> params;
  std::uint16_t retvalVt = 0;  // VT_EMPTY: none
  std::u16string retvalIface;
};

// A class's dual interface as a host describes it to clients.
struct ClassShape {
  std::u16string progId;
  std::u16string interfaceName;
  std::u16string iid;  // "{...}"
  std::vector<MethodShape> methods;
};

// Input that cannot be read: the one-line reason.
// The reason is one line whatever the request's names hold: their control characters are
// written as \xNN, so a name cannot forge another line of an answer or a log.
class DecodeError : public std::runtime_error {
 public:
  explicit DecodeError(const std::string& reason) : std::runtime_error(OneLine(reason)) {}

 private:
  static std::string OneLine(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7F) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += "\\x";
        out += kHex[u >> 4];
        out += kHex[u & 0xF];
      } else {
        out += c;
      }
    }
    return out;
  }
};

}  // namespace wire
