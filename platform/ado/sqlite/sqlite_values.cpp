#include "platform/ado/sqlite/sqlite_values.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>

#include "platform/ado/sqlite/sqlite_errors.h"
#include "platform/base/dates.h"
#include "platform/com/error.h"
#include "platform/com/utf.h"

namespace ado::sqlite {

using provider::Column;

namespace {

// "(n)" after the type name, if any.
std::optional<LONG> DeclaredWidth(const std::string& decl) {
  std::size_t open = decl.find('(');
  if (open == std::string::npos) return std::nullopt;
  LONG n = 0;
  bool any = false;
  for (std::size_t i = open + 1; i < decl.size() && decl[i] >= '0' && decl[i] <= '9'; ++i) {
    if (n > 100000000) return std::nullopt;
    n = n * 10 + (decl[i] - '0');
    any = true;
  }
  return any ? std::optional<LONG>(n) : std::nullopt;
}

constexpr LONG kLongTextSize = 1073741823;
constexpr LONG kLongBinarySize = 2147483647;

// SQLite reads U+FFFE and U+FFFF as U+FFFD; every other well-formed character it keeps.
bool HasFffeOrFfff(std::string_view utf8) {
  for (std::size_t at = utf8.find("\xEF\xBF"); at != std::string_view::npos;
       at = utf8.find("\xEF\xBF", at + 1)) {
    if (at + 2 < utf8.size() && (utf8[at + 2] == '\xBE' || utf8[at + 2] == '\xBF')) return true;
  }
  return false;
}

bool IsIntegerType(DataTypeEnum t) {
  return t == adInteger || t == adSmallInt || t == adBigInt || t == adBoolean;
}

// Texts up to this length are converted into a buffer the session keeps for the parameter's
// position and bound without a copy; longer ones are handed to SQLite to copy, so that no
// session holds on to a large buffer.
constexpr std::size_t kKeptTextBuffer = 16384;

int BindByValue(sqlite3_stmt* st, int i, const com::VARIANT& v, std::string* buffer) {
  switch (v.vt) {
    case com::VT_EMPTY:
    case com::VT_NULL:
      return sqlite3_bind_null(st, i);
    case com::VT_I2:
      return sqlite3_bind_int(st, i, v.iVal);
    case com::VT_I4:
      return sqlite3_bind_int(st, i, v.lVal);
    case com::VT_I8:
      return sqlite3_bind_int64(st, i, v.llVal);
    case com::VT_UI1:
      return sqlite3_bind_int(st, i, v.bVal);
    case com::VT_BOOL:
      return sqlite3_bind_int(st, i, v.boolVal ? 1 : 0);
    case com::VT_R8:
      return sqlite3_bind_double(st, i, v.dblVal);
    case com::VT_DATE:
      BindText(st, i, DateText(v.date), buffer);
      return SQLITE_OK;
    case com::VT_BSTR:
      BindText(st, i, com::BstrView(v.bstrVal), buffer);
      return SQLITE_OK;
    case com::VT_ARRAY | com::VT_UI1: {
      // Bound in place: the caller's value outlives the step, and StatementUse clears the
      // bindings before it returns.
      const com::SAFEARRAY* sa = v.parray;
      const bool vector = sa && sa->cDims == 1 && sa->cbElements == 1;
      const sqlite3_uint64 size = vector ? sa->rgsabound[0].cElements : 0;
      if (size == 0) return sqlite3_bind_zeroblob(st, i, 0);  // empty, not Null
      return sqlite3_bind_blob64(st, i, sa->pvData, size, SQLITE_STATIC);
    }
    default:
      Fail(com::DISP_E_TYPEMISMATCH, u"A parameter value has a type the provider cannot send.");
  }
}

}  // namespace

std::string Upper(const char* s) {
  std::string r = s ? s : "";
  for (char& c : r) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return r;
}

std::optional<Column> FromDeclaredType(const char* declared) {
  if (!declared) return std::nullopt;
  const std::string d = Upper(declared);
  auto has = [&](const char* w) { return d.find(w) != std::string::npos; };
  auto starts = [&](const char* w) { return d.rfind(w, 0) == 0; };
  Column c;
  std::optional<LONG> declaredWidth = DeclaredWidth(d);
  if (has("MAX")) declaredWidth.reset();
  // Plain values: GCC's -Wmaybe-uninitialized misreads an optional's payload under -O2 with
  // ThreadSanitizer.
  const bool width = declaredWidth.has_value();
  const LONG size = width ? *declaredWidth : kLongTextSize;
  if (starts("BIGINT")) {
    c.type = adBigInt, c.definedSize = 8;
  } else if (starts("SMALLINT") || starts("TINYINT")) {
    c.type = adSmallInt, c.definedSize = 2;
  } else if (starts("BIT") || starts("BOOL")) {
    c.type = adBoolean, c.definedSize = 2;
  } else if (has("INT")) {
    c.type = adInteger, c.definedSize = 4;
  } else if (starts("NVARCHAR") || starts("NATIONAL")) {
    c.type = width ? adVarWChar : adLongVarWChar, c.definedSize = size;
  } else if (starts("NCHAR")) {
    c.type = width ? adWChar : adLongVarWChar, c.definedSize = size;
  } else if (starts("VARCHAR")) {
    c.type = width ? adVarChar : adLongVarChar, c.definedSize = size;
  } else if (starts("CHAR")) {
    c.type = width ? adChar : adLongVarChar, c.definedSize = size;
  } else if (has("TEXT") || has("CLOB")) {
    c.type = adLongVarWChar, c.definedSize = kLongTextSize;
  } else if (has("BLOB") || has("IMAGE") || has("BINARY")) {
    c.type = adLongVarBinary, c.definedSize = kLongBinarySize;
  } else if (has("REAL") || has("FLOA") || has("DOUB") || has("NUMERIC") || has("DECIMAL") ||
             has("MONEY")) {
    c.type = adDouble, c.definedSize = 8;
  } else if (has("DATE") || has("TIME")) {
    c.type = adDate, c.definedSize = 8;
  } else {
    return std::nullopt;
  }
  return c;
}

Column FromValue(const com::Variant& v) {
  Column c;
  switch (v.vt()) {
    case com::VT_I4:
      c.type = adInteger, c.definedSize = 4;
      break;
    case com::VT_I8:
      c.type = adBigInt, c.definedSize = 8;
      break;
    case com::VT_R8:
      c.type = adDouble, c.definedSize = 8;
      break;
    case com::VT_ARRAY | com::VT_UI1:
      c.type = adLongVarBinary, c.definedSize = kLongBinarySize;
      break;
    default:
      c.type = adVarWChar, c.definedSize = 4000;
  }
  return c;
}

void ReadValue(sqlite3_stmt* st, int i, std::u16string& scratch, com::Variant& cell) {
  // The column's value taken once and read through: each sqlite3_column_* call takes the
  // connection's mutex again. The session serializes its calls, so nobody else uses the
  // connection meanwhile, as reading an unprotected value requires.
  sqlite3_value* value = sqlite3_column_value(st, i);
  com::VARIANT& out = cell.raw();
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER: {
      const sqlite3_int64 n = sqlite3_value_int64(value);
      com::PutInteger(out, n);
      return;
    }
    case SQLITE_FLOAT:
      out.dblVal = sqlite3_value_double(value);
      out.vt = com::VT_R8;
      return;
    case SQLITE_TEXT: {
      // Well-formed UTF-8, as everything written through the platform is, is converted by
      // the platform, into a buffer kept for the whole result: SQLite's own conversion would
      // allocate one per value under its mutex. Anything else goes through SQLite's
      // conversion, whose replacement of ill-formed bytes stored data may rely on.
      const auto* u8 = reinterpret_cast<const char*>(sqlite3_value_text(value));
      const std::string_view text(u8 ? u8 : "",
                                  u8 ? static_cast<std::size_t>(sqlite3_value_bytes(value)) : 0);
      if (u8 && !HasFffeOrFfff(text)) {
        if (std::optional<com::Variant> v = com::Variant::TextIfUtf8(text, scratch)) {
          out = v->Detach();
          return;
        }
      }
      const auto* p = static_cast<const char16_t*>(sqlite3_value_text16(value));
      std::size_t n = static_cast<std::size_t>(sqlite3_value_bytes16(value)) / 2;
      out = com::Variant::Text(std::u16string_view(p ? p : u"", p ? n : 0)).Detach();
      return;
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(value));
      std::size_t n = static_cast<std::size_t>(sqlite3_value_bytes(value));
      out = com::Variant::Bytes(std::span<const std::uint8_t>(p, p ? n : 0)).Detach();
      return;
    }
    default:
      out.vt = com::VT_NULL;
  }
}

