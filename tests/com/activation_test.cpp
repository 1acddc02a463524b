// Activation through a private registry file: the test server registered, created by ProgID,
// called late-bound, and unregistered; and the ways a registration can be wrong.
#include "platform/com/activation.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/by_ref.h"
#include "platform/com/class_memo.h"
#include "platform/com/dispatch.h"
#include "platform/com/utf.h"
#include "platform/registry/registry.h"
#include "testing/scratch.h"
#include "tests/com/probe.h"

namespace com {
namespace {

// Exercises registration, name lookup and creation of one probe class against a registry file that
// belongs to this process alone. The constants below set up a scratch directory and point
// ORLINDE_REGISTRY into it before any test runs. The fixture registers the server again before
// each of its tests, so a test may delete or redirect the probe's keys, but other keys it adds
// stay in the file unless it removes them. Creation leads from a ProgID to a class id, to the
// InprocServer32 path, to the loaded library and its factory. Failures are checked by HRESULT or
// thrown error, and often by the text of the error record.
const std::string kServer = COM_TEST_SERVER;

// Every registry call of this process goes to a file in a fresh directory.
const orlinde::test::TempDir kScratch("orlinde-com-test");
// Must stay below kScratch: constants in one source file are initialized from top to bottom, and
// this one uses the directory's path. They are destroyed in reverse, so the variable's guard goes
// before the directory it points into.
const orlinde::test::ScopedEnv kRegistry("ORLINDE_REGISTRY", (kScratch / "registry.reg").string());
const std::string kRegistryDir = kScratch.path().string();

// An empty name reads the key's default value. Every failed read gives "<missing>", which keeps an
// absent value apart from one that is present but empty, and shows plainly in a failed comparison.
std::u16string Get(const std::u16string& key, const std::u16string& name = u"") {
  std::u16string value;
  reg::LSTATUS rc = reg::GetString(reg::HKEY_CLASSES_ROOT, key, name, &value);
  return rc == reg::ERROR_SUCCESS ? value : u"<missing>";
}

// Asks for the key itself, where Get asks for a value: a parent key without a default value would
// look missing to Get. Every failure to open counts as absence, and only a successful open leaves
// a handle to close.
bool KeyExists(const std::u16string& key) {
  reg::HKEY h = nullptr;
  if (reg::RegOpenKeyExW(reg::HKEY_CLASSES_ROOT, key.c_str(), 0, reg::KEY_READ, &h) != 0) {
    return false;
  }
  reg::RegCloseKey(h);
  return true;
}

const std::u16string kClsidKey = u"CLSID\\" + FormatGuidW(probe::kClsid);

class ActivationTest : public ::testing::Test {
 protected:
  // The second argument chooses the direction: false registers, true unregisters. An ASSERT that
  // fails in SetUp keeps the test body from running, so no test goes on without a registration.
  void SetUp() override { ASSERT_EQ(RegisterServerLibrary(kServer, false), S_OK); }
  // The hook is set for the whole process, not for one fixture object. GoogleTest runs TearDown
  // even after an ASSERT has left the body early, so a hook cannot leak into the next test.
  void TearDown() override { SetActivationHook(nullptr); }
};

// A memo found by the reading's identity answers only under the reading it kept its answers
// under; an answer kept under another reading starts that one afresh.
TEST(KeyedMemoTest, AnswersOnlyUnderTheReadingItKeptThemUnder) {
  // Both readings are held to the end of the test. Find is given only an address, and if one
  // reading were freed its address could be reused by the other, making the two look the same.
  const reg::Reading first = std::make_shared<const int>(1);
  const reg::Reading second = std::make_shared<const int>(2);
  KeyedMemo<std::u16string, int> memo;
  EXPECT_EQ(memo.Find(first.get(), u"k"), nullptr);
  memo.Keep(first, u"k", 1);
  ASSERT_NE(memo.Find(first.get(), u"k"), nullptr);
  EXPECT_EQ(*memo.Find(first.get(), u"k"), 1);
  EXPECT_EQ(memo.Find(second.get(), u"k"), nullptr);
  EXPECT_EQ(memo.Find(static_cast<const void*>(nullptr), u"k"), nullptr);
  // Keeping under the second reading drops everything kept under the first. Afterwards "k" is
  // found under neither, so answers from an old reading cannot mix with those of the new one.
  memo.Keep(second, u"j", 2);
  EXPECT_EQ(memo.Find(first.get(), u"k"), nullptr);
  ASSERT_NE(memo.Find(second.get(), u"j"), nullptr);
  EXPECT_EQ(*memo.Find(second.get(), u"j"), 2);
  EXPECT_EQ(memo.Find(second.get(), u"k"), nullptr);
  memo.Keep(reg::Reading(), u"x", 3);  // no reading: nothing is kept
  EXPECT_EQ(memo.Find(second.get(), u"x"), nullptr);
}

TEST_F(ActivationTest, RegistrationWritesTheStandardKeys) {
  const std::u16string path = Utf8ToUtf16(kServer);
  EXPECT_EQ(Get(kClsidKey + u"\\InprocServer32"), path);
  EXPECT_EQ(Get(kClsidKey + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
  EXPECT_EQ(Get(kClsidKey + u"\\ProgID"), u"ComTest.Probe");
  EXPECT_EQ(Get(kClsidKey + u"\\TypeLib"), FormatGuidW(probe::kLibId));
  EXPECT_EQ(Get(u"ComTest.Probe\\CLSID"), FormatGuidW(probe::kClsid));
  // The interface has two ids under one name, and each needs its own complete set of keys, because
  // a lookup starts from the id.
  for (const GUID& iid : {probe::kIid, probe::kAliasIid}) {
    const std::u16string key = u"Interface\\" + FormatGuidW(iid);
    EXPECT_EQ(Get(key), u"IProbe");
    EXPECT_EQ(Get(key + u"\\ProxyStubClsid32"), u"{00020424-0000-0000-C000-000000000046}");
    EXPECT_EQ(Get(key + u"\\TypeLib"), FormatGuidW(probe::kLibId));
  }
  // Below the library id come the version, the locale id and the platform, here 1.2, 0 and linux.
  EXPECT_EQ(Get(u"TypeLib\\" + FormatGuidW(probe::kLibId) + u"\\1.2\\0\\linux"), path);
  // HKEY_CLASSES_ROOT is a view of the machine's classes.
  std::u16string viaMachine;
  EXPECT_EQ(reg::GetString(reg::HKEY_LOCAL_MACHINE, u"Software\\Classes\\ComTest.Probe\\CLSID", u"",
                           &viaMachine),
            reg::ERROR_SUCCESS);
  // The file holds passwords too: only its owner may read it.
  struct stat st;
  ASSERT_EQ(::stat(reg::RegistryPath().c_str(), &st), 0);
  // The mask strips the file type from st_mode and leaves the permission bits. The comparison is
  // exact, so a mode such as 0640 or 0700 fails too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ActivationTest, ClassIdsFromNames) {
  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID(u"comtest.PROBE", &clsid), S_OK);  // names ignore case
  EXPECT_EQ(clsid, probe::kClsid);
  ASSERT_EQ(CLSIDFromString(u"ComTest.Probe", &clsid), S_OK);
  EXPECT_EQ(clsid, probe::kClsid);
  // A braced GUID is converted from its text alone: this one is an interface id, which is not
  // registered as a class, and it still succeeds.
  const std::u16string braced = FormatGuidW(probe::kIid);
  ASSERT_EQ(CLSIDFromString(braced.c_str(), &clsid), S_OK);
  EXPECT_EQ(clsid, probe::kIid);
  BSTR progId = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(probe::kClsid, &progId), S_OK);
  EXPECT_EQ(BstrView(progId), u"ComTest.Probe");
  SysFreeString(progId);

  // A ProgID is one key name: a path to some other key's CLSID value is no ProgID.
  ASSERT_EQ(reg::SetString(reg::HKEY_CLASSES_ROOT, u"Nested\\Name\\CLSID", u"",
                           FormatGuidW(probe::kClsid)),
            reg::ERROR_SUCCESS);
  for (const char16_t* bad : {u"ComTest.Nothing", u"", u"{not-a-guid}", u"Nested\\Name"}) {
    EXPECT_EQ(CLSIDFromString(bad, &clsid), CO_E_CLASSSTRING);
    ErrorRecord rec;
    EXPECT_EQ(GetErrorInfo(&rec), S_OK);
    EXPECT_NE(rec.description.find(u"Invalid class string"), std::u16string::npos);
  }
  // A well-formed id with no class registered under it is reported as an unregistered class,
  // unlike the malformed names above, which are invalid class strings.
  EXPECT_EQ(ProgIDFromCLSID(probe::kIid, &progId), REGDB_E_CLASSNOTREG);
}

TEST_F(ActivationTest, CreatedByProgIdAndCalledLateBound) {
  ComPtr<IDispatch> obj = CreateInstance<IDispatch>(u"ComTest.Probe");
  ASSERT_TRUE(obj);
  // A number and a text are mixed on purpose: the result is 42 only if the text "2" is converted
  // to a number, since joining them would give "402". The method is also called as "add" here and
  // "Add" elsewhere, so late-bound names ignore case.
  Variant a = Variant::I4(40), b = Variant::Text(u"2");
  VARIANT addArgs[] = {a.raw(), b.raw()};
  EXPECT_EQ(CallByName(obj.get(), u"add", addArgs).ToI4(), 42);

  BSTR text = SysAllocString(u"质");
  Variant suffix = Variant::Text(u"检");
  // ByRef hands over the caller's own BSTR variable, so the server can replace the string in it.
  // The call's false result and the changed text are two separate outputs, and whatever string the
  // variable holds afterwards is freed here.
  VARIANT appendArgs[] = {suffix.raw(), ByRef(text)};
  EXPECT_FALSE(CallByName(obj.get(), u"Append", appendArgs).ToBool());
  EXPECT_EQ(BstrView(text), u"质检");
  SysFreeString(text);

  // Error info set inside the server reaches the caller (one runtime for both).
  Variant number = Variant::I4(kErrTypeMismatch);
  VARIANT failArgs[] = {number.raw()};
  // FAIL returns from the test rather than throwing, so the handler below cannot swallow it when
  // the call comes back normally.
  try {
    CallByName(obj.get(), u"Fail", failArgs);
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.number(), kErrTypeMismatch);
    EXPECT_EQ(e.source(), u"Probe.Fail");
    EXPECT_EQ(e.description(), u"Type mismatch");
  }

