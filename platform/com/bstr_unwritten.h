// For the platform layer's own converters only; not part of the COM API, whose
// SysAllocStringLen(nullptr, n) gives zeros.
#pragma once

#include <cstdint>

#include "platform/com/bstr.h"

namespace com::detail {

// A string of `len` characters that the caller writes, every one of them, before it is read
// or handed on: only its length and its terminator are set. Null when out of memory or too
// long, as SysAllocStringLen. Freed by SysFreeString.
BSTR AllocUnwrittenString(std::uint32_t len);

}  // namespace com::detail
