/*
 * Exercises the file-backed registry API from outside, by writing registry text to disk, calling
 * the functions and comparing codes, bytes and the rewritten text. The fixture gives each test a
 * private directory and points ORLINDE_REGISTRY at a file in it, so the environment variable is
 * the one piece of process-wide state the tests share and must be put back afterwards. Data
 * usually goes in through WriteRegistry or a Set call, comes out through QueryW or a Get call, and
 * is compared with little-endian UTF-16 built by Wide. Later tests cover file permissions,
 * concurrent writers and readers, handles that outlive their key, and the batch readers, which are
 * held to the answers of the single-value calls.
 */
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/utf.h"

namespace {

namespace fs = std::filesystem;
using namespace reg;
using namespace std::literals;

// Splits each UTF-16 unit into its low byte and then its high byte, the order REG_SZ data has:
// u"A" (0x0041) becomes 41,00. No terminator is added, so an expectation that includes one must
// bring it, either by appending u'\0' or with a literal such as u"AB\0"sv, whose length of 3
// counts the written NUL.
std::vector<std::uint8_t> Wide(std::u16string_view s) {
  std::vector<std::uint8_t> out;
  for (char16_t c : s) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

// A fresh directory and registry file per test; ORLINDE_REGISTRY points at it meanwhile.
class RegistryTest : public ::testing::Test {
 protected:
  // The registry file itself is not created here, so a test starts with a missing file in an empty
  // directory. mkdtemp makes that directory with mode 0700, which matters because a directory
  // writable by group or others is refused.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orlinde-reg-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer; tmpl
    // holds the real name only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    file_ = dir_ / "registry.reg";
    const char* old = std::getenv("ORLINDE_REGISTRY");
    // The value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable is changed.
    if (old) saved_ = old;
    // Kept apart from saved_ so that a variable that was set but empty is restored as empty, while
    // one that was not set is removed again.
    hadOld_ = old != nullptr;
    ::setenv("ORLINDE_REGISTRY", file_.c_str(), 1);
  }
  void TearDown() override {
    if (hadOld_) {
      ::setenv("ORLINDE_REGISTRY", saved_.c_str(), 1);
    } else {
      ::unsetenv("ORLINDE_REGISTRY");
    }
    // The error_code overloads keep cleanup from throwing. Permissions come first because a test
    // may end with another mode on the directory, and removing its entries needs owner write and
    // search rights.
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  // Replaces the file the way another writer does: a new file renamed over the old one.
  void WriteFile(const fs::path& path, std::string_view text, mode_t mode = 0600) {
    // The temporary name lies beside the target, so both are on one file system and the rename can
    // replace the target in a single step.
    fs::path tmp = path.string() + ".new";
    // The mode given to open is cut down by the umask: with umask 022, 0620 would arrive as 0600.
    // The fchmod after the write sets the requested mode exactly.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::fchmod(fd, mode);
    ::close(fd);
    // The rename gives the path a new inode. A reader that already opened the old file goes on
    // reading its complete old text, and a later open gets the complete new text; neither can meet
    // a half-written file.
    fs::rename(tmp, path);
  }
  void WriteRegistry(std::string_view text) { WriteFile(file_, text); }

  // Binary mode keeps carriage returns and other bytes as they are on disk, so results can be
  // compared byte for byte. A file that cannot be opened yields an empty string, not a failure.
  std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Type and bytes of a value through the wide form, or the failure code.
  struct Got {
    LSTATUS rc;
    DWORD type;
    std::vector<std::uint8_t> data;
  };
  // Runs the usual two-step query: a first call with no buffer asks for type and size, a second
  // fetches the bytes. A failed open returns at once with its own code, type REG_NONE and no data,
  // so callers can check rc alone for a missing key as well as for a missing value. Both a null
  // name and u"" address the default value.
  Got QueryW(HKEY root, const char16_t* path, const char16_t* name) {
    HKEY key = nullptr;
    Got got{RegOpenKeyExW(root, path, 0, KEY_READ, &key), REG_NONE, {}};
    if (got.rc != ERROR_SUCCESS) return got;
    DWORD size = 0;
    got.rc = RegQueryValueExW(key, name, nullptr, &got.type, nullptr, &size);
    if (got.rc == ERROR_SUCCESS) {
      got.data.resize(size);
      got.rc = RegQueryValueExW(key, name, nullptr, &got.type, got.data.data(), &size);
      // The second call writes back how many bytes it delivered, so the vector is trimmed to that
      // count instead of trusting the size from the first call.
      got.data.resize(size);
    }
    RegCloseKey(key);
    return got;
  }

  fs::path dir_;
  fs::path file_;
  std::string saved_;
  bool hadOld_ = false;
};

// Every value type of the format, with the bytes it stands for.
struct TypedCase {
  // The text as it stands in the file, without its line end. A value that spans two lines carries
  // the inner break itself.
  const char* line;
  const char16_t* name;
  DWORD type;
  std::vector<std::uint8_t> data;
};

// The table is built once and shared by both passes of the test, the one over the hand-written
// file and the one over the rewritten file, so both are held to identical expectations. It
// includes data that does not fit its type, such as a REG_DWORD of two bytes and a REG_SZ without
// terminator or without any bytes: type and bytes have to come back as stored, with nothing padded
// or repaired.
const std::vector<TypedCase>& TypedCases() {
  static const std::vector<TypedCase> cases = {
      {R"(@="default text")", u"", REG_SZ, Wide(std::u16string(u"default text") + u'\0')},
      {R"("Path"="C:\\Program Files\\\"Q\"")", u"Path", REG_SZ,
       Wide(std::u16string(u"C:\\Program Files\\\"Q\"") + u'\0')},
      {R"("Empty"="")", u"Empty", REG_SZ, Wide(std::u16string(1, u'\0'))},
      {"\"Wide\"=\"服务器 ä\"", u"Wide", REG_SZ, Wide(std::u16string(u"服务器 ä") + u'\0')},
      {R"("Count"=dword:0000002a)", u"Count", REG_DWORD, {0x2a, 0, 0, 0}},
      {R"("Max"=dword:ffffffff)", u"Max", REG_DWORD, {0xff, 0xff, 0xff, 0xff}},
      {R"("Blob"=hex:de,ad,be,ef)", u"Blob", REG_BINARY, {0xde, 0xad, 0xbe, 0xef}},
      {R"("NoBytes"=hex:)", u"NoBytes", REG_BINARY, {}},
      {R"("None"=hex(0):01,02)", u"None", REG_NONE, {1, 2}},
      {R"("NoData"=hex(1):)", u"NoData", REG_SZ, {}},
      {R"("HexText"=hex(1):41,00,42,00,00,00)", u"HexText", REG_SZ, Wide(u"AB\0"sv)},
      {R"("Unterminated"=hex(1):41,00)", u"Unterminated", REG_SZ, Wide(u"A")},
      {R"("Lines"=hex(1):61,00,0d,00,0a,00,62,00,00,00)", u"Lines", REG_SZ, Wide(u"a\r\nb\0"sv)},
      {R"("Expand"=hex(2):25,00,50,00,25,00,00,00)", u"Expand", REG_EXPAND_SZ, Wide(u"%P%\0"sv)},
      {R"("Multi"=hex(7):61,00,00,00,62,00,00,00,00,00)", u"Multi", REG_MULTI_SZ,
       Wide(std::u16string(u"a\0b\0\0", 5))},
      {R"("Big"=hex(b):01,00,00,00,00,00,00,80)", u"Big", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0x80}},
      {R"("DwordBytes"=hex(4):01,02)", u"DwordBytes", REG_DWORD, {1, 2}},
      {"\"Long\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\\\n"
       "  17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e,2f,30",
       u"Long", REG_BINARY,
       [] {
         std::vector<std::uint8_t> v;
         // Bytes 0x00 to 0x30 make 49 values: 23 on the first line of the text (00 to 16) and 26
         // on the continuation line (17 to 30). A reader that dropped the continuation or its
         // indentation handling would give a different length.
         for (int i = 0; i <= 0x30; ++i) v.push_back(static_cast<std::uint8_t>(i));
         return v;
       }()},
  };
  return cases;
}

