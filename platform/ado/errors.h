// ADO's own error conditions, raised with their standard numbers (HRESULT 0x800A0000 | n) and
// classic texts, and the few OLE DB codes the objects raise themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/error.h"
#include "platform/com/types.h"

namespace ado {

inline constexpr std::int32_t adErrIllegalOperation = 3219;
inline constexpr std::int32_t adErrObjectInCollection = 3367;
inline constexpr std::int32_t adErrInvalidConnection = 3709;

// OLE DB codes.
inline constexpr com::HRESULT kDbCommandTextNotSet = com::hr(0x80040E0C);
inline constexpr com::HRESULT kDbParamsMissing = com::hr(0x80040E10);
inline constexpr com::HRESULT kDbCannotFetchBackwards = com::hr(0x80040E24);
inline constexpr com::HRESULT kDbRowNotFound = com::hr(0x80040E38);

// The classic text of an ADO error number.
std::u16string_view AdoErrorText(std::int32_t number);
// The error (the number, source "ADODB.<object>", classic text).
com::Error AdoError(std::int32_t number, std::u16string_view object);
[[noreturn]] void ThrowAdo(std::int32_t number, std::u16string_view object);

}  // namespace ado
