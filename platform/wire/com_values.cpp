/*
 * Converts between the wire's Values and COM VARIANTs in both directions. On the calling side,
 * IDispatch arguments become a request, and the decoded outcome is put back into the caller's
 * by-reference arguments, result and error info. On the serving side, a ProgID becomes an object
 * with method shapes, request values become typed arguments, and the call's outcome is returned as
 * Values or written straight to JSON. Method shapes list parameters in declared order while
 * DISPPARAMS holds them reversed, so index i here is n - 1 - i there. Failures outside an
 * exception pass through the thread's error info.
 */
#include "platform/wire/com_values.h"

#include <algorithm>
#include <limits>

#include "platform/ado/provider.h"
#include "platform/base/utf.h"
#include "platform/com/activation.h"
#include "platform/com/bstr_unwritten.h"
#include "platform/com/by_ref.h"
#include "platform/com/error.h"
#include "platform/com/utf.h"
#include "platform/wire/json_writer.h"

namespace wire {
namespace {

using com::VARIANT;
using com::Variant;

std::string Utf8(std::u16string_view s) {
  return com::Utf16ToUtf8(s);
}

// A value as a VARIANT of its own kind; defined with the answer's conversions below.
Variant ToVariant(const Value& v);

// Raises the refusal as one sentence, such as "name" takes text. Being noreturn, it lets the
// callers' branches end without a value.
[[noreturn]] void Refuse(const ParamShape& p, std::string_view what) {
  throw DecodeError("\"" + Utf8(p.name) + "\" takes " + std::string(what));
}

// Builds a VARIANT of a type for which Variant has no maker used here. `set` must fill the union
// member that belongs to `vt`. The result takes over what was stored, so a string or pointer put
// there must be one it may own.
Variant Typed(com::VARTYPE vt, auto set) {
  VARIANT v;
  com::VariantInit(&v);
  v.vt = vt;
  set(v);
  return Variant::Attach(v);
}

// Checks the kind first and then the range, both ends included, so the callers' narrowing casts
// lose nothing. A real number is refused even when it is whole. With 0 to 255, the integer 300
// gives "300 is out of range (0 to 255)".
std::int64_t IntegerIn(const Value& v, const ParamShape& p, std::int64_t lo, std::int64_t hi,
                       std::string_view what) {
  if (v.kind != Value::Kind::Integer) Refuse(p, what);
  if (v.integer < lo || v.integer > hi) {
    throw DecodeError("\"" + Utf8(p.name) + "\": " + std::to_string(v.integer) +
                      " is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) +
                      ")");
  }
  return v.integer;
}

// A typed null pointer: VT_UNKNOWN stays itself and every other declared type gets VT_DISPATCH.
Variant NoObjectOf(const ParamShape& p) {
  return Typed(p.vt == com::VT_UNKNOWN ? com::VT_UNKNOWN : com::VT_DISPATCH,
               [](VARIANT& v) { v.punkVal = nullptr; });
}

// Error info of a failed platform call: the thread's error info, else the fallback text.
ErrorDetail DetailOf(com::HRESULT hr, std::u16string fallback) {
  ErrorDetail d;
  d.number = hr;
  com::ErrorRecord rec;
  if (com::GetErrorInfo(&rec) == com::S_OK) {
    d.source = std::move(rec.source);
    d.description = std::move(rec.description);
  }
  // A record without a description still gives its source; just the text is replaced.
  if (d.description.empty()) d.description = std::move(fallback);
  return d;
}

// The outcome of a call that never reached the method. ApplyOutcome then leaves the caller's
// result alone, and InvokeToAnswer encodes it without reading any values.
CallOutcome NotInvoked(com::HRESULT hr, ErrorDetail detail) {
  CallOutcome o;
  o.invoked = false;
  o.hresult = hr;
  o.result = Value::NoObject();
  o.error = std::move(detail);
  return o;
}

[[noreturn]] void ObjectInCell();

// A recordset cell as a field of the given type holds it: integers keep their width, a
// number in a date field is a date.

Variant CellValue(const Value& v, ado::DataTypeEnum type) {
  using K = Value::Kind;
  switch (v.kind) {
    case K::Empty:
      return Variant();
    case K::Null:
    // A null object pointer in a cell is stored as a database null.
    case K::NoObject:
      return Variant::Null();
    case K::Bool:
      return Typed(com::VT_BOOL,
                   [&](VARIANT& x) { x.boolVal = static_cast<com::VARIANT_BOOL>(v.integer); });
    case K::Integer:
      if (type == ado::adBigInt) return Variant::I8(v.integer);
      // A value too wide for the field is kept instead of cut: 40000 in an adSmallInt field fails
      // this test and becomes a VT_I4 below.
      if (type == ado::adSmallInt && v.integer >= INT16_MIN && v.integer <= INT16_MAX) {
        return Typed(com::VT_I2,
                     [&](VARIANT& x) { x.iVal = static_cast<std::int16_t>(v.integer); });
      }
      if (type == ado::adDouble) return Variant::R8(static_cast<double>(v.integer));
      if (type == ado::adDate) {
        return Typed(com::VT_DATE, [&](VARIANT& x) { x.date = static_cast<double>(v.integer); });
      }
      // The remaining field types get the narrowest of VT_I4 and VT_I8 that holds the number:
      // 3000000000 becomes a VT_I8 even in an adInteger field.
      if (v.integer >= INT32_MIN && v.integer <= INT32_MAX) {
        return Variant::I4(static_cast<std::int32_t>(v.integer));
      }
      return Variant::I8(v.integer);
    case K::Real:
      if (type == ado::adDate) return Typed(com::VT_DATE, [&](VARIANT& x) { x.date = v.real; });
      return Variant::R8(v.real);
    case K::Text:
      return Variant::Text(v.text);
    case K::Bytes:
      return Variant::Bytes(v.bytes);
    case K::ErrorCode:
      return Typed(com::VT_ERROR,
                   [&](VARIANT& x) { x.scode = static_cast<com::HRESULT>(v.integer); });
    default:
      ObjectInCell();
  }
}

}  // namespace

// Copies the descriptor's names into strings of its own, so the shape does not depend on how long
// the descriptor lives. Parameters keep their declared order, on which the reversed argument
// indexes rely.
MethodShape ShapeOf(const com::MethodDesc& m) {
  MethodShape s;
  s.name = std::u16string(m.name);
  s.dispid = m.dispid;
  for (const auto& p : m.params) {
    s.params.push_back({std::u16string(p.name), p.vt, p.flags, std::u16string(p.iface)});
  }
  s.retvalVt = m.retval.vt;
  s.retvalIface = std::u16string(m.retval.iface);
  return s;
}

std::vector<MethodShape> ShapesOf(const com::InterfaceDesc& iface) {
  std::vector<MethodShape> all;
  for (const auto& m : iface.methods) all.push_back(ShapeOf(m));
  return all;
}

// The first match wins, with ASCII case ignored. The pointer goes into `methods`, so it is valid
// as long as that vector is neither changed nor destroyed.
const MethodShape* FindMethod(const std::vector<MethodShape>& methods, std::u16string_view name) {
  for (const auto& m : methods) {
    if (com::EqualsAsciiNoCase(m.name, name)) return &m;
  }
  return nullptr;
}

// The index is in declared order; a caller that wants the argument in DISPPARAMS must reverse it.
std::optional<std::size_t> FindParam(const MethodShape& method, std::u16string_view name) {
  for (std::size_t i = 0; i < method.params.size(); ++i) {
    if (com::EqualsAsciiNoCase(method.params[i].name, name)) return i;
  }
  return std::nullopt;
}

// Cells as a RowSink reads them, row after row in one block: text, Null, Boolean and the
// other fixed forms as the recordset holds them; integers as VT_I8 and numbers as VT_R8 until
// their field's type decides (CellValue).
struct MadeRows {
  std::vector<Variant> cells;
  std::vector<std::size_t> starts;  // where each row's cells begin
  // The first column where a cell held an object (cells past the fields are never read).
  std::size_t objectColumn = std::numeric_limits<std::size_t>::max();