TEST_F(RegistryTest, EveryValueTypeIsReadAndWrittenBack) {
  std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n; settings\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Types]\r\n";
  // Lines end in CRLF here, while the break inside the long hex value is a bare LF, so the reader
  // has to accept both in one file.
  for (const TypedCase& c : TypedCases()) text.append(c.line).append("\r\n");
  WriteRegistry(text);

  // The ASSERT inside returns from this lambda only, not from the test, so after a failed query
  // the remaining cases of that pass are skipped but the test body goes on.
  auto checkAll = [&](const char* when) {
    for (const TypedCase& c : TypedCases()) {
      SCOPED_TRACE(std::string(when) + ": " + c.line);
      Got got = QueryW(HKEY_LOCAL_MACHINE, u"Software\\Types", c.name);
      ASSERT_EQ(got.rc, ERROR_SUCCESS);
      EXPECT_EQ(got.type, c.type);
      EXPECT_EQ(got.data, c.data);
    }
  };
  checkAll("as read");

  // Any write rewrites the whole file in our own form; a copy of it must read the same.
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"Software\\Other", u"x", 1), ERROR_SUCCESS);
  std::string written = ReadFile(file_);
  // rfind with start position 0 can match only at the beginning, so a result of 0 means the text
  // starts with the header.
  EXPECT_EQ(written.rfind("Windows Registry Editor Version 5.00\n", 0), 0u) << written;
  EXPECT_NE(written.find("\"Path\"=\"C:\\\\Program Files\\\\\\\"Q\\\"\"\n"), std::string::npos)
      << written;
  EXPECT_NE(written.find("\"Count\"=dword:0000002a\n"), std::string::npos) << written;
  EXPECT_NE(written.find("\"Big\"=hex(b):01,00,00,00,00,00,00,80\n"), std::string::npos);
  EXPECT_NE(written.find("\"NoData\"=hex(1):\n"), std::string::npos) << written;
  std::istringstream lines(written);
  // The 49-byte value would need 146 characters for its hex digits and commas alone (49 * 3 - 1),
  // so this limit holds only if the writer breaks long hex data with continuation lines.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;

  // The second pass reads the rewritten text under another path, so its answers depend on what was
  // written and not on the file that was first loaded. It also needs the variable to be looked up
  // again after the setenv below.
  fs::path copy = dir_ / "copy.reg";
  WriteFile(copy, written);
  ::setenv("ORLINDE_REGISTRY", copy.c_str(), 1);
  checkAll("written back");
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\Other", u"x").data,
            (std::vector<std::uint8_t>{1, 0, 0, 0}));
}

// Sections take effect in file order. The [-key] section removes Gone together with its subkey
// Deep, and "drop"=- removes one value while its neighbour "keep" stays. Moving a deletion above
// the lines it undoes would change the result.
TEST_F(RegistryTest, ImportAppliesDeletionsAndClassesRootView) {
  WriteRegistry(
      "Windows Registry Editor Version 5.00\n"
      "[HKEY_CLASSES_ROOT\\Orlinde.QC_ArtQc\\CLSID]\n"
      "@=\"{1}\"\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Gone\\Deep]\n"
      "\"a\"=\"1\"\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Kept]\n"
      "\"drop\"=\"x\"\n"
      "\"keep\"=\"y\"\n"
      "[-HKEY_LOCAL_MACHINE\\Software\\Gone]\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Kept]\n"
      "\"drop\"=-\n"
      "[HKEY_CURRENT_USER\\Software\\Mine]\n"
      "\"u\"=dword:00000007\n");
  // Text under HKEY_CLASSES_ROOT lands in HKEY_LOCAL_MACHINE\Software\Classes, so the value is
  // found through either root. The null name here and the u"" on the next query both mean the "@"
  // line.
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Orlinde.QC_ArtQc\\CLSID", nullptr).rc,
            ERROR_SUCCESS);
  EXPECT_EQ(QueryW(HKEY_CLASSES_ROOT, u"orlinde.qc_artqc\\clsid", u"").data, Wide(u"{1}\0"sv));
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\Gone\\Deep", u"a").rc, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\Gone", u"a").rc, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\Kept", u"drop").rc, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\Kept", u"keep").rc, ERROR_SUCCESS);
  EXPECT_EQ(QueryW(HKEY_CURRENT_USER, u"Software\\Mine", u"u").type, REG_DWORD);
  // The same path under the other root finds nothing: HKEY_CURRENT_USER is a tree of its own, not
  // a view like the classes root.
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\Mine", u"u").rc, ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, Utf16LittleEndianWithBomAndRegedit4) {
  std::u16string text =
      u"Windows Registry Editor Version 5.00\r\n\r\n"
      u"[HKEY_LOCAL_MACHINE\\SoftWare\\Tobrenvik\\Vantrel\\库存]\r\n"
      u"\"Server\"=\"服务器\"\r\n"
      u"\"PWD\"=\"p;w\\\"d\"\r\n";
  // FF FE is the little-endian byte order mark; Wide then supplies the text low byte first to
  // match it.
  std::string bytes = "\xFF\xFE";
  for (std::uint8_t b : Wide(text)) bytes.push_back(static_cast<char>(b));
  WriteRegistry(bytes);
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"SoftWare\\Tobrenvik\\Vantrel\\库存", u"Server").data,
            Wide(u"服务器\0"sv));
  // The semicolon stays part of the value: inside quotes it does not start a comment. The escaped
  // quote in the file comes back as a plain one.
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"SoftWare\\Tobrenvik\\Vantrel\\库存", u"PWD").data,
            Wide(u"p;w\"d\0"sv));

  // REGEDIT4 keeps hex strings in the ANSI code page, UTF-8 here.
  WriteRegistry(
      "\xEF\xBB\xBFREGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Old]\n"
      "\"Text\"=\"ä\"\n\"Expand\"=hex(2):25,50,c3,a4,25,00\n");
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\Old", u"Text").data, Wide(u"ä\0"sv));
  // Under this header the hex bytes are narrow text: 25,50,c3,a4,25,00 is "%P", the two UTF-8
  // bytes of "ä", "%" and the NUL. The caller still gets UTF-16, five units including the
  // terminator. Under the version 5 header the same kind of value is written as UTF-16 bytes.
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\Old", u"Expand").data, Wide(u"%Pä%\0"sv));
}

