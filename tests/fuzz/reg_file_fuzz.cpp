// The .reg parser: any bytes either parse or are refused with a message, and whatever parses
// is written back in a form that parses to the same text again.
#include <string>
#include <string_view>

#include "platform/registry/reg_file.h"
#include "tests/fuzz/fuzz_target.h"

ORLINDE_FUZZ_TARGET(reg_file) {
  using namespace reg::detail;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Tree tree;
  std::string error;
  if (!ParseRegFile(bytes, "fuzz.reg", &tree, &error)) {
    FUZZ_CHECK(!error.empty());
    FUZZ_CHECK(error.rfind("fuzz.reg", 0) == 0);
    return;
  }
  const std::string text = FormatRegFile(tree);
  Tree again;
  std::string error2;
  FUZZ_CHECK(ParseRegFile(text, "fuzz.reg", &again, &error2));
  FUZZ_CHECK(FormatRegFile(again) == text);
}
