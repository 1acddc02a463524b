#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "platform/com/utf.h"
#include "platform/wire/wire.h"

namespace wire {
namespace {

// Members keep the order they were written in.
using Json = nlohmann::ordered_json;
using OrderedJson = nlohmann::ordered_json;

// Deeper documents are no request or recordset of ours; the limit keeps the parser's and the
// value's recursion far from the stack's end.
constexpr int kMaxDepth = 64;

std::string Utf8(std::u16string_view s) {
  return com::Utf16ToUtf8(s);
}

std::string Dump(const OrderedJson& j) {
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the tag.
std::string Reason(const nlohmann::json::exception& e) {
  std::string what = e.what();
  if (auto pos = what.find("] "); pos != std::string::npos) what.erase(0, pos + 2);
  return what;
}

Json Parse(std::string_view text) {
  auto limit = [](int depth, Json::parse_event_t, Json&) {
    if (depth > kMaxDepth) {
      throw DecodeError("invalid JSON: nested deeper than " + std::to_string(kMaxDepth));
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), limit);
  } catch (const nlohmann::json::exception& e) {  // also a number out of range
    throw DecodeError("invalid JSON: " + Reason(e));
  }
}

OrderedJson TypesJson(const std::vector<FieldType>& types) {
  OrderedJson list = OrderedJson::array();
  for (const auto& t : types) list.push_back(OrderedJson::array({t.type, t.size}));
  return list;
}

std::optional<std::int64_t> IntegerOf(const Json& j);

// "field_types" of a recordset, one [TYPE, SIZE] per field.
std::vector<FieldType> TypesOf(const Json& list, std::size_t fields, const std::string& where) {
  std::vector<FieldType> types;
  if (!list.is_array() || list.size() != fields) {
    throw DecodeError(where + ": \"field_types\" has one [TYPE, SIZE] per field");
  }
  for (const auto& ft : list) {
    std::optional<std::int64_t> type, size;
    if (ft.is_array() && ft.size() == 2) {
      type = IntegerOf(ft[0]);
      size = IntegerOf(ft[1]);
    }
    if (!type || !size || *type < 0 || *type > 0xFFFF || *size < 0 || *size > INT32_MAX) {
      throw DecodeError(where + ": a field type is [TYPE, SIZE]");
    }
    types.push_back({static_cast<std::int32_t>(*type), static_cast<std::int32_t>(*size)});
  }
  return types;
}

OrderedJson ToJson(const Value& v) {
  using J = OrderedJson;
  switch (v.kind) {
    case Value::Kind::Empty:
      return J{{"empty", true}};
    case Value::Kind::Null:
    case Value::Kind::NoObject:
      return nullptr;
    case Value::Kind::Bool:
      return v.integer != 0;
    case Value::Kind::Integer:
      return v.integer;
    case Value::Kind::Real:
      return v.real;
    case Value::Kind::Text:
      return Utf8(v.text);
    case Value::Kind::Bytes:
      return J{{"bytes_base64", Base64Encode(v.bytes)}};
    case Value::Kind::Recordset: {
      J fields = J::array();
      for (const auto& f : v.table->fields) fields.push_back(Utf8(f));
      J rows = J::array();
      for (const auto& row : v.table->rows) {
        J cells = J::array();
        for (const auto& cell : row) cells.push_back(ToJson(cell));
        rows.push_back(std::move(cells));
      }
      J out{{"fields", std::move(fields)},
            {"rows", std::move(rows)},
            {"record_count", v.table->recordCount}};
      if (!v.table->types.empty()) out["field_types"] = TypesJson(v.table->types);
      return out;
    }
    case Value::Kind::Object:
      return J{{"object", true}};
    case Value::Kind::ErrorCode:
      return J{{"error_code", v.integer}};
  }
  return nullptr;
}

OrderedJson ToJson(const CallOutcome& outcome) {
  OrderedJson j;
  j["hresult"] = outcome.hresult;
  j["return"] = ToJson(outcome.result);
  j["out"] = OrderedJson::object();
  for (const auto& [name, value] : outcome.out) j["out"][Utf8(name)] = ToJson(value);
  if (outcome.error) {
    j["error"] = {{"number", outcome.error->number},
                  {"source", Utf8(outcome.error->source)},
                  {"description", Utf8(outcome.error->description)}};
  }
  return j;
}

std::u16string Utf16(const Json& s) {
  return com::Utf8ToUtf16(s.get_ref<const std::string&>());
}

// ASCII case folding, for names that compare without regard to case.
std::u16string Folded(std::u16string_view s) {
  std::u16string f(s);
  for (char16_t& c : f) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
  }
  return f;
}

Cell TableCell(const Json& v, std::size_t row, std::size_t column) {
  switch (v.type()) {
    case Json::value_t::null:
      return std::nullopt;
    case Json::value_t::string:
      return Utf16(v);
    case Json::value_t::boolean:
      return v.get<bool>() ? std::u16string(u"True") : std::u16string(u"False");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return com::Utf8ToUtf16(v.dump());
    default:
      throw DecodeError("row " + std::to_string(row + 1) + ", field " + std::to_string(column + 1) +
                        ": a cell is a string, a number, true, false or null");
  }
}

TableData TableOf(const Json& doc, const std::string& where) {
  if (!doc.is_object()) throw DecodeError(where + ": expected an object with fields and rows");
  for (const auto& [key, value] : doc.items()) {
    if (key != "fields" && key != "rows" && key != "record_count" && key != "field_types") {
      throw DecodeError(where + ": unknown member \"" + key +
                        "\" (expected fields, rows and optionally record_count, field_types)");
    }
  }
  auto fields = doc.find("fields");
  auto rows = doc.find("rows");
  if (fields == doc.end() || !fields->is_array()) {
    throw DecodeError(where + ": \"fields\" must be an array of field names");
  }
  if (rows == doc.end() || !rows->is_array()) {
    throw DecodeError(where + ": \"rows\" must be an array of rows");
  }
  TableData table;
  table.fields.reserve(fields->size());
  for (const auto& name : *fields) {
    if (!name.is_string()) throw DecodeError(where + ": a field name must be a string");
    table.fields.push_back(Utf16(name));
  }
  CheckFieldNames(table.fields, where);
  if (auto types = doc.find("field_types"); types != doc.end()) {
    table.types = TypesOf(*types, table.fields.size(), where);
  }
  table.rows.reserve(rows->size());
  for (std::size_t r = 0; r < rows->size(); ++r) {
    const auto& row = (*rows)[r];
    if (!row.is_array() || row.size() != table.fields.size()) {
      throw DecodeError(where + ": row " + std::to_string(r + 1) + " must be an array of " +
                        std::to_string(table.fields.size()) + " cells");
    }
    std::vector<Cell> cells;
    cells.reserve(row.size());
    for (std::size_t c = 0; c < row.size(); ++c) cells.push_back(TableCell(row[c], r, c));
    table.rows.push_back(std::move(cells));
  }
  return table;
}

bool HasOnly(const Json& obj, std::initializer_list<const char*> keys) {
  for (const auto& [key, value] : obj.items()) {
    bool known = false;
    for (const char* k : keys) known = known || key == k;
    if (!known) return false;
  }
  return true;
}

std::optional<std::int64_t> IntegerOf(const Json& j) {
  // is_number_integer() holds for unsigned numbers too.
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
  }
  if (j.is_number_integer()) return j.get<std::int64_t>();
  return std::nullopt;
}