  std::size_t size() const noexcept { return starts.size(); }
  // A row ends where the next begins, and the last one at the end of the block. With starts 0, 3,
  // 5 and nine cells, the ends are 3, 5 and 9.
  std::size_t End(std::size_t r) const noexcept {
    return r + 1 < starts.size() ? starts[r + 1] : cells.size();
  }
  // Whether every row has `width` cells, so that the block is the recordset's as it stands.
  bool Uniform(std::size_t width) const noexcept {
    // The total alone proves nothing: a row of one cell and a row of three make four, just as two
    // rows of two do. The starts tell them apart, since the second row then begins at 1 and not at
    // 2.
    if (cells.size() != width * starts.size()) return false;
    for (std::size_t r = 0; r < starts.size(); ++r) {
      if (starts[r] != r * width) return false;
    }
    return true;
  }
};

namespace {

[[noreturn]] void ObjectInCell() {
  throw com::Error(com::DISP_E_TYPEMISMATCH, u"", u"A recordset cell holds an object");
}

// Collects a recordset's rows as VARIANTs while the answer is being decoded, with no Value kept
// per cell. BeginRow must come before a row's cells, as Cell measures an object's column from the
// last start. Finish gives the block away, so the sink must not be used after it.
class ClientRows final : public RowSink {
 public:
  // Forgets the rows and the object column together, so that an object seen before does not count
  // against rows read afterwards.
  void Clear() override {
    made_->cells.clear();
    made_->starts.clear();
    made_->objectColumn = std::numeric_limits<std::size_t>::max();
  }
  void BeginRow() override { made_->starts.push_back(made_->cells.size()); }
  bool Text(std::string_view utf8, bool ascii) override {
    auto& cells = made_->cells;
    // Most cells are ASCII: widened straight into their string.
    if (ascii) {
      cells.push_back(Variant::AsciiText(utf8));
      return true;
    }
    // The others decoded straight into their string, sized by a count of their units first.
    const std::size_t units = base::Utf16LengthOfUtf8(utf8);
    // Keeps the cast below exact and leaves room for the length in bytes: at most 1073741823
    // units, at two bytes each, still fit in 32 bits.
    if (units > std::numeric_limits<std::uint32_t>::max() / 4) throw std::bad_alloc();
    com::BSTR b = com::detail::AllocUnwrittenString(static_cast<std::uint32_t>(units));
    if (!b) throw std::bad_alloc();
    // The string gets its owner before it is decoded, so the early return below frees it.
    Variant text = Typed(com::VT_BSTR, [&](VARIANT& v) { v.bstrVal = b; });
    const std::optional<std::size_t> n = base::Utf8ToUtf16IfValid(utf8, b);
    // False reports text that is not valid UTF-8; no cell has been added then.
    if (!n) return false;
    // A BSTR carries its own length, so one sized for another count is replaced by a copy of the
    // units really written. The copy is made before the assignment lets go of `b`.
    if (*n != units) text = Variant::Text(std::u16string_view(b, *n));
    cells.push_back(std::move(text));
    return true;
  }
  void Expect(std::size_t rows) override {
    // Rows as wide as the first: a reader guesses no more rows than the rest of the text
    // can hold, rows of that width.
    if (rows > made_->starts.capacity()) made_->starts.reserve(rows);
    // This is the first row's width only while that row is the only one read, so the call belongs
    // right after it.
    const std::size_t width = made_->cells.size();
    // Bounds rows * width to half of what size_t holds, so the product below cannot wrap. The test
    // for zero comes first because width is the divisor.
    if (width != 0 && rows > std::numeric_limits<std::size_t>::max() / width / 2) return;
    if (rows * width > made_->cells.capacity()) made_->cells.reserve(rows * width);
  }
  void Integer(std::int64_t i) override { made_->cells.push_back(Variant::I8(i)); }
  void Real(double d) override { made_->cells.push_back(Variant::R8(d)); }
  void Cell(Value v) override {
    using K = Value::Kind;
    auto& cells = made_->cells;
    switch (v.kind) {
      case K::Integer:
        return cells.push_back(Variant::I8(v.integer));
      case K::Real:
        return cells.push_back(Variant::R8(v.real));
      case K::Object:
      case K::Recordset:
        // The column is the number of cells the row already has: with the row starting at 10 and
        // 12 cells in the block, it is 2. The smallest column is kept, which is enough for
        // BuildRecordset to tell whether an object lies within the fields.
        made_->objectColumn = std::min(made_->objectColumn, cells.size() - made_->starts.back());
        // A placeholder, so that the cells after the object stay in their columns.
        return cells.push_back(Variant::Null());
      default:
        // The kinds left here convert alike for every field type, so the type passed does not
        // matter.
        return cells.push_back(CellValue(v, ado::adVarWChar));
    }
  }
  // Moves the pointer out and leaves the sink without a block.
  std::shared_ptr<const MadeRows> Finish() override { return std::move(made_); }

