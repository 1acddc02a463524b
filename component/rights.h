// The QC document's two access rights and how a grant string answers them.
#pragma once

#include <string_view>

namespace orlinde {

// Read right first, maintain right second; asked for in one request.
inline constexpr char16_t kRightCodes[] = u"QC1301,QC1302";

struct Grants {
  bool read = false;
  bool maintain = false;
};

// A right is granted only by the digit "1" at its position; a missing character grants
// nothing, and the maintain right needs the read right too.
Grants ParseGrants(std::u16string_view grant);

}  // namespace orlinde