// A value in one of the printed forms. `tableCells`: a recordset's cells are read as the
// input rules read them (text or Null), as a caller's recordset holds only those.
Value ValueOf(const Json& j, const std::string& where) {
  switch (j.type()) {
    case Json::value_t::null:
      return Value::Null();
    case Json::value_t::boolean:
      return Value::Bool(j.get<bool>() ? -1 : 0);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      auto i = IntegerOf(j);
      if (!i) throw DecodeError(where + ": the integer is out of range");
      return Value::Integer(*i);
    }
    case Json::value_t::number_float:
      return Value::Real(j.get<double>());
    case Json::value_t::string:
      return Value::Text(Utf16(j));
    case Json::value_t::object: {
      if (j.size() == 1 && j.contains("empty") && j["empty"] == true) return Value::Empty();
      if (j.size() == 1 && j.contains("bytes_base64") && j["bytes_base64"].is_string()) {
        auto bytes = Base64Decode(j["bytes_base64"].get_ref<const std::string&>());
        if (!bytes) throw DecodeError(where + ": bytes_base64 is not Base64");
        return Value::Bytes(std::move(*bytes));
      }
      if (j.size() == 1 && j.contains("object") && j["object"] == true) return Value::Object();
      if (j.size() == 1 && j.contains("error_code")) {
        auto code = IntegerOf(j["error_code"]);
        if (!code) throw DecodeError(where + ": error_code must be an integer");
        return Value::ErrorCode(*code);
      }
      if (j.contains("fields") || j.contains("rows"))
        return Value::Recordset(ToTable(TableOf(j, where)));
      throw DecodeError(where +
                        ": an object value is {\"empty\":true}, {\"bytes_base64\":…} or a "
                        "recordset {\"fields\":…,\"rows\":…}");
    }
    default:
      throw DecodeError(where + ": an array is not a value");
  }
}

