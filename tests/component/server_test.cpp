// The server as its clients see it: registered by its own DllRegisterServer, installed in the
// catalog, created by ProgID.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "component/qc_artqc.h"
#include "platform/com/activation.h"
#include "platform/com/by_ref.h"
#include "platform/com/dispatch.h"
#include "platform/complus/complus.h"
#include "platform/registry/registry.h"
#include "tests/component/probe/probe_client.h"
#include "tests/support/erp_fixture.h"

namespace orlinde {
namespace {

using test::Utf16;
using test::Utf8;

// Checks the server library from outside: the registry entries it writes, the symbols it exports,
// and the behaviour of its object when called early bound, late bound or through the probe. The
// tests run on ErpFixture, which supplies the database, the library paths and the object, while
// small helpers read the class registry and the output of nm. Since registration is state that
// outlives a call, the test that removes it also writes it back.
std::u16string Guid(const com::GUID& g) {
  return com::FormatGuidW(g);
}

// Returns nullopt when the value cannot be read, which keeps a missing value apart from one that
// is present but empty. Tests that use the result as a condition therefore ask about presence, not
// content.
std::optional<std::u16string> Classes(std::u16string_view path, std::u16string_view name = u"") {
  std::u16string v;
  if (reg::GetString(reg::HKEY_CLASSES_ROOT, path, name, &v) != reg::ERROR_SUCCESS) {
    return std::nullopt;
  }
  return v;
}

class ServerTest : public test::ErpFixture {};

TEST_F(ServerTest, RegistrationWritesClassProgIdInterfacesAndLibrary) {
  const std::u16string clsid = u"CLSID\\" + Guid(kClsidQC_ArtQc);
  EXPECT_EQ(Classes(clsid + u"\\InprocServer32"), Utf16(OrlindeLibrary()));
  EXPECT_EQ(Classes(clsid + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
  EXPECT_EQ(Classes(clsid + u"\\ProgID"), u"Orlinde.QC_ArtQc");
  EXPECT_EQ(Classes(u"Orlinde.QC_ArtQc\\CLSID"), Guid(kClsidQC_ArtQc));
  // Both interface IDs, the alias's included, are served from the type library.
  EXPECT_TRUE(Classes(u"Interface\\" + Guid(kIidQC_ArtQc) + u"\\ProxyStubClsid32"));
  EXPECT_TRUE(Classes(u"Interface\\" + Guid(kIidQC_ArtQcV0) + u"\\ProxyStubClsid32"));
  // The path goes from library version 1.1 to locale 0 to the platform, and its value is the
  // server library itself.
  EXPECT_EQ(Classes(u"TypeLib\\" + Guid(kLibId) + u"\\1.1\\0\\linux"), Utf16(OrlindeLibrary()));
}

TEST_F(ServerTest, UnregistrationRemovesWhatRegistrationWrote) {
  // The flag selects the direction: true unregisters, false registers. A failure here ends the
  // test, because the absence checks below would mean nothing.
  ASSERT_EQ(com::RegisterServerLibrary(OrlindeLibrary(), true), com::S_OK);
  EXPECT_FALSE(Classes(u"CLSID\\" + Guid(kClsidQC_ArtQc) + u"\\InprocServer32"));
  EXPECT_FALSE(Classes(u"Orlinde.QC_ArtQc\\CLSID"));
  EXPECT_FALSE(Classes(u"Interface\\" + Guid(kIidQC_ArtQcV0) + u"\\ProxyStubClsid32"));
  com::CLSID clsid{};
  EXPECT_EQ(com::CLSIDFromProgID(kProgId, &clsid), com::CO_E_CLASSSTRING);
  // Registers again before leaving; otherwise the ProgID would stay unresolved. The lookup then
  // has to fill in clsid, which started out zeroed.
  ASSERT_EQ(com::RegisterServerLibrary(OrlindeLibrary(), false), com::S_OK);
  EXPECT_EQ(com::CLSIDFromProgID(kProgId, &clsid), com::S_OK);
  EXPECT_EQ(clsid, kClsidQC_ArtQc);
}

TEST_F(ServerTest, ExportsAndStaysLoaded) {
  void* lib = dlopen(OrlindeLibrary().c_str(), RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name : {"DllGetClassObject", "DllRegisterServer", "DllUnregisterServer",
                           "DllCanUnloadNow", "DllGetTypeLibDesc"}) {
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  }
  auto canUnload = reinterpret_cast<com::DllCanUnloadNowFn>(dlsym(lib, "DllCanUnloadNow"));
  ASSERT_NE(canUnload, nullptr);
  // The object is released as soon as it is created, yet the answer must still be S_FALSE: the
  // server asks to stay loaded even when this client holds nothing.
  for (int i = 0; i < 3; ++i) {
    com::CreateInstance<_QC_ArtQc>(kProgId).Reset();
    EXPECT_EQ(canUnload(), com::S_FALSE);
  }
  const com::TypeLibDesc* desc = nullptr;
  ASSERT_EQ(com::GetServerTypeLib(OrlindeLibrary(), &desc), com::S_OK);
  EXPECT_EQ(Utf8(desc->name), "Orlinde");
  EXPECT_EQ(desc->libid, kLibId);
  // Gives back the reference taken by dlopen, after the last use of the looked-up function and of
  // desc.
  dlclose(lib);
}

// The dynamic symbols a server library defines, from nm; empty when nm cannot be run.
std::vector<std::pair<char, std::string>> DefinedSymbols(const std::string& lib) {
  std::vector<std::pair<char, std::string>> symbols;
  FILE* p = popen(("nm -D --defined-only '" + lib + "' 2>/dev/null").c_str(), "r");
  if (!p) return symbols;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::string address, type, name;
    // A line such as "0000000000001139 T DllCanUnloadNow" yields {'T', "DllCanUnloadNow"}. Lines
    // with fewer than three fields are passed over.
    if (in >> address >> type >> name) symbols.emplace_back(type[0], name);
  }
  // popen starts a shell, so it succeeds even where nm is missing; that shows only in the exit
  // status. Clearing the list also drops partial output from a run that failed.
  if (pclose(p) != 0) symbols.clear();
  return symbols;
}

TEST_F(ServerTest, ServersExportTheirEntryPointsAndNothingOfTheirOwn) {
  const std::set<std::string> entryPoints = {"DllGetClassObject", "DllRegisterServer",
                                             "DllUnregisterServer", "DllCanUnloadNow",
                                             "DllGetTypeLibDesc"};
  for (const std::string& lib : {OrlindeLibrary(), FelvaroLibrary()}) {
    std::set<std::string> expected = entryPoints;
    // Clients of a host build their early-bound proxies of _QC_ArtQc from it.
    if (lib == OrlindeLibrary()) expected.insert("DllGetInterfaceProxy");
    const auto symbols = DefinedSymbols(lib);
    if (symbols.empty()) GTEST_SKIP() << "nm is not available";
    std::set<std::string> functions;
    for (const auto& [type, name] : symbols) {
      // Type T marks global functions in the code section, and these must match the expected set
      // exactly. Weak symbols, such as those of inline functions and templates, have another
      // letter and stay out of the set, but their names are still searched below. The search is
      // case-sensitive and finds a namespace inside a mangled name, as in "_ZN7orlinde".
      if (type == 'T') functions.insert(name);
      // Whatever else the standard library makes visible, none of our own names.
      EXPECT_EQ(name.find("orlinde"), std::string::npos) << lib << ": " << name;
      EXPECT_EQ(name.find("felvaro"), std::string::npos) << lib << ": " << name;
    }
    EXPECT_EQ(functions, expected) << lib;
  }
}

TEST_F(ServerTest, DeleteThroughTheCatalogDoesNothing) {
  Exec(
      "INSERT INTO FD_Article (ID, ArtCode, Name) VALUES (5, 'A5', 'Bolt');"
      "INSERT INTO FD_ArtPlan (ID, Type, QcCateID) VALUES (5, 'P', 'C1');"
      "INSERT INTO QC_ArtQcDetail (ArtID, SortID, SortName) VALUES (5, '1', 'Look');");
  // The dump is taken after the rows are inserted, so a deleted item, a cleared category or a new
  // log row would show up as a difference.
  const std::string before = Dump();
  auto qc = CreateQcArtQc();
  // Both output arguments start with values that tell the outcomes apart: the result must change
  // from true to false, while the error text must come back untouched.
  com::Bstr err(u"as passed");
  com::VARIANT_BOOL result = com::VARIANT_TRUE;
  EXPECT_EQ(qc->Delete(5, Db().get(), err.inout(), &result), com::S_OK);
  EXPECT_EQ(result, com::VARIANT_FALSE);
  EXPECT_EQ(err.str(), u"as passed");
  EXPECT_EQ(Dump(), before);
  EXPECT_TRUE(EventLogEntries().empty());
}

// Inside a caller's transaction Delete casts no vote: the caller's SetComplete stands.
TEST_F(ServerTest, DeleteLeavesTheCallersTransactionAlone) {
  // Has to come before Create and Marks: it installs the probe classes and creates the table whose
  // rows Marks counts.
  probe::Install(*this);
  com::Bstr err(u"as passed");
  com::VARIANT_BOOL result = com::VARIANT_TRUE;
  // The temporary strings live until the end of this full expression, so the raw pointers taken
  // from them stay valid throughout the call.
  EXPECT_EQ(probe::Create()->CallInner(com::Bstr(u"Delete").get(), Db().get(), Db().get(),
                                       err.inout(), &result),
            com::S_OK);
  EXPECT_EQ(result, com::VARIANT_FALSE);
  EXPECT_EQ(err.str(), u"as passed");
  // A rollback would have taken the marker row with it, leaving a count of 0.
  EXPECT_EQ(probe::Marks(*this), 1);
}

TEST_F(ServerTest, LateBoundCallsReachTheMethods) {
  Exec("INSERT INTO QC_Sample (ID, AQL) VALUES (1, '1.5'), (2, '0.4')");
  auto qc = CreateQcArtQc();
  com::Bstr err;
  // Detach hands the string to rawErr, whose address goes into the by-reference argument. The
  // method may put another string there, so ownership returns to err only after the call, by
  // Attach.
  com::BSTR rawErr = err.Detach();
  com::VARIANT args[2];
  args[0].vt = com::VT_BSTR;
  args[0].bstrVal = Db().Detach();
  args[1] = com::ByRef(rawErr);
  com::Variant out = com::CallByName(qc.get(), u"GetAQLRst", args);
  // The raw VARIANT does not free the string detached into it. This comes before the assertions,
  // since a failed ASSERT returns from the test at once.
  com::SysFreeString(args[0].bstrVal);
  err = com::Bstr::Attach(rawErr);
  ASSERT_EQ(out.vt(), com::VT_DISPATCH);
  ASSERT_NE(out.raw().pdispVal, nullptr) << err.utf8();
  com::ComPtr<ado::_Recordset> p;
  ASSERT_EQ(out.raw().pdispVal->QueryInterface(ado::_Recordset::iid, p.out()), com::S_OK);
  ado::Recordset rs(p);
  EXPECT_EQ(rs.RecordCount(), 2);
  EXPECT_TRUE(err.empty());
}

// An object that is not a recordset is refused as the argument it was passed as.
TEST_F(ServerTest, AnObjectThatIsNoRecordsetIsAMismatchOfTheDetailArgument) {
  auto qc = CreateQcArtQc();
  for (std::u16string method : {u"AddNew", u"Edit"}) {
    com::Bstr err;
    com::BSTR rawErr = err.Detach();
    com::VARIANT args[5];
    args[0].vt = com::VT_I4;
    args[0].lVal = 1;
    args[1].vt = com::VT_BSTR;
    args[1].bstrVal = com::Bstr(u"01").Detach();
    args[2].vt = com::VT_DISPATCH;
    // Lent for the call: the array takes no reference, so nothing is released for this argument
    // afterwards.
    args[2].pdispVal = qc.get();  // a dispatch object, but no _Recordset
    args[3].vt = com::VT_BSTR;
    args[3].bstrVal = Db().Detach();
    args[4] = com::ByRef(rawErr);
    try {
      com::CallByName(qc.get(), method, args);
      ADD_FAILURE() << Utf8(method) << " took the object";
    } catch (const com::Error& e) {
      EXPECT_EQ(e.hresult(), com::DISP_E_TYPEMISMATCH);
      // The message counts arguments from one, so args[2] is argument 3.
      EXPECT_EQ(e.description(), u"Type mismatch in argument 3 of " + method);
    }
    // Placed after the try block so that the strings are freed whether the call threw or not.
    com::SysFreeString(args[1].bstrVal);
    com::SysFreeString(args[3].bstrVal);
    err = com::Bstr::Attach(rawErr);
    // The mismatch arrives as an exception and leaves the method's own error argument empty.
    EXPECT_TRUE(err.empty());
  }
  EXPECT_TRUE(EventLogEntries().empty());
}

TEST_F(ServerTest, CreatedOutsideTheCatalogItsVotingMethodsFail) {
  // Removes the class from the catalog but leaves its registration in place, so the ProgID can
  // still be created below, now without what the catalog provides.
  ASSERT_EQ(complus::UninstallClass(kProgId), com::S_OK);
  auto qc = com::CreateInstance<_QC_ArtQc>(kProgId);
  com::Bstr err;
  ado::_Recordset* rs = nullptr;
  EXPECT_EQ(qc->GetAQLRst(Db().get(), err.out(), &rs),
            com::HResultFromRuntimeError(com::kErrObjectNotSet));
  EXPECT_EQ(rs, nullptr);
  // Searching backwards from position 0 can match only at the start, so this tests that the text
  // begins with the error number 91 and a dash.
  EXPECT_EQ(err.utf8().rfind("91-", 0), 0u);
  com::VARIANT_BOOL result = com::VARIANT_TRUE;
  // Delete casts no vote, so it succeeds here just as it does inside the catalog.
  EXPECT_EQ(qc->Delete(1, Db().get(), err.out(), &result), com::S_OK);
  EXPECT_EQ(result, com::VARIANT_FALSE);
}

}  // namespace
}  // namespace orlinde