// Writes one value twice with different letter case in key path and value name, including a letter
// outside ASCII. The second write must change the first value instead of adding another, and the
// file must go on showing the names as they were first written.
TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepFirstSpelling) {
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"SoftWare\\Tobrenvik\\Ärger", u"Server", u"a"),
            ERROR_SUCCESS);
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TOBRENVIK\\äRGER", u"SERVER", u"b"),
            ERROR_SUCCESS);
  std::u16string value;
  ASSERT_EQ(GetString(HKEY_LOCAL_MACHINE, u"software\\tobrenvik\\ärger", u"server", &value),
            ERROR_SUCCESS);
  EXPECT_EQ(value, u"b");

  std::string written = ReadFile(file_);
  EXPECT_NE(written.find("[HKEY_LOCAL_MACHINE\\SoftWare\\Tobrenvik\\Ärger]\n\"Server\"=\"b\"\n"),
            std::string::npos)
      << written;
  EXPECT_EQ(written.find("SERVER"), std::string::npos) << written;

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\tobrenvik", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  char16_t name[16];
  // On input the count is the room in the buffer, including the terminator; on output it is the
  // length without it. The name is therefore built from exactly cch units, 5 for this key.
  DWORD cch = 16;
  ASSERT_EQ(RegEnumKeyExW(key, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name, cch), u"Ärger");
  RegCloseKey(key);
}

// What the connection settings rely on: the ANSI query's codes and lengths.
TEST_F(RegistryTest, AnsiQueryCodesAndLengths) {
  WriteRegistry(
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\SoftWare\\Tobrenvik\\Vantrel\\ERP]\n"
      "\"Server\"=\"db1\"\n"
      "\"Empty\"=\"\"\n"
      "\"NoData\"=hex(1):\n"
      "\"Wide\"=\"服务器\"\n"
      "\"Unterminated\"=hex(1):41,00,42,00\n"
      "\"Multi\"=hex(7):61,00,00,00,c4,00,00,00,00,00\n"
      "\"Number\"=dword:00000102\n");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SoftWare\\Tobrenvik\\Vantrel\\erp", 0,
                          KEY_QUERY_VALUE, &key),
            ERROR_SUCCESS);
  // One query each: buffer is the size passed in, length the size expected back. The length counts
  // UTF-8 bytes with the terminator, so three Chinese characters give 3 * 3 + 1 = 10 and a buffer
  // of 9 is one too small. With ERROR_MORE_DATA the length is the size needed; for a missing value
  // it stays as passed in. Numbers are not converted: 0x102 arrives as 02,01,00,00.
  struct Case {
    const char* name;
    DWORD buffer;
    LSTATUS rc;
    DWORD length;
    std::string bytes;  // what the buffer holds on success
  };
  const Case cases[] = {
      {"Server", 255, ERROR_SUCCESS, 4, std::string("db1\0", 4)},
      {"server", 255, ERROR_SUCCESS, 4, std::string("db1\0", 4)},
      {"Server", 3, ERROR_MORE_DATA, 4, ""},
      {"Server", 4, ERROR_SUCCESS, 4, std::string("db1\0", 4)},
      {"Empty", 255, ERROR_SUCCESS, 1, std::string(1, '\0')},
      {"NoData", 255, ERROR_SUCCESS, 0, ""},
      {"Wide", 255, ERROR_SUCCESS, 10, std::string("服务器") + '\0'},
      {"Wide", 9, ERROR_MORE_DATA, 10, ""},
      {"Unterminated", 255, ERROR_SUCCESS, 3, std::string("AB\0", 3)},
      {"Multi", 255, ERROR_SUCCESS, 6, std::string("a\0\xC3\x84\0\0", 6)},
      {"Number", 255, ERROR_SUCCESS, 4, std::string("\x02\x01\0\0", 4)},
      {"Missing", 255, ERROR_FILE_NOT_FOUND, 255, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " into " + std::to_string(c.buffer));
    std::uint8_t buffer[255];
    DWORD length = c.buffer;
    EXPECT_EQ(RegQueryValueExA(key, c.name, nullptr, nullptr, buffer, &length), c.rc);
    EXPECT_EQ(length, c.length);
    if (c.rc == ERROR_SUCCESS) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), c.bytes);
    }
    // Without a buffer the call only reports type and size, and succeeds even for the cases whose
    // buffer was too small. The size must equal the length the real query reported, so a caller
    // can allocate from it. Type starts at 99, which none of these values has, to show that it was
    // written.
    if (c.rc != ERROR_FILE_NOT_FOUND) {
      DWORD size = 0;
      DWORD type = 99;
      EXPECT_EQ(RegQueryValueExA(key, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
      EXPECT_EQ(size, c.length);
      EXPECT_NE(type, 99u);
    }
  }
  // The component's own rule: the text is the first (length - 1) bytes, whole, no NUL.
  std::uint8_t buffer[255];
  DWORD length = 255;
  ASSERT_EQ(RegQueryValueExA(key, "Wide", nullptr, nullptr, buffer, &length), ERROR_SUCCESS);
  EXPECT_EQ(com::Utf8ToUtf16(std::string_view(reinterpret_cast<char*>(buffer), length - 1)),
            u"服务器");
  // The wide form counts UTF-16 bytes: "" is its terminator alone.
  DWORD wideLength = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"Empty", nullptr, nullptr, nullptr, &wideLength), ERROR_SUCCESS);
  EXPECT_EQ(wideLength, 2u);
  RegCloseKey(key);

  // Starts as a non-null value so that the check below proves the failed open cleared it, not that
  // it was null all along.
  HKEY missing = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SoftWare\\Tobrenvik\\Vantrel\\nope", 0,
                          KEY_QUERY_VALUE, &missing),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing, nullptr);
}