// A value of an answer: recordset cells keep their kinds.
Value AnswerValue(const Json& j, bool objectTyped, const std::string& where) {
  if (j.is_null()) return objectTyped ? Value::NoObject() : Value::Null();
  if (j.is_object() && j.contains("fields")) {
    auto fields = j.find("fields");
    auto rows = j.find("rows");
    if (!fields->is_array() || rows == j.end() || !rows->is_array()) {
      throw DecodeError(where + ": a recordset has fields and rows");
    }
    auto t = std::make_shared<Table>();
    for (const auto& f : *fields) {
      if (!f.is_string()) throw DecodeError(where + ": a field name must be a string");
      t->fields.push_back(Utf16(f));
    }
    for (const auto& row : *rows) {
      if (!row.is_array()) throw DecodeError(where + ": a row is an array");
      std::vector<Value> cells;
      cells.reserve(row.size());
      for (const auto& c : row) cells.push_back(AnswerValue(c, false, where));
      t->rows.push_back(std::move(cells));
    }
    if (auto types = j.find("field_types"); types != j.end()) {
      t->types = TypesOf(*types, t->fields.size(), where);
    }
    auto count = j.find("record_count");
    t->recordCount = count != j.end() && IntegerOf(*count)
                         ? *IntegerOf(*count)
                         : static_cast<std::int64_t>(t->rows.size());
    return Value::Recordset(std::move(t));
  }
  return ValueOf(j, where);
}

bool ObjectTyped(std::uint16_t vt) {
  return vt == 9 || vt == 13;  // VT_DISPATCH, VT_UNKNOWN
}

std::int32_t Int32Of(const Json& j, const std::string& where) {
  auto i = IntegerOf(j);
  if (!i || *i < std::numeric_limits<std::int32_t>::min() ||
      *i > std::numeric_limits<std::int64_t>::max()) {
    throw DecodeError(where + " must be an integer");
  }
  // HRESULTs may be written unsigned by other clients.
  if (*i > std::numeric_limits<std::int32_t>::max()) {
    if (*i > 0xFFFFFFFFLL) throw DecodeError(where + " is out of range");
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(*i));
  }
  return static_cast<std::int32_t>(*i);
}

