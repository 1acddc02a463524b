/*
 * Turns a value decoded from a host's answer into the VARIANT its parameter or result declares.
 * ToVariant first picks a type from the value's kind, then converts it when the declaration asks
 * for another one. A value that does not fit is thrown as com::Error, which the proxy turns into a
 * failed call.
 */
#include "platform/remote/recordsets.h"


#include "platform/com/error.h"
#include "platform/wire/com_values.h"

namespace remote {
namespace {

com::Variant Typed(com::VARTYPE vt, auto setter) {
  com::VARIANT v;
  com::VariantInit(&v);
  v.vt = vt;
  setter(v);
  return com::Variant::Attach(v);
}

}  // namespace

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
      // The narrower type wins where it fits: 2147483647 becomes VT_I4, 2147483648 becomes VT_I8.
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
      ado::Recordset rs = wire::BuildRecordset(*v.table);
      // Returned before the declared type is looked at; WriteBack refuses it when the caller's
      // variable is neither an object nor a VARIANT.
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
  // A declared VT_VARIANT or VT_EMPTY asks for no particular type, so the value keeps the one its
  // kind gave it.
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
  // An integer 5 declared as VT_BSTR becomes the text "5"; a failed conversion is thrown by check.
  com::check(com::VariantChangeType(converted.out(), &value.raw(), 0, declared));
  return converted;
}

}  // namespace remote