TEST_F(RegistryTest, HandlesRightsAndKeyLifetime) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  // Creating the deep key also creates the levels above it. That is why opening {a} afterwards, in
  // other letter case, reports an existing key although no call created it by itself.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{A}\\InprocServer32", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  const std::u16string lib = u"/opt/x/lib.so";
  std::vector<std::uint8_t> data = Wide(lib + u'\0');
  ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, data.data(), static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"clsid\\{a}", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(key);

  // A read-only handle reads but does not write.
  HKEY readOnly = nullptr;
  // The handle is opened through HKEY_LOCAL_MACHINE while the key was created through the classes
  // root, and it carries only the right to query.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{A}\\InprocServer32", 0,
                          KEY_QUERY_VALUE, &readOnly),
            ERROR_SUCCESS);
  EXPECT_EQ(QueryW(HKEY_CLASSES_ROOT, u"CLSID\\{A}\\InprocServer32", u"").data, data);
  // The key exists and the arguments are otherwise valid, so the refusals here come from the
  // rights given when the handle was opened. Each changing call has to check them: setting a
  // value, deleting one and deleting a tree.
  EXPECT_EQ(RegSetValueExW(readOnly, u"x", 0, REG_SZ, data.data(), 2), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueW(readOnly, nullptr), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteTreeW(readOnly, nullptr), ERROR_ACCESS_DENIED);

  // A handle outlives its key: calls find nothing, and closing still works once.
  ASSERT_EQ(DeleteTree(HKEY_CLASSES_ROOT, u"CLSID\\{A}"), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(readOnly, nullptr, nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DeleteTree(HKEY_CLASSES_ROOT, u"CLSID\\{A}"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(readOnly), ERROR_SUCCESS);
  // A closed handle must be recognised as closed: the second close and the query after it report
  // ERROR_INVALID_HANDLE. This differs from an open handle whose key is gone, which reports
  // ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegCloseKey(readOnly), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExW(readOnly, nullptr, nullptr, nullptr, nullptr, &size),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegOpenKeyExW(nullptr, u"x", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, EnumerationDeletionAndConvenience) {
  for (const char16_t* name : {u"b", u"A", u"c"}) {
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, std::u16string(u"Software\\E\\") + name, u"v", 1),
              ERROR_SUCCESS);
  }
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\E", 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  std::vector<std::u16string> names;
  // The loop ends only on ERROR_NO_MORE_ITEMS, and any other code fails the test. Both name and
  // cch are declared inside it because each call overwrites cch with the length found; a reused
  // count would shrink the buffer to the previous name.
  for (DWORD i = 0;; ++i) {
    char16_t name[8];
    DWORD cch = 8;
    LSTATUS rc = RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    names.emplace_back(name, cch);
  }
  // The keys were created as b, A, c, so this order comes from the names and not from the order of
  // creation.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A", u"b", u"c"}));
  // One unit has room for the terminator alone, so even the one-letter name "A" does not fit.
  char16_t tiny[1];
  DWORD cch = 1;
  EXPECT_EQ(RegEnumKeyExW(key, 0, tiny, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

  ASSERT_EQ(RegDeleteTreeW(key, u"b"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(key, u"b"), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegDeleteTreeW(key, nullptr), ERROR_SUCCESS);  // empties the key, keeps it
  EXPECT_EQ(RegEnumKeyExW(key, 0, tiny, &cch, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  RegCloseKey(key);

  DWORD number = 0;
  std::u16string text;
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\C", u"s", u"text"), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"Software\\C", u"d", 0x12345678), ERROR_SUCCESS);
  EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, u"Software\\C", u"D", &number), ERROR_SUCCESS);
  EXPECT_EQ(number, 0x12345678u);
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, u"Software\\C", u"S", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, u"text");
  // A value of another type gives ERROR_INVALID_DATA, while ERROR_FILE_NOT_FOUND is kept for a
  // value that is not there, so a caller can tell a wrong setting from an absent one.
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, u"Software\\C", u"d", &text), ERROR_INVALID_DATA);
  EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, u"Software\\C", u"s", &number), ERROR_INVALID_DATA);
  EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, u"Software\\C", u"none", &number), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\C", u"bad\nname", u"x"),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\\\C", u"x", u"x"), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\C", 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, u"S"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, u"S"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
  // An empty path would name the root itself, so it is refused instead of deleting the whole tree.
  // Emptying an opened key is possible, but through RegDeleteTreeW with a null subkey as above.
  EXPECT_EQ(DeleteTree(HKEY_LOCAL_MACHINE, u""), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, MissingFileIsEmptyUntilFirstWriteCreatesItPrivate) {
  // A missing file counts as an empty registry and not as a load error, and a read does not create
  // it; the error text stays empty and the file still does not exist afterwards.
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software", u"x").rc, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(LastLoadError(), "");
  EXPECT_EQ(RegistryPath(), file_.string());
  EXPECT_FALSE(fs::exists(file_));
  mode_t oldMask = ::umask(0);  // the mode must not depend on the umask
  // The result is kept in a variable and checked only after the umask is put back, because a
  // failing ASSERT returns at once and would leave umask 0 for the tests that follow.
  LSTATUS rc = SetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"PWD", u"secret");
  ::umask(oldMask);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  struct stat st;
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((file_.string() + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  int entries = 0;
  // Two files are expected: the registry and its .lock companion. The lock file stays after the
  // write, so a third entry would be a leftover.
  for (const auto& e : fs::directory_iterator(dir_)) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 2);
}

TEST_F(RegistryTest, WriteThroughALinkReplacesItsTarget) {
  fs::create_directory(dir_ / "real", dir_);
  // The target's directory gets owner-only rights explicitly, so this test does not run into the
  // refusal of directories that others can write.
  fs::permissions(dir_ / "real", fs::perms::owner_all);
  fs::path target = dir_ / "real" / "settings.reg";
  WriteFile(target, "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\S]\n\"a\"=\"1\"\n");
  fs::create_symlink(target, file_);
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"b", u"2"), ERROR_SUCCESS);
  // A write that renamed its new file over the path it was given would turn the link into a
  // regular file and leave the target stale. Both are checked: the link is still a link, and the
  // target holds the old value followed by the new one.
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_NE(ReadFile(target).find("\"a\"=\"1\"\n\"b\"=\"2\"\n"), std::string::npos)
      << ReadFile(target);
}

TEST_F(RegistryTest, ChangeByAnotherWriterIsSeenAtNextRead) {
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"Server", u"first"), ERROR_SUCCESS);
  std::u16string value;
  ASSERT_EQ(GetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"Server", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, u"first");
  WriteRegistry(
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\S]\n"
      "\"Server\"=\"second\"\n");
  ASSERT_EQ(GetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"Server", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, u"second");
  // A write starts from what the file holds now, not from what this process saw.
  WriteRegistry(
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\S]\n"
      "\"Server\"=\"third\"\n\"Other\"=\"o\"\n");
  // The file now says "third" and has an extra value that this process has not read yet. Had the
  // write started from the earlier content, Other would vanish and Server would fall back to
  // "second"; the queries below rule out both.
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"New", u"n"), ERROR_SUCCESS);
  ASSERT_EQ(GetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"Other", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, u"o");
  ASSERT_EQ(GetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"Server", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, u"third");
}