std::string TextOf(const Json& j, const char* member, const std::string& where) {
  auto it = j.find(member);
  if (it == j.end() || !it->is_string()) {
    throw DecodeError(where + ": \"" + member + "\" must be a string");
  }
  return it->get<std::string>();
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int d[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        d[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // a digit after padding
      d[k] = digit(c);
      if (d[k] < 0) return std::nullopt;
    }
    std::uint32_t v = (d[0] << 18) | (d[1] << 12) | (d[2] << 6) | d[3];
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

std::string EncodeOutcome(const CallOutcome& outcome) {
  return Dump(ToJson(outcome));
}

std::string EncodeValue(const Value& v) {
  return Dump(ToJson(v));
}

CallOutcome DecodeOutcome(std::string_view doc, const MethodShape& method) {
  const std::string where = "answer";
  Json j = Parse(doc);
  if (!j.is_object()) throw DecodeError("answer: expected an object");
  CallOutcome o;
  auto hr = j.find("hresult");
  if (hr == j.end()) throw DecodeError("answer: no hresult");
  o.hresult = Int32Of(*hr, "answer: hresult");
  auto ret = j.find("return");
  o.result = ret == j.end() ? Value::Empty()
                            : AnswerValue(*ret, ObjectTyped(method.retvalVt), "answer: return");
  auto out = j.find("out");
  if (out != j.end()) {
    if (!out->is_object()) throw DecodeError("answer: \"out\" must be an object");
    // In the method's order, as the in-process call lists them.
    for (const auto& p : method.params) {
      auto it = out->find(Utf8(p.name));
      if (it == out->end()) continue;
      o.out.emplace_back(p.name, AnswerValue(*it, ObjectTyped(p.vt), "answer: " + Utf8(p.name)));
    }
  }
  auto err = j.find("error");
  if (err != j.end() && !err->is_null()) {
    if (!err->is_object()) throw DecodeError("answer: \"error\" must be an object");
    ErrorDetail d;
    auto number = err->find("number");
    d.number = number == err->end() ? o.hresult : Int32Of(*number, "answer: error number");
    d.source = com::Utf8ToUtf16(TextOf(*err, "source", where));
    d.description = com::Utf8ToUtf16(TextOf(*err, "description", where));
    o.error = std::move(d);
  }
  bool hasByRef = false;
  for (const auto& p : method.params) hasByRef = hasByRef || (p.flags & 2);  // PARAMFLAG_FOUT
  o.invoked = !(o.error && hasByRef && o.out.empty());
  return o;
}

TableData DecodeTable(std::string_view json) {
  return TableOf(Parse(json), "JSON recordset");
}

void CheckFieldNames(const std::vector<std::u16string>& fields, const std::string& where) {
  if (fields.empty()) throw DecodeError(where + ": no fields");
  std::unordered_set<std::u16string> seen;
  seen.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].empty()) {
      throw DecodeError(where + ": field " + std::to_string(i + 1) + " has no name");
    }
    if (!seen.insert(Folded(fields[i])).second) {
      throw DecodeError(where + ": field \"" + Utf8(fields[i]) + "\" is named twice");
    }
  }
}

std::shared_ptr<Table> ToTable(const TableData& data) {
  auto t = std::make_shared<Table>();
  t->fields = data.fields;
  t->types = data.types;
  t->rows.reserve(data.rows.size());
  for (const auto& row : data.rows) {
    std::vector<Value> cells;
    cells.reserve(row.size());
    for (const auto& c : row) cells.push_back(c ? Value::Text(*c) : Value::Null());
    t->rows.push_back(std::move(cells));
  }
  t->recordCount = static_cast<std::int64_t>(t->rows.size());
  return t;
}

std::string EncodeRequest(const CallRequest& request) {
  OrderedJson j;
  j["progid"] = request.progId;
  j["method"] = request.method;
  j["params"] = OrderedJson::object();
  for (const auto& [name, value] : request.params) {
    OrderedJson v = ToJson(value);
    // An integer that is not a Boolean's True or False goes as the integer it is, so that
    // the callee gets it unchanged.
    if (value.kind == Value::Kind::Bool && value.integer != -1 && value.integer != 0) {
      v = value.integer;
    }
    j["params"][Utf8(name)] = std::move(v);
  }
  return Dump(j);
}

CallRequest DecodeRequest(std::string_view body) {
  Json j = Parse(body);
  if (!j.is_object()) throw DecodeError("the request must be a JSON object");
  if (!HasOnly(j, {"progid", "method", "params"})) {
    for (const auto& [key, value] : j.items()) {
      if (key != "progid" && key != "method" && key != "params") {
        throw DecodeError("unknown member \"" + key + "\" (expected progid, method, params)");
      }
    }
  }
  CallRequest r;
  r.progId = TextOf(j, "progid", "the request");
  r.method = TextOf(j, "method", "the request");
  if (r.progId.empty()) throw DecodeError("the request names no class");
  if (r.method.empty()) throw DecodeError("the request names no method");
  auto params = j.find("params");
  if (params != j.end()) {
    if (!params->is_object()) throw DecodeError("\"params\" must be an object of NAME: VALUE");
    r.params.reserve(params->size());
    for (const auto& [name, value] : params->items()) {
      if (name.empty()) throw DecodeError("a parameter has no name");
      r.params.emplace_back(com::Utf8ToUtf16(name), ValueOf(value, "\"" + name + "\""));
    }
  }
  return r;
}

