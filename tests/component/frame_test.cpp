// The call frame inside a real object context: clean-up order and kind, the three exits,
// and which vote is in force (the probe's transaction keeps its marker row only after
// SetComplete).
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "tests/component/probe/probe_client.h"
#include "tests/support/erp_fixture.h"

namespace orlinde {
namespace {

using test::Utf8;

// The parts are number, description, source and method, joined by hyphens: 1234, "probe fault",
// "ProbeSrc" and "Probe.Frame". The report test below finds the first three as separate fields.
constexpr char kFaultText[] = "1234-probe fault-ProbeSrc-Probe.Frame";

// The plan lists the objects to make, the steps that are to fault and the exit to take; the trace
// is the exact sequence of calls expected on those objects, so a changed clean-up order fails the
// case.
struct FrameCase {
  const char* name;
  int kind;  // 0 plain, 1 tolerant
  const char* plan;
  const char* trace;
  com::HRESULT hr;
  std::string err;
  bool result;
  std::optional<int> marks;  // committed marker rows; unset for a failed call
};
void PrintTo(const FrameCase& c, std::ostream* os) {
  *os << c.name;
}

class FrameTest : public test::ErpFixture, public ::testing::WithParamInterface<FrameCase> {
 protected:
  void SetUp() override { probe::Install(*this); }
};

TEST_P(FrameTest, Runs) {
  const FrameCase& c = GetParam();
  auto p = probe::Create();
  com::Bstr err, trace;
  // Starts as true, so the cases that expect false also prove that the call wrote its result, even
  // where it returns E_FAIL.
  com::VARIANT_BOOL result = com::VARIANT_TRUE;
  // Not fatal on a mismatch, so the trace and the error text are still compared and show how far
  // the call got.
  EXPECT_EQ(p->Frame(c.kind, com::Bstr(test::Utf16(c.plan)).get(), Db().get(), err.out(),
                     trace.out(), &result),
            c.hr);
  EXPECT_EQ(trace.utf8(), c.trace);
  EXPECT_EQ(err.utf8(), c.err);
  EXPECT_EQ(result != com::VARIANT_FALSE, c.result);
  if (c.marks) {
    EXPECT_EQ(probe::Marks(*this), *c.marks);
  }
}

// Success releases in the reverse of the making order, without State or Close. The other exits go
// through rs1, rs2, cnn and obj in turn, closing what is open; obj is just released. In the plain
// cases a fault in rs1.Close ends the clean-up, so cnn and rs1 show a bare Release. Starting from
// the failure exit, the error text is that of the close fault; starting from a fault, the first
// fault's text stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameTest,
    ::testing::Values(
        FrameCase{"success_votes_complete_and_sets_true", 0, "make=rs1,rs2,cnn,obj;exit=succeed",
                  "obj.Release;cnn.Release;rs2.Release;rs1.Release", com::S_OK, "", true, 1},
        FrameCase{"failure_cleans_up_in_order_then_aborts", 0, "make=rs1,rs2,cnn,obj;exit=fail",
                  "rs1.State;rs1.Close;rs1.Release;rs2.State;rs2.Close;rs2.Release;"
                  "cnn.State;cnn.Close;cnn.Release;obj.Release",
                  com::S_OK, "probe refusal", false, 0},
        FrameCase{"fault_before_any_recordset_still_closes_the_connection", 0,
                  "make=cnn;exit=fault", "cnn.State;cnn.Close;cnn.Release", com::S_OK, kFaultText,
                  false, 0},
        FrameCase{"missing_object_skips_only_its_own_step", 0, "make=rs2,obj;exit=fault",
                  "rs2.State;rs2.Close;rs2.Release;obj.Release", com::S_OK, kFaultText, false, 0},
        FrameCase{"closed_object_is_released_without_a_close", 0,
                  "make=rs1,cnn;faults=rs1.closed;exit=fault",
                  "rs1.State;rs1.Release;cnn.State;cnn.Close;cnn.Release", com::S_OK, kFaultText,
                  false, 0},
        // Plain: a fault in the failure exit's clean-up is a fault exit, whose clean-up
        // starts again and faults again, untrapped.
        FrameCase{"plain_failure_cleanup_fault_restarts_and_escapes", 0,
                  "make=rs1,cnn;faults=rs1.close;exit=fail",
                  "rs1.State;rs1.Close;rs1.State;rs1.Close;cnn.Release;rs1.Release", com::E_FAIL,
                  "-2147467259-rs1 close fault-Fake-Probe.Frame", false, std::nullopt},
        FrameCase{"plain_fault_cleanup_fault_escapes", 0,
                  "make=rs1,cnn;faults=rs1.close;exit=fault",
                  "rs1.State;rs1.Close;cnn.Release;rs1.Release", com::E_FAIL, kFaultText, false,
                  std::nullopt},
        // Tolerant: a faulting step is abandoned, the next one runs, SetAbort is cast.
        FrameCase{"tolerant_fault_cleanup_goes_on", 1,
                  "make=rs1,rs2,cnn;faults=rs1.state,rs2.close,cnn.state;exit=fault",
                  "rs1.State;rs1.Close;rs1.Release;rs2.State;rs2.Close;rs2.Release;"
                  "cnn.State;cnn.Close;cnn.Release",
                  com::S_OK, kFaultText, false, 0},
        FrameCase{"tolerant_failure_cleanup_goes_on", 1, "make=rs1,obj;faults=rs1.close;exit=fail",
                  "rs1.State;rs1.Close;rs1.Release;obj.Release", com::S_OK, "probe refusal", false,
                  0},
        FrameCase{"tolerant_success", 1, "make=cnn;exit=succeed", "cnn.Release", com::S_OK, "",
                  true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses the parameterised fixture without a parameter, so GetParam must not be called here.
TEST_F(FrameTest, FaultExitWritesOneReportUnderTheLabel) {
  auto p = probe::Create();
  com::Bstr err, trace;
  com::VARIANT_BOOL result = com::VARIANT_TRUE;
  // The plan makes no objects, so no clean-up step can add a report of its own. The call still
  // returns S_OK: the fault comes back through the error text and the event log.
  ASSERT_EQ(
      p->Frame(0, com::Bstr(u"exit=fault").get(), Db().get(), err.out(), trace.out(), &result),
      com::S_OK);
  const auto messages = EventLogMessages();
  ASSERT_EQ(messages.size(), 1u);
  // Searching backwards from position 0 can match only at the start, which makes this a test for a
  // prefix.
  EXPECT_EQ(messages[0].rfind("Method: Probe.Frame\r\n", 0), 0u);
  EXPECT_NE(messages[0].find(" Err.Number: 1234\r\n Err.Description: probe fault\r\n"
                             " Err.Source: ProbeSrc"),
            std::string::npos);
}

}  // namespace
}  // namespace orlinde