 private:
  std::shared_ptr<MadeRows> made_ = std::make_shared<MadeRows>();
};

// A sink's cell as CellValue makes it for a field of the type.
Variant Settled(Variant&& v, ado::DataTypeEnum type) {
  // Integers and reals are the two forms the sink leaves open; a cell of another type passes
  // through unchanged.
  if (v.vt() == com::VT_I8) {
    // Read before the change below, because lVal and llVal share storage.
    const std::int64_t i = v.raw().llVal;
    // The usual field, as CellValue makes it, where the value is.
    if (type == ado::adInteger && i >= INT32_MIN && i <= INT32_MAX) {
      v.raw().vt = com::VT_I4;
      v.raw().lVal = static_cast<std::int32_t>(i);
      return std::move(v);
    }
    // Other field types go through CellValue, so both ways of building a recordset agree: 7 in an
    // adDate field becomes the VT_DATE 7.0.
    return CellValue(Value::Integer(i), type);
  }
  if (v.vt() == com::VT_R8 && type == ado::adDate)
    return CellValue(Value::Real(v.raw().dblVal), type);
  return std::move(v);
}

}  // namespace

// Builds a client-side recordset from a decoded table, whose rows are either a block of VARIANTs
// (`made`) or Values (`rows`). The fields come first, because ADO takes no new fields once the
// recordset is open. The rows then go in together, and the cursor ends on the first one.
ado::Recordset BuildRecordset(const Table& table) {
  ado::Recordset rs = ado::Recordset::Create();
  rs.SetCursorLocation(ado::adUseClient);
  // The given types count only if there is one for each field; otherwise all fields become text.
  const bool typed = table.types.size() == table.fields.size();
  std::vector<ado::DataTypeEnum> types(table.fields.size(), ado::adVarWChar);
  for (std::size_t c = 0; c < table.fields.size(); ++c) {
    if (typed) {
      types[c] = static_cast<ado::DataTypeEnum>(table.types[c].type);
      rs.AppendField(table.fields[c], types[c], table.types[c].size, ado::adFldIsNullable);
      continue;
    }
    // Measured in UTF-16 units over whichever rows the table has. With the limits below, a longest
    // text of 40 gives a field size of 255 and one of 3000 gives 3000.
    std::size_t longest = 1;
    if (table.made) {
      const MadeRows& made = *table.made;
      for (std::size_t r = 0; r < made.size(); ++r) {
        const std::size_t at = made.starts[r] + c;
        // A row too short to reach this column is passed over; without the End test the index
        // would land in the next row's cells.
        if (at < made.End(r) && made.cells[at].vt() == com::VT_BSTR) {
          longest = std::max<std::size_t>(longest, com::SysStringLen(made.cells[at].raw().bstrVal));
        }
      }
    }
    for (const auto& row : table.rows) {
      if (c < row.size() && row[c].kind == Value::Kind::Text) {
        longest = std::max(longest, row[c].text.size());
      }
    }
    // Wide enough for every given value and for the item rules' longest texts.
    auto size = static_cast<ado::LONG>(std::clamp<std::size_t>(longest, 255, 1 << 30));
    rs.AppendField(table.fields[c], ado::adVarWChar, size, ado::adFldIsNullable);
  }
  rs.OpenFabricated();
  if (table.made) {
    // Tested before any cell is moved, so a refusal leaves the table's block whole. An object
    // beyond the last field does not count.
    if (table.made->objectColumn < types.size()) ObjectInCell();
    // Taken once: the cells move into the recordset, in their block where every row has a
    // cell per field.
    auto& made = const_cast<MadeRows&>(*table.made);
    const std::size_t width = types.size();
    const std::size_t count = made.size();
    ado::provider::Rows block;
    // Rows that all match the fields go over as one vector without touching single cells.
    // Otherwise each row is handed over as a span of its own.
    if (made.Uniform(width)) {
      block = ado::provider::Rows(std::move(made.cells), width, count);
    } else {
      block = ado::provider::Rows(width);
      block.reserve(count);
      for (std::size_t r = 0; r < count; ++r) {
        block.AddRow(
            std::span<Variant>(made.cells.data() + made.starts[r], made.End(r) - made.starts[r]));
      }
    }
    // A moved-from vector has no promised content, so both are emptied to leave a block that
    // plainly has no rows.
    made.cells.clear();
    made.starts.clear();
    for (auto row : block) {
      for (std::size_t c = 0; c < width; ++c) {
        const com::VARTYPE vt = row[c].vt();
        // Done after the block is built, so cells are settled in place. Text, nulls and the other
        // fixed forms are already final.
        if (vt == com::VT_I8 || vt == com::VT_R8) row[c] = Settled(std::move(row[c]), types[c]);
      }
    }
    rs.AppendRowBlock(std::move(block));
    // In ADO, MoveFirst on an empty recordset is an error, hence the test.
    if (count != 0) rs.MoveFirst();
    return rs;
  }
  std::vector<std::vector<Variant>> rows(table.rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = table.rows[r];
    rows[r].reserve(types.size());
    for (std::size_t c = 0; c < types.size(); ++c) {
      // Every row gets exactly one cell per field: missing ones become Null and surplus ones are
      // dropped.
      rows[r].push_back(c < row.size() ? CellValue(row[c], types[c]) : Variant::Null());
    }
  }
  rs.AppendRows(std::move(rows));
  if (!table.rows.empty()) rs.MoveFirst();
  return rs;
}

// Hands the decoder a factory, not a sink, so each recordset it asks for gets a fresh ClientRows
// with its own block.
CallOutcome DecodeOutcomeForClient(std::string_view doc, const MethodShape& method) {
  return DecodeOutcome(doc, method, [] { return std::make_unique<ClientRows>(); });
}

// The same for a document that is fetched piece by piece through `more`.
CallOutcome DecodeOutcomeForClient(const ReadMore& more, std::size_t size,
                                   const MethodShape& method) {
  return DecodeOutcome(more, size, method, [] { return std::make_unique<ClientRows>(); });
}

// Copies a recordset into a table of Values. A closed one gives a table without fields, an empty
// one keeps its fields and types. Reading moves the recordset's own cursor: after rows have been
// read it stands at the end.
std::shared_ptr<Table> ReadRecordset(ado::_Recordset* raw) {
  auto table = std::make_shared<Table>();
  ado::Recordset rs{com::ComPtr<ado::_Recordset>(raw)};
  if (rs.State() == ado::adStateClosed) return table;
  table->recordCount = rs.RecordCount();
  const ado::LONG count = rs.FieldCount();
  std::vector<ado::Field_> fields;
  for (ado::LONG i = 0; i < count; ++i) {
    fields.push_back(rs.Fields(i));
    table->fields.push_back(fields.back().Name());
    table->types.push_back({fields.back().Type(), fields.back().DefinedSize()});
  }
  // BOF and EOF together mean no rows, so the cursor is left alone.
  if (rs.BOF() && rs.IsEOF()) return table;
  try {
    rs.MoveFirst();
  } catch (const com::Error&) {
    // A forward-only recordset cannot move back; it is read from where it stands.
  }
  while (!rs.IsEOF()) {
    std::vector<Value> row;
    row.reserve(fields.size());
    for (const auto& f : fields) row.push_back(ReadValue(f.Value().raw()));
    table->rows.push_back(std::move(row));
    rs.MoveNext();
  }
  return table;
}

// Reads a VARIANT into a Value, with integers of all widths as one kind and dates as plain reals.
// The original type is therefore lost on the wire and comes back from the field or parameter type
// on the other side.
Value ReadValue(const VARIANT& in) {
  // Declared out here because `v` may point into it until the end of the function.
  Variant holder;
  const VARIANT* v = &in;
  if (in.vt & com::VT_BYREF) {
    // Resolves the reference into a copy, so the switch below sees no VT_BYREF type. A failure is
    // thrown.
    com::check(com::VariantCopyInd(holder.out(), &in));
    v = &holder.raw();
  }
  switch (v->vt) {
    case com::VT_EMPTY:
      return Value::Empty();
    case com::VT_NULL:
      return Value::Null();
    case com::VT_I2:
      return Value::Integer(v->iVal);
    case com::VT_I4:
      return Value::Integer(v->lVal);
    case com::VT_I8:
      return Value::Integer(v->llVal);
    case com::VT_UI1:
      return Value::Integer(v->bVal);
    case com::VT_R8:
      return Value::Real(v->dblVal);
    case com::VT_DATE:
      return Value::Real(v->date);
    case com::VT_BOOL:
      return Value::Bool(v->boolVal);
    case com::VT_BSTR:
      return Value::Text(std::u16string(com::BstrView(v->bstrVal)));
    case com::VT_ERROR:
      return Value::ErrorCode(v->scode);
    case com::VT_ARRAY | com::VT_UI1:
      return Value::Bytes(Variant(*v).ToBytes());
    case com::VT_DISPATCH:
    case com::VT_UNKNOWN: {
      com::IUnknown* unk =
          v->vt == com::VT_DISPATCH ? static_cast<com::IUnknown*>(v->pdispVal) : v->punkVal;
      // A null pointer is a value of its own and differs from an object that cannot travel.
      if (!unk) return Value::NoObject();
      com::ComPtr<ado::_Recordset> rs;
      // Whether an object travels is decided by asking it for the recordset interface, not by the
      // declared type.
      if (com::SUCCEEDED(unk->QueryInterface(ado::_Recordset::iid, rs.out())) && rs) {
        return Value::Recordset(ReadRecordset(rs.get()));
      }
      return Value::Object();
    }
    default:
      // A type without a case counts as an object that does not travel, so RequestFromArgs refuses
      // it.
      return Value::Object();
  }
}

// Makes the VARIANT a declared parameter expects, and throws a DecodeError naming the parameter if
// the value does not suit. Conversion is strict: text is not parsed as a number, and an integer is
// accepted for a real but not the reverse.
com::Variant ToArgument(const Value& v, const ParamShape& p) {
  using K = Value::Kind;
  switch (p.vt) {
    case com::VT_BSTR:
      if (v.kind != K::Text) Refuse(p, "text");
      return Variant::Text(v.text);
    case com::VT_I4:
      return Variant::I4(static_cast<std::int32_t>(
          IntegerIn(v, p, std::numeric_limits<std::int32_t>::min(),
                    std::numeric_limits<std::int32_t>::max(), "a 32-bit integer")));
    case com::VT_I2: {
      auto i = IntegerIn(v, p, std::numeric_limits<std::int16_t>::min(),
                         std::numeric_limits<std::int16_t>::max(), "a 16-bit integer");
      return Typed(com::VT_I2, [&](VARIANT& r) { r.iVal = static_cast<std::int16_t>(i); });
    }
    case com::VT_UI1: {
      auto i = IntegerIn(v, p, 0, 255, "a byte (0 to 255)");
      return Typed(com::VT_UI1, [&](VARIANT& r) { r.bVal = static_cast<std::uint8_t>(i); });
    }
    case com::VT_I8:
      // The limits are those of the type itself, so just the kind can be refused here.
      return Variant::I8(IntegerIn(v, p, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max(), "a 64-bit integer"));
    case com::VT_R8:
    case com::VT_DATE: {
      double d = 0;
      if (v.kind == K::Real) {
        d = v.real;
      } else if (v.kind == K::Integer) {
        // Integers beyond 2^53 in size may be rounded, as a double holds no more exact digits.
        d = static_cast<double>(v.integer);
      } else {
        Refuse(p, "a number");
      }
      if (p.vt == com::VT_DATE) return Typed(com::VT_DATE, [&](VARIANT& r) { r.date = d; });
      return Variant::R8(d);
    }
    case com::VT_BOOL: {
      std::int64_t stored = 0;
      if (v.kind == K::Bool) {
        stored = v.integer;
      } else if (v.kind == K::Integer && v.integer >= std::numeric_limits<std::int16_t>::min() &&
                 v.integer <= std::numeric_limits<std::int16_t>::max()) {
        stored = v.integer;  // passed unchanged: 1 is not True to the callee
      } else {
        Refuse(p, "true, false or a 16-bit integer");
      }
      return Typed(com::VT_BOOL,
                   [&](VARIANT& r) { r.boolVal = static_cast<com::VARIANT_BOOL>(stored); });
    }
    case com::VT_VARIANT:
      switch (v.kind) {
        case K::Empty:
        case K::Null:
        case K::Bool:
        case K::Integer:
        case K::Real:
        case K::Text:
        case K::Bytes:
          return ToVariant(v);
        // Recordsets and other object kinds are refused for a VARIANT parameter.
        default:
          Refuse(p, "text, a number, true/false, null, {\"empty\":true} or {\"bytes_base64\":…}");
      }
    case com::VT_DISPATCH:
    case com::VT_UNKNOWN: {
      // Both a JSON null and an explicit null object mean a null pointer of the declared type.
      if (v.kind == K::Null || v.kind == K::NoObject) return NoObjectOf(p);
      if (v.kind != K::Recordset || !v.table)
        Refuse(p, "a recordset {\"fields\":…,\"rows\":…} or null");
      for (const auto& row : v.table->rows) {
        // BuildRecordset would pad or cut uneven rows without a word, so a wrong width is caught
        // here first.
        if (row.size() != v.table->fields.size()) Refuse(p, "rows as wide as its fields");
        for (const auto& c : row) {
          if (c.kind != K::Text && c.kind != K::Null)
            Refuse(p, "a recordset of text and null cells");
        }
      }
      ado::Recordset rs = BuildRecordset(*v.table);
      return p.vt == com::VT_UNKNOWN ? Variant::Object(rs.get()) : Variant::Dispatch(rs.get());
    }
    default:
      if (v.kind != K::Text) Refuse(p, "text");
      return Variant::Text(v.text);  // the callee coerces it
  }
}

// The zero or empty value of the declared type. The type matters as much as the value: for an
// output parameter Invoke makes a reference of that type into the stored VARIANT. Types without a
// case, VT_VARIANT among them, get VT_EMPTY.
com::Variant DefaultArgument(const ParamShape& p) {
  switch (p.vt) {
    case com::VT_BSTR:
      return Variant::Text(u"");
    case com::VT_I4:
      return Variant::I4(0);
    case com::VT_I2:
      return Typed(com::VT_I2, [](VARIANT& r) { r.iVal = 0; });
    case com::VT_UI1:
      return Typed(com::VT_UI1, [](VARIANT& r) { r.bVal = 0; });
    case com::VT_I8:
      return Variant::I8(0);
    case com::VT_R8:
      return Variant::R8(0);
    case com::VT_DATE:
      return Typed(com::VT_DATE, [](VARIANT& r) { r.date = 0; });
    case com::VT_BOOL:
      return Typed(com::VT_BOOL, [](VARIANT& r) { r.boolVal = com::VARIANT_FALSE; });
    case com::VT_DISPATCH:
    case com::VT_UNKNOWN:
      return NoObjectOf(p);
    default:
      return Variant();
  }
}

namespace {

// A value as a VARIANT of its own kind (what a by-value VARIANT result holds).
Variant ToVariant(const Value& v) {
  using K = Value::Kind;
  switch (v.kind) {
    case K::Empty:
    case K::Object:  // an object that does not travel arrives as nothing
      return Variant();
    case K::Null:
      return Variant::Null();
    case K::Bool:
      return Typed(com::VT_BOOL,
                   [&](VARIANT& r) { r.boolVal = static_cast<com::VARIANT_BOOL>(v.integer); });
    case K::Integer:
      // The original width is not known here: a VT_I2 of 5 comes back as a VT_I4 of 5. Store
      // converts it again where the caller declared a type.
      if (v.integer >= std::numeric_limits<std::int32_t>::min() &&
          v.integer <= std::numeric_limits<std::int32_t>::max()) {
        return Variant::I4(static_cast<std::int32_t>(v.integer));
      }
      return Variant::I8(v.integer);
    case K::Real:
      return Variant::R8(v.real);
    case K::Text:
      return Variant::Text(v.text);
    case K::Bytes:
      return Variant::Bytes(v.bytes);
    case K::Recordset: {
      ado::Recordset rs = MakeRecordset(*v.table);
      return Variant::Dispatch(rs.get());
    }
    // Without a declared type the null pointer is a VT_DISPATCH; ApplyOutcome changes it for a
    // method that returns VT_UNKNOWN.
    case K::NoObject:
      return Typed(com::VT_DISPATCH, [](VARIANT& r) { r.pdispVal = nullptr; });
    case K::ErrorCode:
      return Typed(com::VT_ERROR,
                   [&](VARIANT& r) { r.scode = static_cast<std::int32_t>(v.integer); });
  }
  return Variant();
}

// Into the caller's storage behind a VT_BYREF argument of the declared type.
void Store(const Value& v, VARIANT& arg) {
  const com::VARTYPE vt = static_cast<com::VARTYPE>(arg.vt & ~com::VT_BYREF);
  // An argument passed by value, or with a null address, has no place to write to and is skipped.
  if (!(arg.vt & com::VT_BYREF) || !arg.byref) return;
  if (vt == com::VT_VARIANT) {
    // Frees the string or object the caller's VARIANT held before it is overwritten.
    com::VariantClear(arg.pvarVal);
    *arg.pvarVal = ToVariant(v).Detach();
    return;
  }
  Variant value = ToVariant(v);
  Variant typed;
  // Brings the value to the type behind the pointer, such as a VT_I4 of 5 to VT_I2. If that fails,
  // the caller's variable keeps what it had.
  if (com::FAILED(com::VariantChangeType(typed.out(), &value.raw(), 0, vt))) return;
  VARIANT& t = typed.raw();
  switch (vt) {
    case com::VT_BSTR:
      // The old string is freed because the caller's variable owned it. The new one changes hands:
      // its pointer is taken out and the type set to VT_EMPTY, so that `typed` does not free it
      // too.
      com::SysFreeString(*arg.pbstrVal);
      *arg.pbstrVal = std::exchange(t.bstrVal, nullptr);
      t.vt = com::VT_EMPTY;
      break;
    case com::VT_BOOL:
      *arg.pboolVal = t.boolVal;
      break;
    case com::VT_I4:
      *arg.plVal = t.lVal;
      break;
    case com::VT_I2:
      *arg.piVal = t.iVal;
      break;
    case com::VT_I8:
      *arg.pllVal = t.llVal;
      break;
    // A date is stored as a double, so both types are written through the same member.
    case com::VT_R8:
    case com::VT_DATE:
      *arg.pdblVal = t.dblVal;
      break;
    case com::VT_DISPATCH:
      // The old object loses the reference the variable held; the new pointer's reference moves
      // over without another AddRef.
      if (*arg.ppdispVal) (*arg.ppdispVal)->Release();
      *arg.ppdispVal = std::exchange(t.pdispVal, nullptr);
      t.vt = com::VT_EMPTY;
      break;
    case com::VT_UNKNOWN:
      if (*arg.ppunkVal) (*arg.ppunkVal)->Release();
      *arg.ppunkVal = std::exchange(t.punkVal, nullptr);
      t.vt = com::VT_EMPTY;
      break;
    default:
      break;
  }
}

}  // namespace

// Builds the request from a late-bound call's arguments. The count must match exactly and no
// argument may be named, so each position has one parameter.
CallRequest RequestFromArgs(std::string progId, const MethodShape& method,
                            const com::DISPPARAMS& params) {
  const std::size_t n = method.params.size();
  if (params.cNamedArgs != 0 || params.cArgs != n) {
    throw DecodeError(Utf8(method.name) + " takes " + std::to_string(n) + " arguments by position");
  }
  CallRequest r;
  r.progId = std::move(progId);
  r.method = Utf8(method.name);
  for (std::size_t i = 0; i < n; ++i) {
    // The arguments lie in reverse: with three of them, the first parameter is rgvarg[2].
    Value v = ReadValue(params.rgvarg[n - 1 - i]);
    if (v.kind == Value::Kind::Object) {
      throw DecodeError("\"" + Utf8(method.params[i].name) +
                        "\": only recordsets travel as objects");
    }
    r.params.emplace_back(method.params[i].name, std::move(v));
  }
  return r;
}

// Puts an outcome back where an IDispatch::Invoke caller expects it: output arguments, result,
// then error. Output values are stored even when the call failed. The HRESULT is returned as
// received.
com::HRESULT ApplyOutcome(const CallOutcome& outcome, const MethodShape& method,
                          com::DISPPARAMS* params, com::VARIANT* result, com::EXCEPINFO* excep) {
  const std::size_t n = method.params.size();
  if (params && params->cArgs == n) {
    for (const auto& [name, value] : outcome.out) {
      auto i = FindParam(method, name);
      // Values are matched by name, not by place. A name the method does not have, or one of an
      // input parameter, is ignored.
      if (i && (method.params[*i].flags & com::PARAMFLAG_FOUT)) {
        Store(value, params->rgvarg[n - 1 - *i]);
      }
    }
  }
  // A result is written only if the caller asked for one, the method declares one and the method
  // was really called.
  if (result && method.retvalVt != com::VT_EMPTY && outcome.invoked) {
    // `result` must already be an initialised VARIANT, as its old content is released here.
    com::VariantClear(result);
    Variant r = ToVariant(outcome.result);
    // ToVariant makes a null object a VT_DISPATCH, so the declared type is restored.
    if (outcome.result.kind == Value::Kind::NoObject && method.retvalVt == com::VT_UNKNOWN) {
      r = Typed(com::VT_UNKNOWN, [](VARIANT& v) { v.punkVal = nullptr; });
    }
    *result = r.Detach();
  }
  if (com::FAILED(outcome.hresult) && outcome.error) {
    // By COM's rules an exception's details travel in EXCEPINFO. Other failures, and an exception
    // whose caller gave no EXCEPINFO, go to the thread's error info.
    if (outcome.hresult == com::DISP_E_EXCEPTION && excep) {
      *excep = com::EXCEPINFO{};
      excep->scode = outcome.error->number;
      // Detached, because the caller of Invoke owns these strings and frees them.
      excep->bstrSource = com::Bstr(outcome.error->source).Detach();
      excep->bstrDescription = com::Bstr(outcome.error->description).Detach();
    } else {
      com::SetErrorInfo(outcome.error->source, outcome.error->description);
    }
  }
  return outcome.hresult;
}

// Builds a recordset from `rows` with field types derived from the values, then fills it row by
// row. As in BuildRecordset, the fields must be complete before it is opened.
ado::Recordset MakeRecordset(const Table& table) {
  using K = Value::Kind;
  ado::Recordset rs = ado::Recordset::Create();
  rs.SetCursorLocation(ado::adUseClient);
  for (std::size_t c = 0; c < table.fields.size(); ++c) {
    ado::DataTypeEnum type = ado::adVarWChar;
    std::size_t longest = 1;
    for (const auto& row : table.rows) {
      if (c >= row.size()) continue;
      const Value& v = row[c];
      // Text is measured in UTF-16 units and binary data in bytes, over all rows, because the size
      // is fixed once the field is appended.
      if (v.kind == K::Text) longest = std::max(longest, v.text.size());
      if (v.kind == K::Bytes) longest = std::max(longest, v.bytes.size());
      // Null and empty cells settle nothing, so a column of just those stays adVarWChar.
      if (type != ado::adVarWChar || v.kind == K::Null || v.kind == K::Empty) continue;
      if (v.kind == K::Integer) {
        type = v.integer >= std::numeric_limits<std::int32_t>::min() &&
                       v.integer <= std::numeric_limits<std::int32_t>::max()
                   ? ado::adInteger
                   : ado::adBigInt;
      } else if (v.kind == K::Real) {
        type = ado::adDouble;
      } else if (v.kind == K::Bool) {
        type = ado::adBoolean;
      } else if (v.kind == K::Bytes) {
        type = ado::adLongVarBinary;
      }
    }
    auto size = static_cast<ado::LONG>(std::clamp<std::size_t>(longest, 1, 1 << 30));
    rs.AppendField(table.fields[c], type, size, ado::adFldIsNullable);
  }
  rs.OpenFabricated();
  std::vector<ado::Field_> fields;
  // The field objects are fetched once and then follow the current row, which saves a lookup per
  // cell.
  for (std::size_t c = 0; c < table.fields.size(); ++c) {
    fields.push_back(rs.Fields(static_cast<ado::LONG>(c)));
  }
  for (const auto& row : table.rows) {
    rs.AddNew();
    // Surplus cells are dropped; the fields of a short row are left as AddNew made them.
    for (std::size_t c = 0; c < fields.size() && c < row.size(); ++c) {
      fields[c].SetValue(ToVariant(row[c]));
    }
    rs.Update();
  }
  if (!table.rows.empty()) rs.MoveFirst();
  return rs;
}

// Goes from a ProgID or CLSID to an object with its method shapes. Each step that fails fills
// `failure` and returns at once, so a caller must look at that first.
CallTarget CreateCallTarget(std::u16string_view progIdOrClsid) {
  CallTarget t;
  const std::u16string progId(progIdOrClsid);
  com::CLSID clsid;
  com::HRESULT hr = com::CLSIDFromString(progId.c_str(), &clsid);
  if (com::FAILED(hr)) {
    t.failure = NotInvoked(hr, DetailOf(hr, u"\"" + progId + u"\" is not a registered ProgID"));
    return t;
  }
  hr = com::CoCreateInstance(clsid, nullptr, com::CLSCTX_INPROC_SERVER, com::IDispatch::iid,
                             t.object.out());
  if (com::FAILED(hr) || !t.object) {
    t.failure = NotInvoked(hr, DetailOf(hr, u"cannot create " + progId));
    return t;
  }
  com::ComPtr<com::ITypeInfo> info;
  hr = t.object->GetTypeInfo(0, 0, &info);
  const com::InterfaceDesc* iface = nullptr;
  // The same `hr` carries on, so one test below covers a failure of either step.
  if (com::SUCCEEDED(hr) && info) hr = info->GetInterfaceDesc(&iface);
  if (com::FAILED(hr) || !iface) {
    // A success code without a descriptor is reported as E_FAIL, so that the failure does not
    // carry a success code.
    t.failure = NotInvoked(com::FAILED(hr) ? hr : com::E_FAIL,
                           DetailOf(hr, progId + u" gives no type information"));
    // Lets go of the object: without type information it cannot be called by shape.
    t.object = nullptr;
    return t;
  }
  // Shapes, name and interface id are copied, so they stay valid apart from the type information
  // released on return.
  t.methods = ShapesOf(*iface);
  t.interfaceName = std::u16string(iface->name);
  t.iid = com::FormatGuidW(iface->iid);
  return t;
}

namespace {

// The late-bound call itself: the outcome without its values, which stay in `result` and
// `storage` for the caller to read.
CallOutcome Invoke(com::IDispatch* obj, const MethodShape& method,
                   std::vector<com::Variant>& storage, Variant& result) {
  // `storage` must hold one VARIANT per parameter, in declared order.
  const std::size_t n = method.params.size();
  // Plain copies that own nothing: strings and objects still belong to `storage`, which must
  // outlive the call, and `args` is not cleared.
  std::vector<VARIANT> args(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = method.params[i];
    // An output parameter is passed as a reference into its storage entry, so after the call the
    // entry holds what the callee wrote.
    args[n - 1 - i] =
        (p.flags & com::PARAMFLAG_FOUT) ? com::ByRefInto(p.vt, storage[i].raw()) : storage[i].raw();
  }

  // GetIDsOfNames takes pointers to writable characters, hence a copy of the name.
  std::u16string methodName = method.name;
  char16_t* names[] = {methodName.data()};
  com::DISPID dispid = com::DISPID_UNKNOWN;
  com::HRESULT hr = obj->GetIDsOfNames(com::GUID_NULL, names, 1, 0, &dispid);
  if (com::FAILED(hr)) {
    return NotInvoked(hr, DetailOf(hr, u"GetIDsOfNames failed for " + methodName));
  }

  com::DISPPARAMS params{args.data(), nullptr, static_cast<std::uint32_t>(n), 0};
  com::EXCEPINFO excep{};
  std::uint32_t argErr = 0;
  // Removes what an earlier call on this thread left behind, so DetailOf cannot report it as this
  // call's error.
  com::ClearErrorInfo();
  hr = obj->Invoke(dispid, com::GUID_NULL, 0, com::DISPATCH_METHOD, &params, result.out(), &excep,
                   &argErr);

  CallOutcome outcome;
  outcome.hresult = hr;
  if (com::FAILED(hr)) {
    ErrorDetail d;
    if (hr == com::DISP_E_EXCEPTION) {
      // An exception without an scode of its own is numbered with the HRESULT.
      d.number = excep.scode != 0 ? excep.scode : hr;
      d.source = std::u16string(com::BstrView(excep.bstrSource));
      d.description = std::u16string(com::BstrView(excep.bstrDescription));
    } else {
      std::u16string fallback;
      if ((hr == com::DISP_E_TYPEMISMATCH || hr == com::DISP_E_PARAMNOTFOUND ||
           hr == com::DISP_E_OVERFLOW) &&
          argErr < n) {
        // argErr counts in the reversed order: with three arguments, 0 means the third parameter.
        // The test against n keeps an index the callee got wrong out of the array.
        fallback =
            u"the argument " + method.params[n - 1 - argErr].name + u" does not fit its type";
      }
      d = DetailOf(hr, fallback);
    }
    outcome.error = std::move(d);
  }
  // The callee hands these strings over, so they are freed once their text has been copied, on
  // success as well as failure.
  com::SysFreeString(excep.bstrSource);
  com::SysFreeString(excep.bstrDescription);
  com::SysFreeString(excep.bstrHelpFile);
  return outcome;
}

// The recordset a value holds (following one VT_BYREF), or null.
com::ComPtr<ado::_Recordset> RecordsetIn(const VARIANT& v) {
  com::IUnknown* unk = nullptr;
  switch (v.vt) {
    case com::VT_DISPATCH:
      unk = v.pdispVal;
      break;
    case com::VT_UNKNOWN:
      unk = v.punkVal;
      break;
    case com::VT_BYREF | com::VT_DISPATCH:
      unk = v.ppdispVal ? *v.ppdispVal : nullptr;
      break;
    case com::VT_BYREF | com::VT_UNKNOWN:
      unk = v.ppunkVal ? *v.ppunkVal : nullptr;
      break;
    case com::VT_BYREF | com::VT_VARIANT:
      // The VARIANT behind the reference is examined in the same way, whatever it holds.
      return v.pvarVal ? RecordsetIn(*v.pvarVal) : nullptr;
    default:
      return nullptr;
  }
  com::ComPtr<ado::_Recordset> rs;
  if (unk && com::SUCCEEDED(unk->QueryInterface(ado::_Recordset::iid, rs.out()))) return rs;
  return nullptr;
}

// A cell that holds no object and nothing by reference: written by WritePlainCell.
bool IsPlainCell(const VARIANT& v) {
  // Compares the whole type, so one with the VT_BYREF bit lands in the default. A type listed here
  // is read while the recordset's lock is held, which is why object types must stay out.
  switch (v.vt) {
    case com::VT_EMPTY:
    case com::VT_NULL:
    case com::VT_I2:
    case com::VT_I4:
    case com::VT_I8:
    case com::VT_UI1:
    case com::VT_R8:
    case com::VT_DATE:
    case com::VT_BOOL:
    case com::VT_BSTR:
    case com::VT_ERROR:
    case com::VT_ARRAY | com::VT_UI1:
      return true;
    default:
      return false;
  }
}

// The cell as JsonWriter::Write(ReadValue(cell)) writes it, without a Value in between.
void WritePlainCell(JsonWriter& w, const VARIANT& v) {
  switch (v.vt) {
    case com::VT_BSTR:
      return w.Text(com::BstrView(v.bstrVal));
    case com::VT_NULL:
      return w.Raw("null");
    case com::VT_I4:
      return w.Integer(v.lVal);
    case com::VT_I2:
      return w.Integer(v.iVal);
    case com::VT_I8:
      return w.Integer(v.llVal);
    case com::VT_UI1:
      return w.Integer(v.bVal);
    case com::VT_BOOL:
      return w.Bool(v.boolVal != 0);
    case com::VT_R8:
      return w.Real(v.dblVal);
    case com::VT_DATE:
      return w.Real(v.date);
    default:
      // Types without a direct form above, such as empty cells, error codes and bytes, take the
      // way through a Value.
      return w.Write(ReadValue(v));
  }
}

// The value as ReadValue reads it and JsonWriter::Write writes that, a recordset straight
// from its rows.
void WriteValue(JsonWriter& w, const VARIANT& v) {
  // Tried first, because ReadValue would copy the whole recordset into a Table before anything is
  // written.
  if (com::ComPtr<ado::_Recordset> rs = RecordsetIn(v)) return WriteRecordset(w, rs.get());
  w.Write(ReadValue(v));
}

}  // namespace

// Writes a recordset as JSON in the order names, rows, then count and types, without collecting
// the rows. Like ReadRecordset, it moves the recordset's cursor.
void WriteRecordset(JsonWriter& w, ado::_Recordset* raw) {
  ado::Recordset rs{com::ComPtr<ado::_Recordset>(raw)};
  if (rs.State() == ado::adStateClosed) {
    w.BeginRecordset({});
    return w.EndRecordset(0, {});
  }
  // Read before the cursor moves, though it is written after the rows.
  const std::int64_t count = rs.RecordCount();
  const ado::LONG n = rs.FieldCount();
  std::vector<ado::Field_> fields;
  std::vector<std::u16string> names;
  std::vector<FieldType> types;
  for (ado::LONG i = 0; i < n; ++i) {
    fields.push_back(rs.Fields(i));
    names.push_back(fields.back().Name());
    types.push_back({fields.back().Type(), fields.back().DefinedSize()});
  }
  w.BeginRecordset(names);
  if (!(rs.BOF() && rs.IsEOF())) {
    try {
      rs.MoveFirst();
    } catch (const com::Error&) {
      // A forward-only recordset cannot move back; it is read from where it stands.
    }
    // The rows are read under the recordset's one lock, each cell written where it is. A
    // row that holds an object is read field by field below: the object (a recordset) is
    // then read with no lock of this one held.
    auto plain = [&](std::span<const Variant> cells) {
      // False leaves the row to the loop below.
      if (cells.size() < fields.size()) return false;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // The whole row is tested before BeginRow, since a row half written could not be taken
        // back.
        if (!IsPlainCell(cells[i].raw())) return false;
      }
      w.BeginRow();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        w.NextCell();
        WritePlainCell(w, cells[i].raw());
      }
      w.EndRow();
      return true;
    };
    std::u16string text;
    Variant other;
    for (;;) {
      // Goes on from the current row until `plain` turns one down or the rows end. If the second
      // of three rows holds a recordset, this writes the first, the code below writes the second,
      // and the next pass writes the third.
      rs.ReadRows(plain);
      if (rs.IsEOF()) break;
      w.BeginRow();
      for (const auto& f : fields) {
        w.NextCell();
        // Text arrives in `text`; for any other value the call returns false and the value is in
        // `other`. Both are reused from cell to cell.
        if (f.ReadText(text, other)) {
          w.Text(text);
        } else {
          WriteValue(w, other.raw());
        }
      }
      w.EndRow();
      // Steps past the row just written; otherwise ReadRows would meet it again and the loop would
      // not end.
      rs.MoveNext();
    }
  }
  w.EndRecordset(count, types);
}

