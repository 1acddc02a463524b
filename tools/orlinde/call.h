// `orlinde call`: create a class by ProgID and call one method late-bound through IDispatch,
// with the arguments named as the type information names the parameters.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tools/orlinde/output.h"

namespace orlinde::cli {

struct CallRequest {
  std::string progId;                    // or "{clsid}"
  std::string method;                    // empty: list the methods (a usage error)
  std::vector<std::string> assignments;  // NAME=VALUE
  // --out NAME=PATH: a by-reference parameter (or "return") whose byte array goes to PATH.
  std::vector<std::string> outFiles;
};

// Runs the call. Wrong method, parameter or value names: UsageError, before anything is
// called. A class that cannot be created, and a call that fails, come back as an outcome with
// a failed HRESULT and its error. Notes about --out files go to `notes`.
CallOutcome RunCall(const CallRequest& request, std::ostream& notes);

}  // namespace orlinde::cli
