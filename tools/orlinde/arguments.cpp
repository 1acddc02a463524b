#include "tools/orlinde/arguments.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/com/utf.h"
#include "platform/com/variant.h"
#include "tools/orlinde/errors.h"
#include "tools/orlinde/text.h"

namespace orlinde::cli {
namespace {

using Form = ArgValue::Form;

bool ParseInt64(std::string_view s, std::int64_t* out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool LooksNumeric(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return !s.empty() && ((s.front() >= '0' && s.front() <= '9') || s.front() == '.');
}

bool ParseReal(std::string_view s, double* out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!LooksNumeric(s)) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(*out);
}

std::string Quoted(std::string_view name) {
  return "\"" + std::string(name) + "\"";
}

ArgValue Make(Form f) {
  ArgValue v;
  v.form = f;
  return v;
}

ArgValue Integer(std::int64_t i) {
  ArgValue v = Make(Form::Integer);
  v.integer = i;
  return v;
}

ArgValue BoolValue(std::int64_t stored) {
  ArgValue v = Make(Form::Bool);
  v.integer = stored;
  return v;
}

ArgValue Text(std::string_view s) {
  ArgValue v = Make(Form::Text);
  v.text = com::Utf8ToUtf16(s);
  return v;
}

ArgValue FileBytes(std::string_view path, std::string_view name) {
  if (path.empty()) throw UsageError(Quoted(name) + ": '@' needs a file name");
  ArgValue v = Make(Form::FileBytes);
  v.path = path;
  return v;
}

ArgValue IntegerInRange(std::string_view name, std::string_view text, std::int64_t lo,
                        std::int64_t hi, const char* what) {
  std::int64_t i = 0;
  if (!ParseInt64(text, &i)) {
    throw UsageError(Quoted(name) + " takes " + what + ", not \"" + std::string(text) + "\"");
  }
  if (i < lo || i > hi) {
    throw UsageError(Quoted(name) + ": " + std::string(text) + " is out of range (" +
                     std::to_string(lo) + " to " + std::to_string(hi) + ")");
  }
  return Integer(i);
}

}  // namespace

Assignment SplitAssignment(std::string_view arg) {
  auto eq = arg.find('=');
  if (eq == std::string_view::npos) {
    throw UsageError("\"" + std::string(arg) + "\" is not NAME=VALUE");
  }
  if (eq == 0) throw UsageError("\"" + std::string(arg) + "\" has no parameter name");
  return {std::string(arg.substr(0, eq)), std::string(arg.substr(eq + 1))};
}

ArgValue ParseArgValue(com::VARTYPE vt, std::string_view name, std::string_view text) {
  switch (vt) {
    case com::VT_BSTR:
      return Text(text);
    case com::VT_I4:
      return IntegerInRange(name, text, std::numeric_limits<std::int32_t>::min(),
                            std::numeric_limits<std::int32_t>::max(), "a 32-bit integer");
    case com::VT_I2:
      return IntegerInRange(name, text, std::numeric_limits<std::int16_t>::min(),
                            std::numeric_limits<std::int16_t>::max(), "a 16-bit integer");
    case com::VT_UI1:
      return IntegerInRange(name, text, 0, 255, "a byte (0 to 255)");
    case com::VT_I8:
      return IntegerInRange(name, text, std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::int64_t>::max(), "a 64-bit integer");
    case com::VT_R8:
    case com::VT_DATE: {
      ArgValue v = Make(Form::Real);
      if (!ParseReal(text, &v.real)) {
        throw UsageError(Quoted(name) + " takes a number, not \"" + std::string(text) + "\"");
      }
      return v;
    }
    case com::VT_BOOL: {
      if (com::EqualsAsciiNoCase(text, "true")) return BoolValue(com::VARIANT_TRUE);
      if (com::EqualsAsciiNoCase(text, "false")) return BoolValue(com::VARIANT_FALSE);
      std::int64_t i = 0;
      if (ParseInt64(text, &i) && i >= std::numeric_limits<std::int16_t>::min() &&
          i <= std::numeric_limits<std::int16_t>::max()) {
        return BoolValue(i);  // passed unchanged: 1 is not True to the callee
      }
      throw UsageError(Quoted(name) + " takes true, false or a 16-bit integer, not \"" +
                       std::string(text) + "\"");
    }
    case com::VT_VARIANT: {
      if (com::EqualsAsciiNoCase(text, "null")) return Make(Form::Null);
      if (com::EqualsAsciiNoCase(text, "empty")) return Make(Form::Empty);
      if (com::EqualsAsciiNoCase(text, "true")) return BoolValue(com::VARIANT_TRUE);
      if (com::EqualsAsciiNoCase(text, "false")) return BoolValue(com::VARIANT_FALSE);
      if (text.substr(0, 5) == "text:") return Text(text.substr(5));
      if (!text.empty() && text.front() == '@') return FileBytes(text.substr(1), name);
      std::int64_t i = 0;
      if (ParseInt64(text, &i)) return Integer(i);
      ArgValue real = Make(Form::Real);
      if (ParseReal(text, &real.real)) return real;
      return Text(text);
    }
    case com::VT_DISPATCH:
    case com::VT_UNKNOWN: {
      if (text.empty() || com::EqualsAsciiNoCase(text, "nothing") ||
          com::EqualsAsciiNoCase(text, "null")) {
        return Make(Form::NoObject);
      }
      auto ends = [&](std::string_view ext) {
        return text.size() > ext.size() + 1 &&
               com::EqualsAsciiNoCase(text.substr(text.size() - ext.size()), ext);
      };
      if (text.front() == '@' && (ends(".json") || ends(".csv"))) {
        ArgValue v = Make(ends(".json") ? Form::JsonTable : Form::CsvTable);
        v.path = text.substr(1);
        return v;
      }
      throw UsageError(Quoted(name) +
                       " takes a recordset file, @FILE.json or @FILE.csv, or "
                       "nothing, not \"" +
                       std::string(text) + "\"");
    }
    default:
      return Text(text);  // the callee coerces it
  }
}

ArgValue DefaultArgValue(com::VARTYPE vt) {
  switch (vt) {
    case com::VT_BSTR:
      return Text("");
    case com::VT_I4:
    case com::VT_I2:
    case com::VT_UI1:
    case com::VT_I8:
      return Integer(0);
    case com::VT_R8:
    case com::VT_DATE:
      return Make(Form::Real);
    case com::VT_BOOL:
      return BoolValue(com::VARIANT_FALSE);
    case com::VT_DISPATCH:
    case com::VT_UNKNOWN:
      return Make(Form::NoObject);
    default:
      return Make(Form::Empty);
  }
}

std::string TypeName(com::VARTYPE vt, std::u16string_view iface) {
  if ((vt == com::VT_DISPATCH || vt == com::VT_UNKNOWN) && !iface.empty()) {
    return com::Utf16ToUtf8(iface) + "*";
  }
  switch (vt) {
    case com::VT_BSTR:
      return "BSTR";
    case com::VT_I4:
      return "long";
    case com::VT_I2:
      return "short";
    case com::VT_UI1:
      return "unsigned char";
    case com::VT_I8:
      return "hyper";
    case com::VT_R8:
      return "double";
    case com::VT_DATE:
      return "DATE";
    case com::VT_BOOL:
      return "VARIANT_BOOL";
    case com::VT_VARIANT:
      return "VARIANT";
    case com::VT_DISPATCH:
      return "IDispatch*";
    case com::VT_UNKNOWN:
      return "IUnknown*";
    default:
      return "type " + std::to_string(vt);
  }
}

}  // namespace orlinde::cli
