// What the SQLite provider reports failures as: com::Error with the provider's name as source.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "platform/com/error.h"

namespace ado::sqlite {

inline constexpr std::u16string_view kSource = u"Orlinde SQLite Provider";

[[noreturn]] void Fail(std::u16string_view message);
[[noreturn]] void Fail(com::HRESULT h, std::u16string_view message);

// SQLite's message for the last failure on `db`.
std::u16string ErrorMessage(sqlite3* db);

}  // namespace ado::sqlite
