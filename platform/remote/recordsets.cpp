#include "platform/remote/recordsets.h"

#include <algorithm>

#include "platform/com/error.h"

namespace remote {
namespace {

com::Variant Typed(com::VARTYPE vt, auto setter) {
  com::VARIANT v;
  com::VariantInit(&v);
  v.vt = vt;
  setter(v);
  return com::Variant::Attach(v);
}

// A cell as a field of the given type holds it.
com::Variant Cell(const wire::Value& v, ado::DataTypeEnum type) {
  using K = wire::Value::Kind;
  switch (v.kind) {
    case K::Empty:
      return com::Variant();
    case K::Null:
    case K::NoObject:
      return com::Variant::Null();
    case K::Integer:
      switch (type) {
        case ado::adBigInt:
          return com::Variant::I8(v.integer);
        case ado::adSmallInt:
          return Typed(com::VT_I2, [&](com::VARIANT& x) { x.iVal = static_cast<std::int16_t>(v.integer); });
        case ado::adDouble:
          return com::Variant::R8(static_cast<double>(v.integer));
        case ado::adDate:
          return Typed(com::VT_DATE, [&](com::VARIANT& x) { x.date = static_cast<double>(v.integer); });
        default:
          break;
      }
      if (v.integer >= INT32_MIN && v.integer <= INT32_MAX) {
        return com::Variant::I4(static_cast<std::int32_t>(v.integer));
      }
      return com::Variant::I8(v.integer);
    case K::Real:
      if (type == ado::adDate) {
        return Typed(com::VT_DATE, [&](com::VARIANT& x) { x.date = v.real; });
      }
      return com::Variant::R8(v.real);
    default:
      return ToVariant(v, com::VT_VARIANT);
  }
}

}  // namespace

ado::Recordset BuildRecordset(const wire::Table& table) {
  ado::Recordset rs = ado::Recordset::Create();
  rs.SetCursorLocation(ado::adUseClient);
  const std::size_t n = table.fields.size();
  std::vector<ado::DataTypeEnum> types(n, ado::adVarWChar);
  for (std::size_t c = 0; c < n; ++c) {
    ado::LONG size = 255;
    if (c < table.types.size()) {
      types[c] = static_cast<ado::DataTypeEnum>(table.types[c].type);
      size = table.types[c].size;
    } else {
      for (const auto& row : table.rows) {
        if (c < row.size()) size = std::max<ado::LONG>(size, static_cast<ado::LONG>(row[c].text.size()));
      }
    }
    rs.AppendField(table.fields[c], types[c], size, ado::adFldIsNullable);
  }
  rs.OpenFabricated();
  std::vector<ado::Field_> fields;
  fields.reserve(n);
  for (std::size_t c = 0; c < n; ++c) fields.push_back(rs.Fields(static_cast<ado::LONG>(c)));
  for (const auto& row : table.rows) {
    rs.AddNew();
    for (std::size_t c = 0; c < n && c < row.size(); ++c) fields[c].SetValue(Cell(row[c], types[c]));
    rs.Update();
  }
  if (!table.rows.empty()) rs.MoveFirst();
  return rs;
}

com::Variant ToVariant(const wire::Value& v, com::VARTYPE declared) {
  using K = wire::Value::Kind;
  com::Variant value;
  switch (v.kind) {
    case K::Empty:
      break;
    case K::Null:
      value = com::Variant::Null();
      break;
    case K::Bool:
      value = Typed(com::VT_BOOL, [&](com::VARIANT& x) {
        x.boolVal = static_cast<com::VARIANT_BOOL>(v.integer);
      });
      break;
    case K::Integer:
      value = v.integer >= INT32_MIN && v.integer <= INT32_MAX
                  ? com::Variant::I4(static_cast<std::int32_t>(v.integer))
                  : com::Variant::I8(v.integer);
      break;
    case K::Real:
      value = declared == com::VT_DATE
                  ? Typed(com::VT_DATE, [&](com::VARIANT& x) { x.date = v.real; })
                  : com::Variant::R8(v.real);
      break;
    case K::Text:
      value = com::Variant::Text(v.text);
      break;
    case K::Bytes:
      value = com::Variant::Bytes(v.bytes);
      break;
    case K::Recordset: {
      ado::Recordset rs = BuildRecordset(*v.table);
      return com::Variant::Dispatch(rs.get());
    }
    case K::NoObject:
      return Typed(com::VT_DISPATCH, [](com::VARIANT& x) { x.pdispVal = nullptr; });
    case K::Object:
      throw com::Error(com::DISP_E_TYPEMISMATCH, u"Orlinde.Remote",
                       u"An object that is not a recordset cannot be passed by value");
    case K::ErrorCode:
      value = Typed(com::VT_ERROR, [&](com::VARIANT& x) { x.scode = static_cast<com::HRESULT>(v.integer); });
      break;
  }
  if (declared == com::VT_VARIANT || declared == com::VT_EMPTY || declared == value.vt()) {
    return value;
  }
  if (declared == com::VT_DISPATCH || declared == com::VT_UNKNOWN) {
    if (value.IsEmpty() || value.IsNull()) {
      return Typed(com::VT_DISPATCH, [](com::VARIANT& x) { x.pdispVal = nullptr; });
    }
    throw com::Error(com::DISP_E_TYPEMISMATCH, u"Orlinde.Remote",
                     u"The answer holds a value where an object was declared");
  }
  com::Variant converted;
  com::check(com::VariantChangeType(converted.out(), &value.raw(), 0, declared));
  return converted;
}

}  // namespace remote
