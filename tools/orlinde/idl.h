// `orlinde idl`: a server's type information as IDL, from the description the server itself
// serves IDispatch and registration from.
#pragma once

#include <string>

namespace orlinde::cli {

// target: a server library's path, or a registered ProgID or "{clsid}". Failure says why.
std::string IdlOf(const std::string& target);

}  // namespace orlinde::cli
