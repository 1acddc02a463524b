// `orlinde call`: create a class by ProgID and call one method late-bound through IDispatch,
// with the arguments named as the type information names the parameters.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tools/orlinde/output.h"

namespace orlinde::cli {

// An application server to make the call on (`orlinde serve`), instead of this process.
struct RemoteOptions {
  std::string server;  // unix:PATH or https://HOST:PORT; empty: in this process
  std::string certFile, keyFile, caFile;
};

struct CallRequest {
  std::string progId;                    // or "{clsid}"
  std::string method;                    // empty: list the methods (a usage error)
  std::vector<std::string> assignments;  // NAME=VALUE
  // --out NAME=PATH: a by-reference parameter (or "return") whose byte array goes to PATH.
  std::vector<std::string> outFiles;
  RemoteOptions remote;
};

// Runs the call, here or on the server named (which describes the class first, so that the
// arguments are read and checked here exactly as for a call in this process). Wrong method,
// parameter or value names: UsageError, before anything is called. A class that cannot be created,
// and a call that fails, come back as an outcome with a failed HRESULT and its error. Notes about
// --out files go to `notes`.
CallOutcome RunCall(const CallRequest& request, std::ostream& notes);

}  // namespace orlinde::cli
