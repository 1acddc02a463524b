// The UTF-8 <-> UTF-16 conversions under their COM-layer names (see platform/base/utf.h).
#pragma once

#include "platform/base/utf.h"

namespace com {

using base::EqualsAsciiNoCase;
using base::IsValidUtf8;
using base::Utf16ToUtf8;
using base::Utf8ToUtf16;
using base::Utf8ToUtf16IfValid;

}  // namespace com