TEST_F(RegistryTest, MalformedFileNamesTheLineAndIsNeverHalfRead) {
  const std::string header = "Windows Registry Editor Version 5.00\n";
  const std::string good = "[HKEY_LOCAL_MACHINE\\Software\\S]\n\"a\"=\"1\"\n";
  struct Case {
    std::string text;
    int line;
    const char* says;
  };
  const Case cases[] = {
      {"Windows Registry Editor Version 4.00\n", 1, "header"},
      {header + good + "\"b\"=\"unterminated\n", 4, "unterminated"},
      {header + good + "\"b\"=dword:123456789\n", 4, "dword"},
      {header + good + "\"b\"=hex:0g\n", 4, "hexadecimal"},
      {header + good + "\"b\"=hex:01,\\\n  02,,03\n", 4, "hexadecimal"},
      {header + good + "\"b\"=hex(2:01\n", 4, "hex(type)"},
      {header + good + "\"b\"=qword:1\n", 4, "unknown value type"},
      {header + good + "\"C:\\temp\"=\"x\"\n", 4, "escape"},
      {header + good + "b=\"x\"\n", 4, "expected"},
      {header + good + "\"b\" \"x\"\n", 4, "="},
      {header + "\"b\"=\"x\"\n", 2, "before any [key]"},
      {header + "[HKEY_USERS\\x]\n", 2, "unknown root"},
      {header + "[HKEY_LOCAL_MACHINE\\a\\\\b]\n", 2, "empty key name"},
      {header + "[HKEY_LOCAL_MACHINE\\a\n", 2, "]"},
      {header + "[-HKEY_LOCAL_MACHINE\\a]\n\"b\"=\"x\"\n", 3, "deleted key"},
      {header + good + "\"b\"=hex:01,\\\n", 4, "continuation"},
      {header + good + "\"b\"=\"\xC3\x28\"\n", 4, "UTF-8"},
      {"\xFE\xFF", 1, "big-endian"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A good file is loaded first in each round, so a reader that fell back to the last good
    // content after a failed load would be noticed.
    WriteRegistry(header + good);
    ASSERT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\S", u"a").rc, ERROR_SUCCESS);
    WriteRegistry(c.text);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\S", 0, KEY_READ, &key), ERROR_BADDB);
    // The query goes straight to a predefined root, with no opened key and no output wanted, and
    // must report the malformed file all the same.
    EXPECT_EQ(RegQueryValueExA(HKEY_LOCAL_MACHINE, "a", nullptr, nullptr, nullptr, nullptr),
              ERROR_BADDB);
    std::string error = LastLoadError();
    EXPECT_EQ(error.rfind(file_.string() + ":" + std::to_string(c.line) + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    // A bad file is not overwritten: its text stays for the administrator to mend.
    EXPECT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"z", u"z"), ERROR_BADDB);
    EXPECT_EQ(ReadFile(file_), c.text);
  }
  // Once the file is mended, the next look-up succeeds and also clears the error text; nobody has
  // to reset anything.
  WriteRegistry(header + good);
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\S", u"a").rc, ERROR_SUCCESS);
  EXPECT_EQ(LastLoadError(), "");
}

TEST_F(RegistryTest, FileOrDirectoryWritableByOthersIsRefused) {
  const std::string text =
      "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software\\S]\n\"a\"=\"1\"\n";
  struct Case {
    mode_t fileMode;
    mode_t dirMode;
    const char* says;
  };
  // Each case turns on one write bit for group or others, in the file or in its directory: 0620
  // and 0770 the group's, 0602 and 0707 everyone else's. The directory counts too, because whoever
  // can write to it can rename another file over the registry.
  const Case cases[] = {
      {0620, 0700, "writable by group or others (mode 0620)"},
      {0602, 0700, "writable by group or others (mode 0602)"},
      {0600, 0770, "directory is writable by group or others"},
      {0600, 0707, "directory is writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    WriteRegistry(text);
    ASSERT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\S", u"a").rc, ERROR_SUCCESS);
    // chmod leaves the content alone, and the file was read successfully just before. The refusal
    // therefore requires that permissions are looked at again on the next call, even when the text
    // has not changed.
    ASSERT_EQ(::chmod(file_.c_str(), c.fileMode), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), c.dirMode), 0);
    EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\S", u"a").rc, ERROR_ACCESS_DENIED);
    EXPECT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"b", u"x"), ERROR_ACCESS_DENIED);
    std::string error = LastLoadError();
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    // With the modes put back the file must be accepted again and the error cleared. The next
    // round also needs a directory that is accepted before it makes its own change.
    ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\S", u"a").rc, ERROR_SUCCESS);
    EXPECT_EQ(LastLoadError(), "");
  }
  // A sticky shared directory (like /tmp) cannot be used to replace our file.
  ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\S", u"a").rc, ERROR_SUCCESS);
}

// Every write of every writer survives: threads here and processes beside us.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  constexpr int kProcesses = 3;
  constexpr int kThreads = 4;
  constexpr int kWrites = 15;
  // Writes kWrites values under names that start with the writer's own prefix and reads each one
  // back at once. As no two writers share a name, the value must be exactly the one just written.
  // The results are joined with &=, so one failure does not stop the later writes.
  auto writeAll = [](const std::u16string& who) {
    bool ok = true;
    for (int i = 0; i < kWrites; ++i) {
      std::u16string name = who + u"-" + com::Utf8ToUtf16(std::to_string(i));
      ok &= SetDword(HKEY_LOCAL_MACHINE, u"Software\\Race", name, static_cast<DWORD>(i)) ==
            ERROR_SUCCESS;
      DWORD back = 0;
      ok &= GetDword(HKEY_LOCAL_MACHINE, u"Software\\Race", name, &back) == ERROR_SUCCESS &&
            back == static_cast<DWORD>(i);
    }
    return ok;
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The children are forked before any of this test's threads start. fork copies only the
    // calling thread, so a lock held by another thread at that moment would stay locked in the
    // child for good.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit code, 0 when all its writes came back. _exit leaves
    // without running the exit handlers and buffer flushes that belong to the parent's test run.
    if (pid == 0) _exit(writeAll(u"p" + com::Utf8ToUtf16(std::to_string(p))) ? 0 : 1);
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  // One char per thread: separate chars may be written from different threads at once, whereas
  // vector<bool> packs several flags into a shared word. Each thread touches only its own slot,
  // and the slots are read after the joins.
  std::vector<char> results(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(
        [&, t] { results[t] = writeAll(u"t" + com::Utf8ToUtf16(std::to_string(t))); });
  }
  for (std::thread& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (char ok : results) EXPECT_TRUE(ok);

  // Read the file as a newcomer would.
  fs::path copy = dir_ / "copy.reg";
  // The finished text is checked through a copy under another path, so the answers come from what
  // reached the disk. Seven writers with 15 values each make 105 values to find.
  WriteFile(copy, ReadFile(file_));
  ::setenv("ORLINDE_REGISTRY", copy.c_str(), 1);
  std::vector<std::u16string> writers;
  for (int p = 0; p < kProcesses; ++p)
    writers.push_back(u"p" + com::Utf8ToUtf16(std::to_string(p)));
  for (int t = 0; t < kThreads; ++t) writers.push_back(u"t" + com::Utf8ToUtf16(std::to_string(t)));
  for (const std::u16string& who : writers) {
    for (int i = 0; i < kWrites; ++i) {
      // Starts at 99, beyond the largest written value of 14, so a value left untouched cannot
      // pass as a right one.
      DWORD value = 99;
      std::u16string name = who + u"-" + com::Utf8ToUtf16(std::to_string(i));
      EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, u"Software\\Race", name, &value), ERROR_SUCCESS)
          << com::Utf16ToUtf8(name);
      EXPECT_EQ(value, static_cast<DWORD>(i));
    }
  }
}

