// ReadRight and EditRight inside a real context: a refusal, a False answer and a fault all
// come out as False; only the fault leaves a report; CheckRight's vote is the one in force.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/component/probe/probe_client.h"
#include "tests/support/erp_fixture.h"

namespace orlinde {
namespace {

struct GateRow {
  const char* name;
  const char16_t* setting;  // a script value of the session double
  const char16_t* value;
  bool read, edit;
  std::size_t reports;
  int marks;  // two gate calls; each commits only when CheckRight voted SetComplete
};
void PrintTo(const GateRow& c, std::ostream* os) {
  *os << c.name;
}

class GatesTest : public test::ErpFixture, public ::testing::WithParamInterface<GateRow> {
 protected:
  void SetUp() override {
    probe::Install(*this);
    probe::InstallSessionDouble();
  }
  bool Gate(int which) {
    com::VARIANT_BOOL r = com::VARIANT_TRUE;
    EXPECT_EQ(probe::Create()->Gate(which, Db().get(), &r), com::S_OK);
    return r != com::VARIANT_FALSE;
  }
};

TEST_P(GatesTest, GiveTheirRight) {
  const GateRow& g = GetParam();
  probe::Script(g.setting, g.value);
  probe::Script(u"Err", u"不应传给调用者");
  EXPECT_EQ(Gate(0), g.read);
  EXPECT_EQ(Gate(1), g.edit);
  const auto messages = EventLogMessages();
  EXPECT_EQ(messages.size(), g.reports);
  for (const std::string& m : messages) {
    EXPECT_EQ(m.rfind("Method: Orlinde.CheckRight\r\n", 0), 0u) << m;
  }
  EXPECT_EQ(probe::Marks(*this), g.marks);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatesTest,
    ::testing::Values(GateRow{"both", u"Grants", u"11", true, true, 0, 2},
                      GateRow{"read_only", u"Grants", u"10", true, false, 0, 2},
                      GateRow{"none", u"Grants", u"01", false, false, 0, 2},
                      GateRow{"false_answer", u"RightsAnswer", u"0", false, false, 0, 0},
                      GateRow{"fault", u"Fault", u"QueryRights", false, false, 2, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orlinde