std::u16string ColumnName(sqlite3_stmt* st, int i) {
  std::u16string name;
  if (const char* u8 = sqlite3_column_name(st, i)) {
    const std::string_view text(u8);
    if (!HasFffeOrFfff(text) && com::Utf8ToUtf16IfValid(text, name)) return name;
  }
  const auto* wide = static_cast<const char16_t*>(sqlite3_column_name16(st, i));
  return wide ? std::u16string(wide) : std::u16string();
}

std::u16string DateText(double date) {
  const base::DateParts p = base::SplitDate(date, 86400);
  char buf[128];
  std::snprintf(
      buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(p.date.year),
      p.date.month, p.date.day, static_cast<long long>(p.timeUnits / 3600),
      static_cast<long long>(p.timeUnits / 60 % 60), static_cast<long long>(p.timeUnits % 60));
  return com::Utf8ToUtf16(buf);
}

void BindText(sqlite3_stmt* st, int i, std::u16string_view text, std::string* buffer) {
  // Through the platform's converter, as on every backend: an unpaired surrogate becomes
  // U+FFFD. SQLite's own UTF-16 reading paired it with the next unit, losing that character.
  if (buffer && text.size() <= kKeptTextBuffer) {
    com::Utf16ToUtf8(text, *buffer);
    sqlite3_bind_text64(st, i, buffer->data(), buffer->size(), SQLITE_STATIC, SQLITE_UTF8);
    return;
  }
  const std::string u8 = com::Utf16ToUtf8(text);
  sqlite3_bind_text64(st, i, u8.data(), u8.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void BindParam(sqlite3_stmt* st, int i, DataTypeEnum type, const com::Variant& value,
               std::string* buffer) {
  const com::VARIANT& v = value.raw();
  int rc = SQLITE_OK;
  if (v.vt == com::VT_EMPTY || v.vt == com::VT_NULL) {
    rc = sqlite3_bind_null(st, i);
  } else if (IsTextType(type) || type == adDate) {
    if (v.vt == com::VT_BSTR) {
      BindText(st, i, com::BstrView(v.bstrVal), buffer);
    } else if (v.vt == com::VT_DATE) {
      rc = BindByValue(st, i, v, buffer);
    } else {
      BindText(st, i, value.ToText(), buffer);
    }
  } else if (IsIntegerType(type)) {
    if (v.vt == com::VT_I4) {
      rc = sqlite3_bind_int(st, i, v.lVal);
    } else if (v.vt == com::VT_I8 || v.vt == com::VT_BOOL) {
      rc = BindByValue(st, i, v, buffer);  // a Boolean as 1 or 0
    } else {
      rc = sqlite3_bind_int(st, i, value.ToI4());
    }
  } else if (type == adDouble) {
    com::Variant d;
    com::check(com::VariantChangeType(d.out(), &v, 0, com::VT_R8));
    rc = sqlite3_bind_double(st, i, d.raw().dblVal);
  } else if (IsBinaryType(type)) {
    rc = BindByValue(st, i, v, buffer);  // a byte array as a blob; text stays text
  } else {
    rc = BindByValue(st, i, v, buffer);
  }
  if (rc != SQLITE_OK) Fail(u"A parameter could not be bound.");
}

}  // namespace ado::sqlite
