// Values between the ADO side and PostgreSQL's wire forms: result columns and their ADO
// types, text-format results into variants, variants into parameters, date-times.
// Independent of libpq.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ado/ado.h"
#include "platform/ado/provider.h"
#include "platform/com/variant.h"

namespace ado::postgresql {

using Oid = std::uint32_t;

// The built-in type OIDs the provider knows.
namespace pgtype {
inline constexpr Oid kUnspecified = 0;  // the server infers the type from the context
inline constexpr Oid kBool = 16;
inline constexpr Oid kBytea = 17;
inline constexpr Oid kChar = 18;
inline constexpr Oid kName = 19;
inline constexpr Oid kInt8 = 20;
inline constexpr Oid kInt2 = 21;
inline constexpr Oid kInt4 = 23;
inline constexpr Oid kText = 25;
inline constexpr Oid kTid = 27;
inline constexpr Oid kXid = 28;
inline constexpr Oid kFloat4 = 700;
inline constexpr Oid kFloat8 = 701;
inline constexpr Oid kBpchar = 1042;
inline constexpr Oid kVarchar = 1043;
inline constexpr Oid kDate = 1082;
inline constexpr Oid kTimestamp = 1114;
inline constexpr Oid kTimestamptz = 1184;
inline constexpr Oid kNumeric = 1700;
}  // namespace pgtype

// The ADO type and defined size of a result column (name left empty).
provider::Column DescribeColumn(Oid type, int typmod);

// A result value in text format: int2/int4 as VT_I4, int8 as VT_I4 when it fits else VT_I8,
// float and numeric as VT_R8, bool as VT_BOOL, date and timestamp as VT_DATE, bytea (hex or
// escape output) as a byte array, everything else as text.
com::Variant DecodeValue(Oid type, std::string_view text);
// The same into `cell`, an Empty one, where it stays; `scratch` is reused from value to value.
void DecodeValueInto(Oid type, std::string_view text, std::u16string& scratch, com::Variant& cell);

// Results in binary format, for the types where that saves work (bytea above all): whether a
// type's binary form is read here, the text form PostgreSQL would have sent for it, and the
// variant, always the one DecodeValue gives for that text (bytea: the same bytes).
bool BinaryDecodable(Oid type);
std::string BinaryAsText(Oid type, std::string_view bytes);
com::Variant DecodeBinaryValue(Oid type, std::string_view bytes);

// A parameter as sent: its type OID (kUnspecified lets the server infer it), Null, or bytes
// in text format (UTF-8) or binary format (bytea). `lent`, when it is set, stands for `bytes`:
// a byte array's own memory, which must outlive the send (a picture is not copied for it).
struct WireParam {
  Oid type = pgtype::kUnspecified;
  bool null = true;
  bool binary = false;
  std::string bytes;
  std::string_view lent;

  std::string_view Data() const { return lent.data() ? lent : std::string_view(bytes); }
};

// By the parameter's declared ADO type: Unicode text types as text, the non-Unicode ones
// (adChar, adVarChar, adLongVarChar) and adDate untyped so that the server converts them,
// integers as int2/int4/int8, adDouble as float8, adBoolean as bool, binary types as bytea.
// An adVariant (or any other) type goes by the value's own type. Throws com::Error for a
// value that cannot be sent (an object, a text holding NUL). `lend`: a byte array sent as
// bytea is lent instead of copied.
WireParam EncodeParam(DataTypeEnum type, const com::Variant& value, bool lend = false);

// A value written into a column of the given type: bytea as binary, anything else as text
// of the column's own type, which the server checks.
WireParam EncodeForColumn(Oid column, const com::Variant& value, bool lend = false);

// OLE Automation dates (days since 1899-12-30; before it, the whole part counts days back and
// the fraction still runs forward) and PostgreSQL's ISO date-time text.
// "yyyy-mm-dd[ hh:mm:ss[.ffffff]][+zz[:zz]][ BC]"; the zone, if any, is dropped.
std::optional<double> ParseTimestamp(std::string_view text);
std::string FormatTimestamp(double oleDate);  // "yyyy-mm-dd hh:mm:ss[.ffffff]"

}  // namespace ado::postgresql