// Calls the method and reads everything into Values. `storage` has one entry per parameter and is
// changed by the call, as output values land in it.
CallOutcome InvokeByName(com::IDispatch* obj, const MethodShape& method,
                         std::vector<com::Variant>& storage) {
  Variant result;
  CallOutcome outcome = Invoke(obj, method, storage, result);
  if (!outcome.invoked) return outcome;
  // A method without a result gives Empty, whatever the callee left in `result`.
  outcome.result = method.retvalVt == com::VT_EMPTY ? Value::Empty() : ReadValue(result.raw());
  for (std::size_t i = 0; i < method.params.size(); ++i) {
    if (method.params[i].flags & com::PARAMFLAG_FOUT) {
      outcome.out.emplace_back(method.params[i].name, ReadValue(storage[i].raw()));
    }
  }
  return outcome;
}

// Does what InvokeByName does, but writes the answer's JSON directly from the VARIANTs, so large
// recordsets are not copied into Tables first.
std::string InvokeToAnswer(com::IDispatch* obj, const MethodShape& method,
                           std::vector<com::Variant>& storage, std::int32_t* hresult,
                           com::Variant* kept, JsonWriter* into) {
  Variant own;
  // With `kept` the raw result stays with the caller after the return; otherwise it is released
  // here.
  Variant& result = kept ? *kept : own;
  CallOutcome outcome = Invoke(obj, method, storage, result);
  *hresult = outcome.hresult;
  // Nothing was called, so there are no values to stream. The outcome is encoded whole and `into`
  // stays untouched.
  if (!outcome.invoked) return EncodeOutcome(outcome);
  JsonWriter mine;
  JsonWriter& w = into ? *into : mine;
  // The writer produces text as it goes, so the order is fixed: HRESULT, result, output values,
  // error.
  w.BeginAnswer(outcome.hresult);
  if (method.retvalVt == com::VT_EMPTY) {
    w.Write(Value::Empty());
  } else {
    WriteValue(w, result.raw());
  }
  w.BeginOut();
  for (std::size_t i = 0; i < method.params.size(); ++i) {
    if (method.params[i].flags & com::PARAMFLAG_FOUT) {
      w.OutKey(com::Utf16ToUtf8(method.params[i].name));
      WriteValue(w, storage[i].raw());
    }
  }
  w.EndAnswer(outcome.error);
  // The text is taken out of the writer even if the caller supplied it, so it is the return value
  // that holds the answer.
  return w.Take();
}

}  // namespace wire
