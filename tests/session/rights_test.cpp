// How a grant string answers the two rights.
#include "component/rights.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/scratch.h"

namespace orlinde {
namespace {

struct GrantCase {
  std::u16string grant;
  bool read, maintain;
};

TEST(RightsTest, OnlyTheDigitOneGrantsAndMaintainNeedsRead) {
  // The first character answers read and the second maintain, which counts only if read is
  // granted: "10" gives read alone, "01" gives neither. A missing character refuses, so "1" is
  // read only. Characters from the third on change nothing, as "110" shows.
  const GrantCase cases[] = {
      {u"11", true, true},     {u"10", true, false},  {u"1", true, false},
      {u"01", false, false},   {u"", false, false},   {u"110", true, true},
      {u"0", false, false},    {u"00", false, false}, {u"x1", false, false},
      {u"21", false, false},   {u" 1", false, false}, {u"1 ", true, false},
      {u"１１", false, false},  // full-width digit one
      {u"1１", true, false},   {u"T1", false, false}, {u"111111", true, true},
      {u"y1", false, false},
  };
  for (const GrantCase& c : cases) {
    const Grants g = ParseGrants(c.grant);
    // The grant string is printed because the loop runs many cases in one test.
    EXPECT_EQ(g.read, c.read) << test::Utf8(c.grant);
    EXPECT_EQ(g.maintain, c.maintain) << test::Utf8(c.grant);
  }
}

}  // namespace
}  // namespace orlinde
