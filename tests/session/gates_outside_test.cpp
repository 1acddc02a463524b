// The gates outside the object-context runtime: CheckRight's frame cannot trap its second
// fault, so the gate traps it and says no.
#include <gtest/gtest.h>

#include "component/qc_artqc.h"
#include "tests/support/erp_fixture.h"

namespace orlinde {

class QC_ArtQcTestPeer {
 public:
  static bool ReadRight(QC_ArtQc& o, com::BSTR db) { return o.ReadRight(db); }
  static bool EditRight(QC_ArtQc& o, com::BSTR db) { return o.EditRight(db); }
};

namespace {

class GatesOutsideTest : public test::ErpFixture {};

TEST_F(GatesOutsideTest, AnEscapedFaultBecomesFalseAndTheGatesOwnReport) {
  auto qc = com::MakeObject<QC_ArtQc>();
  const std::pair<bool (*)(QC_ArtQc&, com::BSTR), const char*> gates[] = {
      {&QC_ArtQcTestPeer::ReadRight, "Orlinde.ReadRight"},
      {&QC_ArtQcTestPeer::EditRight, "Orlinde.EditRight"},
  };
  std::size_t seen = 0;
  for (const auto& [gate, label] : gates) {
    EXPECT_FALSE(gate(*qc, Db().get())) << label;
    const auto messages = EventLogMessages(seen);
    ASSERT_EQ(messages.size(), 2u) << label;
    EXPECT_EQ(messages[0].rfind("Method: Orlinde.CheckRight\r\n", 0), 0u);
    EXPECT_EQ(messages[1].rfind("Method: " + std::string(label) + "\r\n", 0), 0u);
    EXPECT_NE(messages[1].find(" Err.Number: 91\r\n"), std::string::npos);
    seen += messages.size();
  }
}

}  // namespace
}  // namespace orlinde
