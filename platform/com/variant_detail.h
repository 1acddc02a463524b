// What the files of com's value implementation share among themselves; not for use outside
// platform/com.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/com/variant.h"

namespace com::detail {

// A byte vector whose contents the caller writes at once: not zeroed first, since for a
// large picture that is a second pass over memory that is about to be overwritten.
SAFEARRAY* NewByteVector(std::int32_t lbound, std::uint32_t count);

// A DATE as text: "yyyy-mm-dd", "hh:nn:ss" for a time alone, or both.
std::u16string FormatDate(DATE date);

// "yyyy-mm-dd", "yyyy/mm/dd", optionally followed by " hh:nn[:ss]"; or a time alone.
std::optional<DATE> ParseDate(std::u16string_view text);

// A shallow view of the value a VARIANT holds, following VT_BYREF (and a by-reference
// VARIANT) once. Owns nothing.
bool Deref(const VARIANT& src, VARIANT* view);

// The run-time error a failed conversion of `v` raises.
[[noreturn]] void ThrowConversion(HRESULT h, const VARIANT& v);

}  // namespace com::detail
