/*
 * Throws the backend's failures, with E_FAIL unless the caller passes an HRESULT, and fetches
 * SQLite's own wording for them.
 */
#include "platform/ado/sqlite/sqlite_errors.h"

namespace ado::sqlite {

[[noreturn]] void Fail(std::u16string_view message) {
  throw com::Error(com::E_FAIL, std::u16string(kSource), std::u16string(message));
}
[[noreturn]] void Fail(com::HRESULT h, std::u16string_view message) {
  throw com::Error(h, std::u16string(kSource), std::u16string(message));
}

std::u16string ErrorMessage(sqlite3* db) {
  const void* m = sqlite3_errmsg16(db);
  // SQLite owns the text and a later call on db may overwrite it, so the caller gets a copy that
  // outlives closing db.
  return m ? std::u16string(static_cast<const char16_t*>(m)) : u"unknown error";
}

}  // namespace ado::sqlite