// Readers on many threads while a writer changes the file: every read sees a whole file.
TEST_F(RegistryTest, ReadersNeverSeeATornFile) {
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"Server", u"v0"), ERROR_SUCCESS);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        std::u16string value;
        // The value is v0 at the start and v1 to v50 later, so any read must succeed and begin
        // with "v". An error, a missing value or an empty text means the reader met the file in
        // the middle of a change. Failures are counted in an atomic and checked on the main
        // thread.
        if (GetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"Server", &value) != ERROR_SUCCESS ||
            value.empty() || value[0] != u'v') {
          ++failures;
        }
      }
    });
  }
  for (int i = 1; i <= 50; ++i) {
    ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"Server",
                        u"v" + com::Utf8ToUtf16(std::to_string(i))),
              ERROR_SUCCESS);
    // Each round adds one more value, so the file keeps growing and the readers meet a different
    // length each time, not just other text of the same size.
    ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\S",
                        u"pad" + com::Utf8ToUtf16(std::to_string(i)), u"x"),
              ERROR_SUCCESS);
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Every way of naming a key finds the same one: through the classes view, through a handle
// with or without a subkey, in any case, with names longer than the usual ones; and a subkey
// that no key could have is refused before the file is looked at.
TEST_F(RegistryTest, EveryWayOfNamingAKeyFindsTheSameOne) {
  const std::u16string longName(70, u'k');  // longer than any name the usual look-ups fold
  const std::u16string longUpper(70, u'K');
  const std::u16string under = u"Software\\Classes\\CLSID\\{A}\\" + longName;
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, under, u"", u"deep"), ERROR_SUCCESS);
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{A}", longName + u"v",
                      u"long value"),
            ERROR_SUCCESS);

  HKEY classes = nullptr;
  // A null subkey opens the root itself. The three handles then go down level by level, with other
  // letter case and one trailing backslash, so the cases below can start from any depth.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, nullptr, 0, KEY_READ, &classes), ERROR_SUCCESS);
  HKEY clsid = nullptr;
  ASSERT_EQ(RegOpenKeyExW(classes, u"clsid\\", 0, KEY_READ, &clsid), ERROR_SUCCESS);
  HKEY a = nullptr;
  ASSERT_EQ(RegOpenKeyExW(clsid, u"{a}", 0, KEY_READ, &a), ERROR_SUCCESS);

  struct Case {
    const char* name;
    HKEY root;
    std::u16string path;
    std::u16string value;
    LSTATUS rc;
    std::u16string text;
  };
  // One trailing backslash is tolerated; an empty level, a leading backslash or two at the end are
  // ERROR_INVALID_PARAMETER. The same split runs through the surrogates: half a pair is invalid,
  // while U+1F600, stored as D83D DE00, is a proper name and merely not found. An empty path with
  // a handle means the key of the handle itself.
  const Case cases[] = {
      {"machine", HKEY_LOCAL_MACHINE, under, u"", ERROR_SUCCESS, u"deep"},
      {"classes view", HKEY_CLASSES_ROOT, u"CLSID\\{A}\\" + longUpper, u"", ERROR_SUCCESS, u"deep"},
      {"handle of the view", classes, u"CLSID\\{a}\\" + longName, u"", ERROR_SUCCESS, u"deep"},
      {"handle below it", clsid, u"{A}\\" + longUpper + u"\\", u"", ERROR_SUCCESS, u"deep"},
      {"long value name", a, u"", longUpper + u"V", ERROR_SUCCESS, u"long value"},
      {"missing level", clsid, u"{B}\\" + longName, u"", ERROR_FILE_NOT_FOUND, u""},
      {"longer than the key", a, longName + u"\\x", u"", ERROR_FILE_NOT_FOUND, u""},
      {"only a backslash", a, u"\\", u"", ERROR_INVALID_PARAMETER, u""},
      {"empty level", HKEY_CLASSES_ROOT, u"CLSID\\\\{A}", u"", ERROR_INVALID_PARAMETER, u""},
      {"leading backslash", HKEY_CLASSES_ROOT, u"\\CLSID", u"", ERROR_INVALID_PARAMETER, u""},
      {"two trailing", HKEY_CLASSES_ROOT, u"CLSID\\\\", u"", ERROR_INVALID_PARAMETER, u""},
      {"line break in a level", HKEY_CLASSES_ROOT, u"CLSID\\a\nb", u"", ERROR_INVALID_PARAMETER,
       u""},
      {"unpaired surrogate", HKEY_CLASSES_ROOT, u"CLSID\\a\xD800", u"", ERROR_INVALID_PARAMETER,
       u""},
      {"low surrogate alone", HKEY_CLASSES_ROOT, u"CLSID\\\xDC00", u"", ERROR_INVALID_PARAMETER,
       u""},
      {"paired surrogates name a key", HKEY_CLASSES_ROOT, u"CLSID\\\U0001F600", u"",
       ERROR_FILE_NOT_FOUND, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string text;
    EXPECT_EQ(GetString(c.root, c.path, c.value, &text), c.rc);
    EXPECT_EQ(text, c.text);
    HKEY opened = nullptr;
    // The path goes through the handle interface as well and must give the same code as GetString,
    // so the two ways of looking up a key cannot drift apart in what they accept.
    EXPECT_EQ(RegOpenKeyExW(c.root, c.path.c_str(), 0, KEY_READ, &opened), c.rc);
    if (c.rc != ERROR_SUCCESS) {
      EXPECT_EQ(opened, nullptr);
      continue;
    }
    // The handle names the same key: its value reads the same through it.
    std::vector<std::uint8_t> data(64);
    DWORD size = static_cast<DWORD>(data.size());
    ASSERT_EQ(RegQueryValueExW(opened, c.value.c_str(), nullptr, nullptr, data.data(), &size),
              ERROR_SUCCESS);
    data.resize(size);
    EXPECT_EQ(data, Wide(c.text + u'\0'));
    RegCloseKey(opened);
  }
  // A handle of a key that is created again after its deletion finds the new one.
  ASSERT_EQ(DeleteTree(HKEY_CLASSES_ROOT, u"CLSID\\{A}"), ERROR_SUCCESS);
  std::u16string text;
  EXPECT_EQ(GetString(a, longName, u"", &text), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, under, u"", u"again"), ERROR_SUCCESS);
  // The handle was opened before the deletion and never reopened. That it finds the new key shows
  // it stands for the key's name and not for the particular key that existed at the time.
  EXPECT_EQ(GetString(a, longName, u"", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, u"again");
  for (HKEY h : {a, clsid, classes}) EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
}

