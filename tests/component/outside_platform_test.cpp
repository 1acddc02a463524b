// The class used outside the object-context runtime: no context, so every voting method
// faults; a plain clean-up ends as a failed call, a tolerant one with the failure value.
#include <gtest/gtest.h>

#include <string>

#include "component/messages.h"
#include "component/qc_artqc.h"
#include "component/usage_log.h"
#include "platform/com/error.h"
#include "shared/share_bus.h"
#include "tests/support/erp_fixture.h"

namespace orlinde {
namespace {

using test::Utf8;

constexpr com::HRESULT kObjectNotSet = com::HResultFromRuntimeError(com::kErrObjectNotSet);

std::string NotSetText(std::string_view label) {
  const com::Error e = com::RuntimeError(com::kErrObjectNotSet, u"");
  return "91-" + Utf8(e.description()) + "-Orlinde-" + std::string(label);
}

class OutsidePlatformTest : public test::ErpFixture {
 protected:
  com::ComPtr<QC_ArtQc> qc_ = com::MakeObject<QC_ArtQc>();
};

TEST_F(OutsidePlatformTest, GetAQLRstEndsAsAFailedCallCarryingObjectNotSet) {
  com::Bstr err;
  ado::_Recordset* rs = nullptr;
  EXPECT_EQ(qc_->GetAQLRst(Db().get(), err.out(), &rs), kObjectNotSet);
  EXPECT_EQ(rs, nullptr);
  com::ErrorRecord info;
  ASSERT_EQ(com::GetErrorInfo(&info), com::S_OK);
  EXPECT_EQ(Utf8(info.source), "Orlinde");
  EXPECT_EQ(info.description, com::RuntimeError(com::kErrObjectNotSet, u"").description());
  // The first fault was trapped: its text and its report were written before the second.
  EXPECT_EQ(err.utf8(), NotSetText("Orlinde.GetAQLRst"));
  const auto messages = EventLogMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("Method: Orlinde.GetAQLRst\r\n", 0), 0u);
  EXPECT_NE(messages[0].find(" Err.Number: 91\r\n"), std::string::npos);
}

TEST_F(OutsidePlatformTest, CheckRightFailsTheSameWayAndLeavesTheFlags) {
  com::Bstr err;
  com::VARIANT_BOOL read = com::VARIANT_TRUE, edit = com::VARIANT_FALSE;
  com::VARIANT_BOOL ok = com::VARIANT_TRUE;
  EXPECT_EQ(qc_->CheckRight(&read, &edit, Db().get(), err.out(), &ok), kObjectNotSet);
  EXPECT_EQ(ok, com::VARIANT_FALSE);
  EXPECT_EQ(read, com::VARIANT_TRUE);
  EXPECT_EQ(edit, com::VARIANT_FALSE);
  EXPECT_EQ(err.utf8(), NotSetText("Orlinde.CheckRight"));
}

TEST_F(OutsidePlatformTest, TolerantRoutineReturnsItsFailureValue) {
  com::Bstr err;
  EXPECT_FALSE(MakeLog(u"新增", Db().view(), err.out()));
  EXPECT_EQ(err.utf8(), NotSetText("Share_Bus.MakeLog"));
}

TEST_F(OutsidePlatformTest, PlainRoutineLetsTheSecondFaultReachItsCaller) {
  com::Bstr err;
  std::u16string lang = u"S";
  try {
    GetUserLang(lang, Db().view(), err.out());
    ADD_FAILURE() << "no fault escaped";
  } catch (const com::Error& e) {
    EXPECT_EQ(e.number(), com::kErrObjectNotSet);
  }
  EXPECT_EQ(err.utf8(), NotSetText("Share_Bus.GetUserLang"));
}

TEST_F(OutsidePlatformTest, DeleteNeedsNoContextAndChangesNothing) {
  const std::string before = Dump();
  // A database that cannot be opened shows that Delete does not even open one.
  for (std::u16string_view db : {u"QcErp", u"no such db"}) {
    com::Bstr err(u"kept as passed");
    com::VARIANT_BOOL result = com::VARIANT_TRUE;
    EXPECT_EQ(qc_->Delete(1, com::Bstr(db).get(), err.inout(), &result), com::S_OK);
    EXPECT_EQ(result, com::VARIANT_FALSE);
    EXPECT_EQ(err.str(), u"kept as passed");
  }
  EXPECT_EQ(Dump(), before);
  EXPECT_TRUE(EventLogEntries().empty());
}

}  // namespace
}  // namespace orlinde
