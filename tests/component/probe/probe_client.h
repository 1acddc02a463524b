// Test-side helpers for the probe server and the session double.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/activation.h"
#include "platform/com/error.h"
#include "platform/complus/complus.h"
#include "platform/registry/registry.h"
#include "tests/component/probe/probe.h"
#include "tests/support/erp_fixture.h"

namespace probe {

// Registers and installs Orlinde.Probe and Orlinde.ProbeNoTx, and gives the fixture's
// database the table the probe marks its transactions in.
inline void Install(const orlinde::test::ErpEnvironment& env) {
#ifdef ORLINDE_LIB_PROBE
  com::check(com::RegisterServerLibrary(ORLINDE_LIB_PROBE, false));
#endif
  com::check(complus::InstallClass(u"Orlinde.Probe", u"OrlindeProbe"));
  com::check(complus::InstallClass(u"Orlinde.ProbeNoTx", u"OrlindeProbe"));
  env.Exec("CREATE TABLE ProbeMark (Note TEXT)");
}

inline com::ComPtr<_Probe> Create(bool inTransaction = true) {
  return com::CreateInstance<_Probe>(inTransaction ? u"Orlinde.Probe" : u"Orlinde.ProbeNoTx");
}

// How many marker rows were committed.
inline int Marks(const orlinde::test::ErpEnvironment& env) {
  return std::stoi(env.Scalar("SELECT COUNT(*) FROM ProbeMark").value_or("0"));
}

// Replaces Felvaro.SM_User by the scripted double for the rest of the test.
inline void InstallSessionDouble() {
#ifdef ORLINDE_LIB_SMDOUBLE
  com::check(com::RegisterServerLibrary(ORLINDE_LIB_SMDOUBLE, false));
#endif
  com::check(complus::InstallClass(u"Felvaro.SM_User", u"Felvaro"));
}

inline void Script(std::u16string_view name, std::u16string_view value) {
  if (reg::SetString(reg::HKEY_LOCAL_MACHINE, u"Software\\OrlindeTests\\SmUserDouble", name,
                     value) != reg::ERROR_SUCCESS) {
    throw std::runtime_error("cannot script the session double");
  }
}

inline std::u16string ScriptedCalls() {
  std::u16string v;
  reg::GetString(reg::HKEY_LOCAL_MACHINE, u"Software\\OrlindeTests\\SmUserDouble", u"Calls", &v);
  return v;
}

}  // namespace probe