  // The same class again, from the library that stays loaded.
  ComPtr<IUnknown> second;
  ASSERT_EQ(
      CoCreateInstance(probe::kClsid, nullptr, CLSCTX_INPROC_SERVER, IUnknown::iid, second.out()),
      S_OK);
  // Each creation must give a new object. Both pointers are still held here, so different
  // addresses cannot come from memory being reused.
  EXPECT_NE(second.get(), static_cast<IUnknown*>(obj.get()));

  const TypeLibDesc* lib = nullptr;
  ASSERT_EQ(GetServerTypeLib(kServer, &lib), S_OK);
  EXPECT_EQ(lib->name, u"ComTest");
}

TEST_F(ActivationTest, ConcurrentCreationAndCalls) {
  // Many threads look up the class, the loaded library and its factory at once.
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never reallocates under them. Each thread writes
  // only its own element and the sums are read after the joins, so no lock is needed.
  std::vector<int> sums(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &sums] {
      for (int i = 0; i < 20; ++i) {
        ComPtr<IDispatch> obj = CreateInstance<IDispatch>(u"ComTest.Probe");
        Variant a = Variant::I4(t), b = Variant::I4(i);
        VARIANT args[] = {a.raw(), b.raw()};
        sums[t] += CallByName(obj.get(), u"Add", args).ToI4();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Thread t adds t + i for i from 0 to 19, which is 20 * t plus 190. Thread 3 must reach 60 + 190
  // = 250; one lost or mixed-up call changes the sum.
  for (int t = 0; t < 8; ++t) EXPECT_EQ(sums[t], 20 * t + 190);
}

TEST_F(ActivationTest, UnknownProgIdThrowsClassString) {
  try {
    CreateInstance<IDispatch>(u"ComTest.Missing");
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.number(), CO_E_CLASSSTRING);
    // The description must repeat the ProgID that was asked for, since the error number alone does
    // not say which name failed.
    EXPECT_NE(e.description().find(u"ComTest.Missing"), std::u16string::npos);
  }
}

// A name given by its characters ends where its C string would: at the first NUL.
TEST_F(ActivationTest, ANameEndsAtItsFirstNul) {
  // The explicit length keeps what follows the NUL: 13 characters of name, the NUL and 4 of "junk"
  // make 18. Without it the view would stop at 13 and the test would prove nothing.
  const std::u16string_view padded(u"ComTest.Probe\0junk", 18);
  for (int round = 0; round < 2; ++round) {  // the second from what the first kept
    EXPECT_TRUE(CreateInstance<IUnknown>(padded));
    EXPECT_TRUE(CreateInstance<IUnknown>(u"ComTest.Probe"));
  }
  // The NUL comes first here, so the name that remains is empty, and an empty name is refused.
  EXPECT_THROW(CreateInstance<IUnknown>(std::u16string_view(u"\0ComTest.Probe", 14)), Error);
}

TEST_F(ActivationTest, BadServerPathsFailClearly) {
  const GUID clsid = MakeGuid("6C1E2A40-33B4-4F0B-9E3A-0D1A2B3C4DFF");
  const std::u16string key = u"CLSID\\" + FormatGuidW(clsid);
  const std::string notALibrary = kRegistryDir + "/not-a-library.so";
  {
    FILE* f = std::fopen(notALibrary.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not an ELF file\n", f);
    std::fclose(f);
  }
  struct Case {
    const char* name;
    std::string path;
    HRESULT hr;
    const char16_t* says;
  };
  // The first three differ only in spelling: an empty path is a registered value that is not
  // absolute, not a missing registration. A directory gets the same answer as a missing file. The
  // text file passes the path checks and fails only when it is loaded, hence the other code.
  const Case cases[] = {
      {"relative path", "libcom_test_server.so", CO_E_DLLNOTFOUND, u"not an absolute path"},
      {"relative with directory", "./tests/libcom_test_server.so", CO_E_DLLNOTFOUND,
       u"not an absolute path"},
      {"empty", "", CO_E_DLLNOTFOUND, u"not an absolute path"},
      {"missing file", kRegistryDir + "/missing.so", CO_E_DLLNOTFOUND, u"does not exist"},
      {"a directory", kRegistryDir, CO_E_DLLNOTFOUND, u"does not exist"},
      {"not a library", notALibrary, CO_E_ERRORINDLL, u"could not be loaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(
        reg::SetString(reg::HKEY_CLASSES_ROOT, key + u"\\InprocServer32", u"", Utf8ToUtf16(c.path)),
        reg::ERROR_SUCCESS);
    ComPtr<IUnknown> obj;
    // Several cases expect the same text, so a record left by the case before could make this one
    // pass. Clearing it first ties the record read below to this creation.
    ClearErrorInfo();
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IUnknown::iid, obj.out()),
              c.hr);
    EXPECT_FALSE(obj);
    ErrorRecord rec;
    ASSERT_EQ(GetErrorInfo(&rec), S_OK);
    EXPECT_NE(rec.description.find(c.says), std::u16string::npos) << Utf16ToUtf8(rec.description);
  }
  // With the key gone the answer changes from a library error to an unregistered class, so callers
  // can tell a broken server from none at all.
  EXPECT_EQ(reg::DeleteTree(reg::HKEY_CLASSES_ROOT, key), reg::ERROR_SUCCESS);
  ComPtr<IUnknown> obj;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IUnknown::iid, obj.out()),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(RegisterServerLibrary("libcom_test_server.so", false), CO_E_DLLNOTFOUND);
}

