// The connection-string parser: any text parses or is refused with the fixed error (which
// never repeats the text); what parses survives its normalized form, and every value quoted
// for a connection string comes back as itself.
#include <string>
#include <string_view>

#include "platform/ado/connection_string.h"
#include "platform/base/utf.h"
#include "platform/com/error.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

std::u16string Units(const std::uint8_t* data, std::size_t size) {
  std::u16string s;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    s.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  return s;
}

}  // namespace

ORLINDE_FUZZ_TARGET(connection_string) {
  const std::u16string text = Units(data, size);
  ado::ConnectionString cs;
  try {
    cs = ado::ConnectionString::Parse(text);
  } catch (const com::Error& e) {
    FUZZ_CHECK(static_cast<std::uint32_t>(e.number()) == 0x80040E73u);
    // One fixed text for every malformed string: nothing of the input (a password) in it.
    static const std::u16string first = e.description();
    FUZZ_CHECK(e.description() == first);
    return;
  }
  // Keys are unique without regard to case.
  const auto& entries = cs.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (std::size_t j = i + 1; j < entries.size(); ++j) {
      FUZZ_CHECK(!base::EqualsAsciiNoCase(entries[i].first, entries[j].first));
    }
  }
  const std::u16string normal = cs.Normalized();
  const ado::ConnectionString again = ado::ConnectionString::Parse(normal);
  FUZZ_CHECK(again.Normalized() == normal);
  for (const auto& [key, value] : entries) {
    FUZZ_CHECK(again.Get(key) == value);
  }

  // The raw text as one value, as GetCnnString writes a password or database name.
  const std::u16string injected = u"Password=" + ado::QuoteConnectionValue(text) + u";X=1";
  const ado::ConnectionString one = ado::ConnectionString::Parse(injected);
  FUZZ_CHECK(one.entries().size() == 2);
  FUZZ_CHECK(one.Get(u"Password") == text);
  FUZZ_CHECK(one.Get(u"X") == u"1");
}