std::string EncodeDescription(std::string_view progId, const std::vector<MethodShape>& methods) {
  OrderedJson j;
  j["progid"] = std::string(progId);
  OrderedJson list = OrderedJson::array();
  for (const auto& m : methods) {
    OrderedJson params = OrderedJson::array();
    for (const auto& p : m.params) {
      params.push_back(
          {{"name", Utf8(p.name)}, {"vt", p.vt}, {"flags", p.flags}, {"iface", Utf8(p.iface)}});
    }
    list.push_back({{"name", Utf8(m.name)},
                    {"dispid", m.dispid},
                    {"params", std::move(params)},
                    {"retval", {{"vt", m.retvalVt}, {"iface", Utf8(m.retvalIface)}}}});
  }
  j["methods"] = std::move(list);
  return Dump(j);
}

std::vector<MethodShape> DecodeDescription(std::string_view doc) {
  const std::string where = "class description";
  Json j = Parse(doc);
  if (!j.is_object() || !j.contains("methods") || !j["methods"].is_array()) {
    throw DecodeError(where + ": expected an object with methods");
  }
  auto small = [&](const Json& v, const char* what) {
    auto i = IntegerOf(v);
    if (!i || *i < 0 || *i > 0xFFFF) throw DecodeError(where + ": bad " + what);
    return static_cast<std::uint16_t>(*i);
  };
  std::vector<MethodShape> methods;
  for (const auto& m : j["methods"]) {
    if (!m.is_object()) throw DecodeError(where + ": a method is an object");
    MethodShape s;
    s.name = com::Utf8ToUtf16(TextOf(m, "name", where));
    // Without dispatch IDs the methods are numbered from 1 in their order.
    std::optional<std::int64_t> id = static_cast<std::int64_t>(methods.size() + 1);
    if (m.contains("dispid")) id = IntegerOf(m["dispid"]);
    if (!id || *id < INT32_MIN || *id > INT32_MAX) throw DecodeError(where + ": bad dispid");
    s.dispid = static_cast<std::int32_t>(*id);
    if (m.contains("params")) {
      if (!m["params"].is_array()) throw DecodeError(where + ": params is an array");
      for (const auto& p : m["params"]) {
        if (!p.is_object()) throw DecodeError(where + ": a parameter is an object");
        ParamShape ps;
        ps.name = com::Utf8ToUtf16(TextOf(p, "name", where));
        ps.vt = small(p.value("vt", Json(0)), "vt");
        ps.flags = static_cast<std::uint8_t>(small(p.value("flags", Json(0)), "flags"));
        if (p.contains("iface")) ps.iface = com::Utf8ToUtf16(TextOf(p, "iface", where));
        s.params.push_back(std::move(ps));
      }
    }
    if (m.contains("retval") && m["retval"].is_object()) {
      const Json& r = m["retval"];
      s.retvalVt = small(r.value("vt", Json(0)), "vt");
      if (r.contains("iface")) s.retvalIface = com::Utf8ToUtf16(TextOf(r, "iface", where));
    }
    methods.push_back(std::move(s));
  }
  return methods;
}

}  // namespace wire

namespace wire {

std::string EncodeClassShape(const ClassShape& shape) {
  Json j = Parse(EncodeDescription(Utf8(shape.progId), shape.methods));
  j["interface"] = {{"name", Utf8(shape.interfaceName)}, {"iid", Utf8(shape.iid)}};
  return Dump(j);
}

ClassShape DecodeClassShape(std::string_view doc) {
  const std::string where = "class description";
  ClassShape s;
  s.methods = DecodeDescription(doc);
  Json j = Parse(doc);
  if (j.contains("progid")) s.progId = com::Utf8ToUtf16(TextOf(j, "progid", where));
  if (auto iface = j.find("interface"); iface != j.end()) {
    if (!iface->is_object()) throw DecodeError(where + ": \"interface\" is an object");
    s.interfaceName = com::Utf8ToUtf16(TextOf(*iface, "name", where));
    s.iid = com::Utf8ToUtf16(TextOf(*iface, "iid", where));
  }
  return s;
}

bool IsClassDescription(std::string_view doc) {
  try {
    Json j = Parse(doc);
    return j.is_object() && j.contains("methods");
  } catch (const DecodeError&) {
    return false;
  }
}

std::string EncodeDescribeRequest(std::string_view progId) {
  Json j;
  j["progid"] = std::string(progId);
  return Dump(j);
}

}  // namespace wire
