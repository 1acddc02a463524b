// How the document methods read values: field values as text, with or without Null, and the
// article ID as the decimal digits that are the only caller value written into statement text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/text.h"
#include "platform/com/error.h"
#include "platform/com/variant.h"
#include "shared/share_bus.h"

namespace orlinde::qcdoc {

using base::Decimal;

// A value read into a text: a Null there is a fault.
inline std::u16string Text(const com::Variant& v) {
  if (v.IsNull()) throw com::RuntimeError(com::kErrInvalidUseOfNull, kErrSource);
  return v.ToText();
}

// A value read into a text where Null means "none": the empty text.
inline std::u16string NullSafeText(const com::Variant& v) {
  return v.IsNull() ? std::u16string() : v.ToText();
}

// The text of a value, or nothing for Null (which no comparison holds for).
inline std::optional<std::u16string> TextOrNull(const com::Variant& v) {
  if (v.IsNull()) return std::nullopt;
  return v.ToText();
}

}  // namespace orlinde::qcdoc
