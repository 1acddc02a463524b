// The small text helpers of the platform's leaf module.
#include "platform/base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(TextTest, Decimal) {
  EXPECT_EQ(base::Decimal(0), u"0");
  EXPECT_EQ(base::Decimal(91), u"91");
  EXPECT_EQ(base::Decimal(-2147221504), u"-2147221504");
  EXPECT_EQ(base::Decimal(std::numeric_limits<std::int64_t>::min()), u"-9223372036854775808");
}

TEST(TextTest, TrimTakesBlanksFromBothEndsOnly) {
  EXPECT_EQ(base::Trim(u" \t sqlite\r\n"), u"sqlite");
  EXPECT_EQ(base::Trim(u"a b"), u"a b");
  EXPECT_EQ(base::Trim(u" \r\n\t "), u"");
  EXPECT_EQ(base::Trim(u"\u3000x\u3000"), u"\u3000x\u3000");  // only ASCII blanks
}

}  // namespace
