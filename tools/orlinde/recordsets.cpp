/*
 * Converts in both directions between the tool's plain tables and ADO recordsets. BuildRecordset
 * makes a disconnected recordset out of table input. ReadValue turns a variant into a Value and
 * hands a recordset to ReadRecordset, which calls ReadValue for the fields of each row, so
 * recordsets nested in fields are read to the bottom.
 */
#include "tools/orlinde/recordsets.h"

#include <algorithm>

namespace orlinde::cli {

ado::Recordset BuildRecordset(const TableData& table) {
  // The fields must be appended while the recordset is still closed, so the sizes are worked out
  // over all rows before OpenFabricated. Every row must have a cell for each field; this is not
  // checked here.
  ado::Recordset rs = ado::Recordset::Create();
  rs.SetCursorLocation(ado::adUseClient);
  for (std::size_t c = 0; c < table.fields.size(); ++c) {
    std::size_t longest = 1;
    for (const auto& row : table.rows) {
      if (row[c]) longest = std::max(longest, row[c]->size());
    }
    // Wide enough for every given value and for the item rules' longest texts.
    auto size = static_cast<ado::LONG>(std::clamp<std::size_t>(longest, 255, 1 << 30));
    // A longest value of 12 gives size 255, one of 300 gives 300.
    rs.AppendField(table.fields[c], ado::adVarWChar, size, ado::adFldIsNullable);
  }
  rs.OpenFabricated();
  for (const auto& row : table.rows) {
    rs.AddNew();
    for (std::size_t c = 0; c < table.fields.size(); ++c) {
      // A cell without a value becomes Null, which stays distinct from an empty text.
      rs.Fields(table.fields[c])
          .SetValue(row[c] ? com::Variant::Text(*row[c]) : com::Variant::Null());
    }
    rs.Update();
  }
  // Adding rows leaves the last one current. MoveFirst fails on a recordset without records, hence
  // the test.
  if (!table.rows.empty()) rs.MoveFirst();
  return rs;
}

std::shared_ptr<Table> ReadRecordset(ado::_Recordset* raw) {
  auto table = std::make_shared<Table>();
  ado::Recordset rs{com::ComPtr<ado::_Recordset>(raw)};
  if (rs.State() == ado::adStateClosed) return table;
  table->recordCount = rs.RecordCount();
  const ado::LONG count = rs.FieldCount();
  // The Field objects are fetched once; their Value follows the current record, so the loop below
  // reuses them for each row.
  std::vector<ado::Field_> fields;
  for (ado::LONG i = 0; i < count; ++i) {
    fields.push_back(rs.Fields(i));
    table->fields.push_back(fields.back().Name());
  }
  // BOF and EOF together mean that there are no records.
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

Value ReadValue(const com::VARIANT& in) {
  // Owns the copy made for a by-reference variant; `v` points into it, so it must outlive the
  // switch.
  com::Variant holder;
  const com::VARIANT* v = &in;
  if (in.vt & com::VT_BYREF) {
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
      // A date stays a serial number of days since 30 December 1899; 1.5 is noon on the 31st.
      return Value::Real(v->date);
    case com::VT_BOOL:
      // The stored number is passed on unchanged, so that the output can tell -1 from another true
      // value.
      return Value::Bool(v->boolVal);
    case com::VT_BSTR:
      return Value::Text(std::u16string(com::BstrView(v->bstrVal)));
    case com::VT_ERROR:
      return Value::ErrorCode(v->scode);
    case com::VT_ARRAY | com::VT_UI1:
      return Value::Bytes(com::Variant(*v).ToBytes());
    case com::VT_DISPATCH:
    case com::VT_UNKNOWN: {
      com::IUnknown* unk =
          v->vt == com::VT_DISPATCH ? static_cast<com::IUnknown*>(v->pdispVal) : v->punkVal;
      // A null interface pointer is Nothing, and must be caught before QueryInterface is called
      // through it.
      if (!unk) return Value::NoObject();
      com::ComPtr<ado::_Recordset> rs;
      if (com::SUCCEEDED(unk->QueryInterface(ado::_Recordset::iid, rs.out())) && rs) {
        return Value::Recordset(ReadRecordset(rs.get()));
      }
      return Value::Object();
    }
    default:
      return Value::Object();
  }
}

}  // namespace orlinde::cli