// Reading several values at once answers each as its own query would, from the file as it is
// now.
TEST_F(RegistryTest, SeveralValuesAtOnceAnswerAsSeparateQueries) {
  const std::string header =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\SoftWare\\Tobrenvik\\Vantrel\\ERP]\n";
  WriteRegistry(header +
                "\"Server\"=\"db1\"\n\"UserID\"=\"服务器\"\n\"NoData\"=hex(1):\n"
                "\"Number\"=dword:00000102\n\"Long\"=\"" +
                std::string(300, 'x') + "\"\n");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SoftWare\\Tobrenvik\\Vantrel\\ERP", 0,
                          KEY_QUERY_VALUE, &key),
            ERROR_SUCCESS);
  struct Case {
    const char* name;
    DWORD buffer;
    bool noLength;  // a buffer without its length is refused on its own
  };
  const Case cases[] = {
      {"Server", 255, false},  {"server", 2, false},   {"UserID", 255, false},
      {"NoData", 255, false},  {"Number", 255, false}, {"Long", 255, false},
      {"Missing", 255, false}, {"Server", 255, true},  {nullptr, 255, false},
  };
  // Runs all cases once as a batch and once as single queries, on separate buffers and lengths,
  // then compares status, length and buffer of each pair. It returns the status of the batch as a
  // whole, which the callers check, since the single queries have no counterpart to it.
  auto compare = [&](HKEY h) {
    std::vector<std::vector<std::uint8_t>> buffers, alone;
    std::vector<DWORD> lengths, aloneLengths;
    std::vector<AnsiQuery> queries;
    for (const Case& c : cases) {
      // Filling with 0xEE makes untouched bytes visible. The full buffers are compared, so a batch
      // query that wrote part of a value before failing would differ from the single one.
      buffers.emplace_back(c.buffer, 0xEE);
      alone.emplace_back(c.buffer, 0xEE);
      lengths.push_back(c.buffer);
      aloneLengths.push_back(c.buffer);
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      // Addresses into lengths are taken only after the first loop has added all its elements;
      // taken during the push_back calls they could be left dangling when the vector grows.
      queries.push_back(
          AnsiQuery{cases[i].name, buffers[i].data(), cases[i].noLength ? nullptr : &lengths[i]});
    }
    const LSTATUS all = QueryValuesA(h, queries);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].name ? cases[i].name : "(default)");
      const LSTATUS one = RegQueryValueExA(h, cases[i].name, nullptr, nullptr, alone[i].data(),
                                           cases[i].noLength ? nullptr : &aloneLengths[i]);
      EXPECT_EQ(queries[i].status, one);
      EXPECT_EQ(lengths[i], aloneLengths[i]);
      EXPECT_EQ(buffers[i], alone[i]);
    }
    return all;
  };
  // The batch succeeds although some of its queries fail: a missing value, a buffer too small or
  // an absent length shows only in that query's own status.
  EXPECT_EQ(compare(key), ERROR_SUCCESS);
  // The file as it is now, not as it was when the key was opened.
  WriteRegistry(header + "\"Server\"=\"db2\"\n");
  EXPECT_EQ(compare(key), ERROR_SUCCESS);
  std::uint8_t buffer[16];
  DWORD length = sizeof buffer;
  AnsiQuery server{"Server", buffer, &length};
  ASSERT_EQ(QueryValuesA(key, std::span(&server, 1)), ERROR_SUCCESS);
  EXPECT_EQ(server.status, ERROR_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), std::string("db2\0", 4));
  // A key deleted under its handle, a malformed file, a closed handle.
  WriteRegistry("Windows Registry Editor Version 5.00\n");
  // Even with the key gone the batch as a whole succeeds and each query carries the code a single
  // one would get. Only a file that cannot be read or a closed handle fails the batch itself.
  EXPECT_EQ(compare(key), ERROR_SUCCESS);
  WriteRegistry("not a registry file\n");
  EXPECT_EQ(compare(key), ERROR_BADDB);
  RegCloseKey(key);
  EXPECT_EQ(compare(key), ERROR_INVALID_HANDLE);
}

// Opening a key and reading values of it in one look-up answers as the open and the queries
// through its handle would.
TEST_F(RegistryTest, OpenAndReadInOneLookUpAnswersAsOpenThenQuery) {
  WriteRegistry(
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\SoftWare\\Tobrenvik\\Vantrel\\ERP]\n"
      "\"Server\"=\"db1\"\n\"UserID\"=\"服务器\"\n\"PWD\"=hex(1):\n"
      "[HKEY_LOCAL_MACHINE\\SoftWare\\Tobrenvik\\Vantrel\\Short]\n"
      "\"Server\"=\"a-server-name-longer-than-the-buffer\"\n");
  // Besides good paths the table has a missing key, an empty level, an empty and a null path,
  // which name the root itself, and a number that is no opened handle. Their codes are not written
  // down: whatever RegOpenKeyExA answers is what the combined call must answer.
  const struct {
    HKEY root;
    const char* path;
  } keys[] = {
      {HKEY_LOCAL_MACHINE, "SoftWare\\Tobrenvik\\Vantrel\\ERP"},
      {HKEY_LOCAL_MACHINE, "software\\tobrenvik\\vantrel\\erp\\"},
      {HKEY_LOCAL_MACHINE, "SoftWare\\Tobrenvik\\Vantrel\\Short"},
      {HKEY_LOCAL_MACHINE, "SoftWare\\Tobrenvik\\Vantrel\\Nope"},
      {HKEY_LOCAL_MACHINE, "SoftWare\\\\Vantrel"},
      {HKEY_LOCAL_MACHINE, ""},
      {HKEY_CURRENT_USER, nullptr},
      {reinterpret_cast<HKEY>(std::uintptr_t{12345}), "SoftWare"},
  };
  const char* names[] = {"Server", "UserID", "PWD", "Missing"};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.path ? k.path : "(null)");
    // Both sets start zeroed and all 16 bytes are compared, so bytes past the value count too. The
    // long server name, 36 characters and a NUL, does not fit and brings the too-small case into
    // the comparison.
    std::uint8_t together[std::size(names)][16] = {}, alone[std::size(names)][16] = {};
    DWORD togetherLength[std::size(names)], aloneLength[std::size(names)];
    AnsiQuery queries[std::size(names)];
    for (std::size_t i = 0; i < std::size(names); ++i) {
      togetherLength[i] = aloneLength[i] = 16;
      queries[i] = AnsiQuery{names[i], together[i], &togetherLength[i]};
    }
    HKEY h = nullptr;
    const LSTATUS opened = RegOpenKeyExA(k.root, k.path, 0, KEY_QUERY_VALUE, &h);
    EXPECT_EQ(ReadValuesA(k.root, k.path, queries), opened);
    for (std::size_t i = 0; i < std::size(names); ++i) {
      SCOPED_TRACE(names[i]);
      if (opened != ERROR_SUCCESS) {
        // When the key cannot be opened, each query takes over that code, so a caller that looks
        // only at the single statuses still sees the failure.
        EXPECT_EQ(queries[i].status, opened);
        continue;
      }
      EXPECT_EQ(queries[i].status,
                RegQueryValueExA(h, names[i], nullptr, nullptr, alone[i], &aloneLength[i]));
      EXPECT_EQ(togetherLength[i], aloneLength[i]);
      EXPECT_EQ(std::memcmp(together[i], alone[i], 16), 0);
    }
    if (h) RegCloseKey(h);
  }
}

