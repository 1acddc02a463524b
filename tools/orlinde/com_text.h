// Failed HRESULTs as one line for people.
#pragma once

#include <string>

#include "platform/com/types.h"

namespace orlinde::cli {

// "description (0x80040154)", the description taken from the thread's error info when there
// is one (and cleared), else a name for the common codes.
std::string DescribeFailure(com::HRESULT hr);

}  // namespace orlinde::cli
