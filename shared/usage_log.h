// The usage log's date form, for tests.
#pragma once

#include <ctime>
#include <string>

namespace orlinde {

// "yyyy-mm-dd hh:nn:ss" on the 24-hour clock, every field with its leading zeros.
std::u16string FormatLogDate(const std::tm& local);

}  // namespace orlinde
