// The usage log: one SM_UseLog row per document change.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "platform/com/bstr.h"

namespace orlinde {

// Writes one SM_UseLog row for `desc` inside the caller's transaction. True only when the row
// was written; on False `err` says why. Votes on the calling method's context.
bool MakeLog(std::u16string_view desc, std::u16string_view db, com::BSTR* err);

// The date form of its rows: "yyyy-mm-dd hh:nn:ss" on the 24-hour clock, every field with its
// leading zeros.
std::u16string FormatLogDate(const std::tm& local);

}  // namespace orlinde