// A library is code that runs as this process: one that others could have written, or could
// replace through its directory, is never loaded (its constructors would already have run).
TEST_F(ActivationTest, ALibraryOthersCouldChangeIsNeverLoaded) {
  const GUID clsid = MakeGuid("6C1E2A40-33B4-4F0B-9E3A-0D1A2B3C4DFE");
  const std::u16string key = u"CLSID\\" + FormatGuidW(clsid);
  const std::string open = kRegistryDir + "/open";
  const std::string safe = kRegistryDir + "/safe";
  std::filesystem::create_directories(open + "/inner");
  std::filesystem::create_directories(safe);
  // The modes are set by chmod because those given at creation are cut by the umask. The inner
  // directory is itself closed to others, so a library in it can be refused only for the open
  // directory above.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod((open + "/inner").c_str(), 0755), 0);
  auto place = [&](const std::string& path, mode_t mode) {
    std::filesystem::copy_file(kServer, path, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  struct Case {
    const char* name;
    std::string path;
    const char16_t* says;
  };
  const std::string writable = place(safe + "/writable.so", 0666);
  const std::string inOpen = place(open + "/server.so", 0755);
  const std::string below = place(open + "/inner/server.so", 0755);
  // The link stands in the closed directory but points below the open one. The expected text is
  // about the target's directories, so the check must follow the link and not stop at where it
  // stands.
  std::filesystem::create_symlink(below, safe + "/link.so");
  const Case cases[] = {
      {"writable by others", writable, u"the server library is writable by group or others"},
      {"in a directory others can write", inOpen, u"the directory of the server library is "},
      {"below a directory others can write", below, u"a directory above the directory of"},
      {"a link to one of those", safe + "/link.so", u"a directory above the directory of"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(
        reg::SetString(reg::HKEY_CLASSES_ROOT, key + u"\\InprocServer32", u"", Utf8ToUtf16(c.path)),
        reg::ERROR_SUCCESS);
    ComPtr<IUnknown> obj;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IUnknown::iid, obj.out()),
              E_ACCESSDENIED);
    ErrorRecord rec;
    ASSERT_EQ(GetErrorInfo(&rec), S_OK);
    EXPECT_NE(rec.description.find(u"is not loaded: "), std::u16string::npos);
    EXPECT_NE(rec.description.find(c.says), std::u16string::npos) << Utf16ToUtf8(rec.description);
    EXPECT_EQ(RegisterServerLibrary(c.path, false), E_ACCESSDENIED);
    // RTLD_NOLOAD makes dlopen return a handle only for a library already in the process, and
    // loads nothing itself. Null therefore shows that neither the creation nor the registration
    // above brought it in.
    EXPECT_EQ(::dlopen(c.path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "it was loaded";
  }
  // Made safe, the same library loads.
  ASSERT_EQ(::chmod(writable.c_str(), 0755), 0);
  ASSERT_EQ(
      reg::SetString(reg::HKEY_CLASSES_ROOT, key + u"\\InprocServer32", u"", Utf8ToUtf16(writable)),
      reg::ERROR_SUCCESS);
  // Unregistering has to load the library too, so this proves the point without recording the copy
  // as the probe class's server. The next test's SetUp registers the probe again.
  EXPECT_EQ(RegisterServerLibrary(writable, true), S_OK);
  EXPECT_EQ(reg::DeleteTree(reg::HKEY_CLASSES_ROOT, key), reg::ERROR_SUCCESS);
  ::chmod(open.c_str(), 0755);
}

// A registry file that is not there is named as the cause, not a class "not registered".
TEST_F(ActivationTest, AMissingRegistryFileIsNamed) {
  const std::string missing = kRegistryDir + "/no-such-registry.reg";
  CLSID clsid{};
  BSTR progId = nullptr;
  ComPtr<IUnknown> obj;
  HRESULT results[3];
  {
    // The override lasts for this block only. The codes are the same as for an unknown name or
    // class, so only the description tells the cause; the record read below is the one left by the
    // last of the three calls.
    const orlinde::test::ScopedEnv registry("ORLINDE_REGISTRY", missing);
    results[0] = CLSIDFromProgID(u"Orlinde.Anything", &clsid);
    results[1] = ProgIDFromCLSID(probe::kClsid, &progId);
    results[2] =
        CoCreateInstance(probe::kClsid, nullptr, CLSCTX_INPROC_SERVER, IUnknown::iid, obj.out());
  }
  EXPECT_EQ(results[0], CO_E_CLASSSTRING);
  EXPECT_EQ(results[1], REGDB_E_CLASSNOTREG);
  EXPECT_EQ(results[2], REGDB_E_CLASSNOTREG);
  ErrorRecord rec;
  ASSERT_EQ(GetErrorInfo(&rec), S_OK);
  EXPECT_EQ(Utf16ToUtf8(rec.description),
            "The registry file \"" + missing +
                "\" does not exist (ORLINDE_REGISTRY names another, `orlinde regsvr` makes it)");
}

// The class's registration is read at every creation: a library that is gone, or a class
// moved to another library, is seen at once, even for a library already loaded.
TEST_F(ActivationTest, EveryCreationFollowsTheRegistrationAsItIsNow) {
  const std::string copy = kRegistryDir + "/copy-of-the-server.so";
  std::filesystem::copy_file(kServer, copy, std::filesystem::copy_options::overwrite_existing);
  const std::u16string inproc = kClsidKey + u"\\InprocServer32";
  auto create = [] {
    ComPtr<IUnknown> obj;
    ClearErrorInfo();
    return CoCreateInstance(probe::kClsid, nullptr, CLSCTX_INPROC_SERVER, IUnknown::iid, obj.out());
  };
  struct Step {
    const char* name;
    std::string library;  // registered as the class's server; "" leaves it
    bool removeCopy;
    HRESULT hr;
  };
  // The order matters, as each step builds on the state left before it. In the third the
  // registration still names the copy, which is loaded but gone from disk, and creation must fail.
  // The last goes back to that path after a success elsewhere, so having loaded it once must not
  // help.
  const Step steps[] = {
      {"the copy, loaded now", copy, false, S_OK},
      {"the copy again, already loaded", "", false, S_OK},
      {"the copy removed", "", true, CO_E_DLLNOTFOUND},
      {"back to the original", kServer, false, S_OK},
      {"to the removed copy again", copy, false, CO_E_DLLNOTFOUND},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.library.empty()) {
      ASSERT_EQ(reg::SetString(reg::HKEY_CLASSES_ROOT, inproc, u"", Utf8ToUtf16(step.library)),
                reg::ERROR_SUCCESS);
    }
    if (step.removeCopy) std::filesystem::remove(copy);
    EXPECT_EQ(create(), step.hr);
    if (step.hr == CO_E_DLLNOTFOUND) {
      ErrorRecord rec;
      ASSERT_EQ(GetErrorInfo(&rec), S_OK);
      EXPECT_NE(rec.description.find(u"does not exist"), std::u16string::npos);
    }
  }
}

// A name, and the server of the class it names, follow the registration as the file holds it
// now, whoever changed it.
TEST_F(ActivationTest, NamesAndServersFollowTheRegistrationAsItIsNow) {
  // Any other well-formed id will do: looking up a ProgID returns the stored id without asking
  // whether such a class is registered.
  const std::u16string other = FormatGuidW(probe::kIid);
  const std::u16string inproc = kClsidKey + u"\\InprocServer32";
  auto named = [] {
    CLSID clsid = GUID_NULL;
    const HRESULT h = CLSIDFromProgID(u"ComTest.Probe", &clsid);
    return h == S_OK ? FormatGuidW(clsid) : u"<failed>";
  };
  auto create = [] {
    ComPtr<IUnknown> obj;
    return CoCreateInstance(probe::kClsid, nullptr, CLSCTX_INPROC_SERVER, IUnknown::iid, obj.out());
  };
  EXPECT_EQ(named(), FormatGuidW(probe::kClsid));
  EXPECT_EQ(create(), S_OK);
  ASSERT_EQ(reg::SetString(reg::HKEY_CLASSES_ROOT, u"ComTest.Probe\\CLSID", u"", other),
            reg::ERROR_SUCCESS);
  EXPECT_EQ(named(), other);
  ASSERT_EQ(reg::DeleteTree(reg::HKEY_CLASSES_ROOT, u"ComTest.Probe"), reg::ERROR_SUCCESS);
  EXPECT_EQ(named(), u"<failed>");
  ASSERT_EQ(reg::DeleteTree(reg::HKEY_CLASSES_ROOT, inproc), reg::ERROR_SUCCESS);
  EXPECT_EQ(create(), REGDB_E_CLASSNOTREG);
  // Another writer's file, put in place by rename as every writer does.
  ASSERT_EQ(RegisterServerLibrary(kServer, false), S_OK);
  // The file is saved while the registration is complete, to be put back later as if by another
  // process.
  const std::string file = reg::RegistryPath();
  std::string text;
  {
    std::ifstream in(file, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(named(), FormatGuidW(probe::kClsid));
  EXPECT_EQ(create(), S_OK);
  ASSERT_EQ(reg::DeleteTree(reg::HKEY_CLASSES_ROOT, inproc), reg::ERROR_SUCCESS);
  ASSERT_EQ(reg::DeleteTree(reg::HKEY_CLASSES_ROOT, u"ComTest.Probe"), reg::ERROR_SUCCESS);
  // This creation makes the process see the deleted state before the file is swapped. The success
  // after the rename can then come only from noticing the new file, not from an answer kept
  // earlier.
  EXPECT_EQ(create(), REGDB_E_CLASSNOTREG);
  {
    std::ofstream out(file + ".new", std::ios::binary);
    out << text;
  }
  // A new file gets its mode from the umask, so it is narrowed to the owner before it takes the
  // registry's name. The rename stays within one directory and replaces the file in one step, so a
  // reader sees the old text or the new, never a part.
  std::filesystem::permissions(
      file + ".new", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::rename(file + ".new", file);
  EXPECT_EQ(named(), FormatGuidW(probe::kClsid));
  EXPECT_EQ(create(), S_OK);
}

// The hook is a plain function with no context argument, so its count and its answer live in
// static members, which the test sets again before each creation.
struct HookLog {
  static inline int calls = 0;
  static inline HRESULT answer = S_FALSE;
  static HRESULT Hook(REFCLSID clsid, IClassFactory* factory, REFIID, void**) {
    ++calls;
    EXPECT_EQ(clsid, probe::kClsid);
    // The factory is already there when the hook is asked, so the class has been looked up and its
    // library loaded even if the hook then refuses.
    EXPECT_NE(factory, nullptr);
    return answer;
  }
};

TEST_F(ActivationTest, TheActivationHookComesFirst) {
  SetActivationHook(&HookLog::Hook);
  // S_FALSE means that the hook declines and creation goes on as usual. Here E_ACCESSDENIED ends
  // it: the code reaches the caller unchanged and no object is made.
  for (HRESULT answer : {S_FALSE, E_ACCESSDENIED}) {
    HookLog::calls = 0;
    HookLog::answer = answer;
    ComPtr<IDispatch> obj;
    HRESULT h =
        CoCreateInstance(probe::kClsid, nullptr, CLSCTX_INPROC_SERVER, IDispatch::iid, obj.out());
    EXPECT_EQ(HookLog::calls, 1);
    if (answer == S_FALSE) {  // not configured: plain creation
      EXPECT_EQ(h, S_OK);
      EXPECT_TRUE(obj);
    } else {
      EXPECT_EQ(h, answer);
      EXPECT_FALSE(obj);
    }
  }
}

TEST_F(ActivationTest, UnregistrationRemovesTheKeys) {
  ASSERT_EQ(RegisterServerLibrary(kServer, true), S_OK);
  // These are the top keys that registration wrote, including one for each of the two interface
  // ids; a key left behind would still lead to a server that is no longer registered.
  for (const std::u16string& key :
       {kClsidKey, std::u16string(u"ComTest.Probe"), u"Interface\\" + FormatGuidW(probe::kIid),
        u"Interface\\" + FormatGuidW(probe::kAliasIid),
        u"TypeLib\\" + FormatGuidW(probe::kLibId)}) {
    EXPECT_FALSE(KeyExists(key)) << Utf16ToUtf8(key);
  }
  EXPECT_TRUE(KeyExists(u"CLSID"));  // the parents stay
  CLSID clsid;
  EXPECT_EQ(CLSIDFromProgID(u"ComTest.Probe", &clsid), CO_E_CLASSSTRING);
  // Loaded or not, an unregistered class cannot be created.
  ComPtr<IUnknown> obj;
  EXPECT_EQ(
      CoCreateInstance(probe::kClsid, nullptr, CLSCTX_INPROC_SERVER, IUnknown::iid, obj.out()),
      REGDB_E_CLASSNOTREG);
  EXPECT_EQ(RegisterServerLibrary(kServer, true), S_OK);  // a second time changes nothing
}

}  // namespace
}  // namespace com
