// The path handling of the checks made before a library is loaded: any path gives a chain of
// clean absolute directories from the path itself up to "/", each the parent of the one
// before; and the checks themselves answer without crashing (they only examine files).
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/trusted_path.h"
#include "tests/fuzz/fuzz_target.h"

ORLINDE_FUZZ_TARGET(trusted_path) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> chain = reg::DirectoryChain(path);
  if (path.empty() || path.front() != '/') {
    FUZZ_CHECK(chain.empty());
  } else {
    FUZZ_CHECK(!chain.empty());
    FUZZ_CHECK(chain.back() == "/");
    for (std::size_t i = 0; i < chain.size(); ++i) {
      const std::string& d = chain[i];
      FUZZ_CHECK(!d.empty() && d.front() == '/');
      FUZZ_CHECK(d == "/" || d.back() != '/');
      FUZZ_CHECK(d.find("//") == std::string::npos);
      FUZZ_CHECK((d + "/").find("/./") == std::string::npos);
      FUZZ_CHECK((d + "/").find("/../") == std::string::npos);
      if (i + 1 < chain.size()) {
        const std::string& parent = chain[i + 1];
        FUZZ_CHECK(d.size() > parent.size());
        FUZZ_CHECK(d.compare(0, parent.size(), parent) == 0);
        FUZZ_CHECK(d.find('/', parent.size() + (parent == "/" ? 0 : 1)) == std::string::npos);
      }
    }
  }
  if (path.find('\0') != std::string::npos) return;  // not a name the system could be given
  std::string resolved, error;
  bool missing = false;
  if (!reg::CheckTrustedFile(path, "the server library", &resolved, &missing, &error)) {
    FUZZ_CHECK(!error.empty());
  } else {
    FUZZ_CHECK(!resolved.empty() && resolved.front() == '/');
  }
}