// Letters fold in key and value names; the characters beside them in the code table do not.
TEST_F(RegistryTest, OnlyLettersFoldInNames) {
  const struct {
    char16_t stored, asked;
    bool same;
  } cases[] = {
      {u'a', u'A', true},           {u'z', u'Z', true},
      {u'M', u'm', true},           {u'@', u'`', false},
      {u'[', u'{', false},          {u']', u'}', false},
      {u'\u00e4', u'\u00c4', true}, {u'\u00f7', u'\u00d7', false},
      {u'\u044f', u'\u042f', true},
  };
  for (const auto& c : cases) {
    const std::u16string stored = std::u16string(u"Software\\K") + c.stored;
    const std::u16string asked = std::u16string(u"Software\\K") + c.asked;
    SCOPED_TRACE(com::Utf16ToUtf8(stored + u" / " + asked));
    ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, stored, std::u16string(u"V") + c.stored, u"x"),
              ERROR_SUCCESS);
    std::u16string value;
    // Key name and value name are tried separately, with the other part spelled as stored, so a
    // mismatch points to the one that was folded wrongly.
    EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, asked, std::u16string(u"V") + c.stored, &value),
              c.same ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, stored, std::u16string(u"V") + c.asked, &value),
              c.same ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(DeleteTree(HKEY_LOCAL_MACHINE, stored), ERROR_SUCCESS);
  }
}

// Within a OneReading this thread's look-ups see one version of the file; its own writes,
// other threads and every look-up after it see the file as it is.
TEST_F(RegistryTest, OneReadingSharesOneVersionOnThisThreadOnly) {
  auto version = [&](const char* server) {
    WriteRegistry(std::string("Windows Registry Editor Version 5.00\n\n"
                              "[HKEY_LOCAL_MACHINE\\Software\\S]\n\"Server\"=\"") +
                  server + "\"\n");
  };
  // A failed look-up is turned into text such as "<1009>", so one comparison covers both the value
  // and the error code.
  auto server = [] {
    std::u16string value;
    const LSTATUS rc = GetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"Server", &value);
    return rc == ERROR_SUCCESS ? value : u"<" + com::Utf8ToUtf16(std::to_string(rc)) + u">";
  };
  auto onAnotherThread = [&] {
    std::u16string seen;
    // The thread is joined before seen is read, so the lambda can hand the result back without a
    // lock.
    std::thread([&] { seen = server(); }).join();
    return seen;
  };
  version("one");
  {
    const OneReading outer;
    EXPECT_EQ(server(), u"one");
    // The file now says "two", but this thread goes on seeing "one" until the outer object ends or
    // the thread writes itself. The other thread, which holds no OneReading, gets the new text at
    // once.
    version("two");
    EXPECT_EQ(server(), u"one");
    EXPECT_EQ(onAnotherThread(), u"two");
    {
      const OneReading inner;
      EXPECT_EQ(server(), u"one");
    }
    EXPECT_EQ(server(), u"one");  // the inner one ending does not end the outer
    // Its own write: seen at once, and shared from then on.
    ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"Server", u"three"), ERROR_SUCCESS);
    EXPECT_EQ(server(), u"three");
    version("four");
    EXPECT_EQ(server(), u"three");
  }
  // The outer object has just gone out of scope, so this look-up goes back to the file and sees
  // "four", which was hidden inside the block.
  EXPECT_EQ(server(), u"four");
  // A reading that failed is not shared: the mended file is read at the next look-up.
  WriteRegistry("not a registry file\n");
  {
    const OneReading reading;
    // 1009 is the number of ERROR_BADDB. The look-up after the mending happens inside the same
    // OneReading, so keeping a failed load for the whole scope would break it.
    EXPECT_EQ(server(), u"<1009>");
    version("five");
    EXPECT_EQ(server(), u"five");
  }
}

TEST_F(RegistryTest, SeveralStringsOfOneKeyAtOnce) {
  WriteRegistry(
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Orlinde\\Catalog\\Classes\\{A}]\n"
      "\"ProgID\"=\"P.Q\"\n\"Number\"=dword:00000001\n\"Expand\"=hex(2):25,00,50,00,25,00,00,00\n"
      "\"Cut\"=hex(1):61,00,00,00,62,00,00,00\n");
  const std::u16string key = u"software\\orlinde\\catalog\\classes\\{a}";
  // Each text starts as "old" to show which reads leave their target alone: the value of a wrong
  // type and the missing one must not touch it.
  std::u16string progId = u"old", number = u"old", expand = u"old", cut = u"old", missing = u"old";
  StringRead reads[] = {{u"progid", &progId}, {u"Number", &number},   {u"Expand", &expand},
                        {u"Cut", &cut},       {u"Missing", &missing}, {u"ProgID", nullptr}};
  ASSERT_EQ(GetStrings(HKEY_LOCAL_MACHINE, key, reads), ERROR_SUCCESS);
  // Listed in the order of reads. The expandable string comes back as "%P%", not expanded, and
  // "Cut" stops at its first NUL, so a, NUL, b, NUL reads as "a". The null target is refused on
  // its own and does not fail the others.
  const struct {
    LSTATUS status;
    std::u16string text;
  } expected[] = {{ERROR_SUCCESS, u"P.Q"},        {ERROR_INVALID_DATA, u"old"},
                  {ERROR_SUCCESS, u"%P%"},        {ERROR_SUCCESS, u"a"},
                  {ERROR_FILE_NOT_FOUND, u"old"}, {ERROR_INVALID_PARAMETER, u""}};
  for (std::size_t i = 0; i < std::size(reads); ++i) {
    SCOPED_TRACE(com::Utf16ToUtf8(reads[i].name));
    EXPECT_EQ(reads[i].status, expected[i].status);
    if (!reads[i].out) continue;
    EXPECT_EQ(*reads[i].out, expected[i].text);
    // The same as GetString alone.
    std::u16string alone = u"old";
    {
      EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, key, reads[i].name, &alone), expected[i].status);
      EXPECT_EQ(alone, expected[i].text);
    }
  }
  // No key: every value is missing too; a malformed file fails the whole read.
  StringRead none[] = {{u"ProgID", &progId}};
  EXPECT_EQ(GetStrings(HKEY_LOCAL_MACHINE, key + u"x", none), ERROR_FILE_NOT_FOUND);
  // The status is ERROR_FILE_NOT_FOUND for a missing key and, at the end, for a malformed file as
  // well. Only the return value tells the two apart, so callers that care must look at it and not
  // just at the single statuses.
  EXPECT_EQ(none[0].status, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetStrings(HKEY_LOCAL_MACHINE, key + u"\\\\x", none), ERROR_INVALID_PARAMETER);
  WriteRegistry("not a registry file\n");
  EXPECT_EQ(GetStrings(HKEY_LOCAL_MACHINE, key, none), ERROR_BADDB);
  EXPECT_EQ(none[0].status, ERROR_FILE_NOT_FOUND);
}

}  // namespace
