// The .reg text form: value types, imports, encodings, name folding and malformed files.
#include <gtest/gtest.h>

#include "tests/registry/registry_fixture.h"

namespace {

using namespace orlinde_registry_test;
using namespace reg;
using namespace std::literals;
namespace fs = std::filesystem;

// Every value type of the format, with the bytes it stands for.
struct TypedCase {
  // The text as it stands in the file, without its last line end; one case spans two lines by a
  // continuation.
  const char* line;
  // Empty for the key's default value, which the file writes as @.
  const char16_t* name;
  DWORD type;
  // The bytes exactly as a query returns them. Text is UTF-16, low byte first, and ends in a null
  // only where the file gives one: hex(1):41,00 stays two bytes.
  std::vector<std::uint8_t> data;
};

// Built once and shared by both passes of the test below. The sv suffix matters where a null is
// written out: Wide(u"AB\0"sv) gives six bytes, while a plain literal would stop before the null
// and give four.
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
         // 0 to 0x30 inclusive is 49 bytes: 23 on the first line of the text and 26 on the
         // continuation.
         std::vector<std::uint8_t> v;
         for (int i = 0; i <= 0x30; ++i) v.push_back(static_cast<std::uint8_t>(i));
         return v;
       }()},
  };
  return cases;
}

TEST_F(RegistryTest, EveryValueTypeIsReadAndWrittenBack) {
  // The input has CRLF line ends and a comment line, while the rewritten file is expected to end
  // its lines in LF alone.
  std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n; settings\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Types]\r\n";
  for (const TypedCase& c : TypedCases()) text.append(c.line).append("\r\n");
  WriteRegistry(text);

  // Run on the hand-written text and again on the rewritten one. A failed ASSERT leaves only this
  // lambda, so the checks after the call still run.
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
  // A search backwards from position 0 can match only there, so this asks for a prefix.
  EXPECT_EQ(written.rfind("Windows Registry Editor Version 5.00\n", 0), 0u) << written;
  // Without the C++ escapes this is the same line as in the table: backslashes and quotes inside
  // the text are escaped again on writing.
  EXPECT_NE(written.find("\"Path\"=\"C:\\\\Program Files\\\\\\\"Q\\\"\"\n"), std::string::npos)
      << written;
  EXPECT_NE(written.find("\"Count\"=dword:0000002a\n"), std::string::npos) << written;
  EXPECT_NE(written.find("\"Big\"=hex(b):01,00,00,00,00,00,00,80\n"), std::string::npos);
  EXPECT_NE(written.find("\"NoData\"=hex(1):\n"), std::string::npos) << written;
  std::istringstream lines(written);
  // The long value proves the wrapping: 49 bytes take 146 characters with their commas, so they
  // cannot fit on one line of 80.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;

  fs::path copy = dir_ / "copy.reg";
  // Reading it under a new path tests the written text itself.
  WriteFile(copy, written);
  ::setenv("ORLINDE_REGISTRY", copy.c_str(), 1);
  checkAll("written back");
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\Other", u"x").data,
            (std::vector<std::uint8_t>{1, 0, 0, 0}));
}

TEST_F(RegistryTest, ImportAppliesDeletionsAndClassesRootView) {
  // The sections take effect in file order: Gone is filled and then deleted, and Kept is opened a
  // second time to drop one of its two values.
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
  // A null name asks for the default value, as the empty name does in the next check. The key was
  // written under HKEY_CLASSES_ROOT and is found here below Software\Classes of the local machine,
  // so both paths lead to one key.
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Orlinde.QC_ArtQc\\CLSID", nullptr).rc,
            ERROR_SUCCESS);
  EXPECT_EQ(QueryW(HKEY_CLASSES_ROOT, u"orlinde.qc_artqc\\clsid", u"").data, Wide(u"{1}\0"sv));
  // Only the parent was named in the deletion; its subkey must go with it.
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\Gone\\Deep", u"a").rc, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\Gone", u"a").rc, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\Kept", u"drop").rc, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\Kept", u"keep").rc, ERROR_SUCCESS);
  // The two roots are separate trees: a value of the current user does not show up under the same
  // path of the local machine.
  EXPECT_EQ(QueryW(HKEY_CURRENT_USER, u"Software\\Mine", u"u").type, REG_DWORD);
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\Mine", u"u").rc, ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, Utf16LittleEndianWithBomAndRegedit4) {
  // The password holds a semicolon and an escaped quote: neither may end the text or start a
  // comment, so p;w\"d is read as p;w"d.
  std::u16string text =
      u"Windows Registry Editor Version 5.00\r\n\r\n"
      u"[HKEY_LOCAL_MACHINE\\SoftWare\\Tobrenvik\\Vantrel\\库存]\r\n"
      u"\"Server\"=\"服务器\"\r\n"
      u"\"PWD\"=\"p;w\\\"d\"\r\n";
  // The byte order mark FF FE comes first, then the low byte of each character before its high
  // byte, as Wide lays them out.
  std::string bytes = "\xFF\xFE";
  for (std::uint8_t b : Wide(text)) bytes.push_back(static_cast<char>(b));
  WriteRegistry(bytes);
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"SoftWare\\Tobrenvik\\Vantrel\\库存", u"Server").data,
            Wide(u"服务器\0"sv));
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"SoftWare\\Tobrenvik\\Vantrel\\库存", u"PWD").data,
            Wide(u"p;w\"d\0"sv));

  // REGEDIT4 keeps hex strings in the ANSI code page, UTF-8 here.
  WriteRegistry(
      "\xEF\xBB\xBFREGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Old]\n"
      "\"Text\"=\"ä\"\n\"Expand\"=hex(2):25,50,c3,a4,25,00\n");
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\Old", u"Text").data, Wide(u"ä\0"sv));
  // Six single bytes become five characters: 25 is %, 50 is P, c3 a4 together are ä, then 25 and
  // the null. In a version 5.00 file the same type holds two bytes per character.
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\Old", u"Expand").data, Wide(u"%Pä%\0"sv));
}

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepFirstSpelling) {
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"SoftWare\\Tobrenvik\\Ärger", u"Server", u"a"),
            ERROR_SUCCESS);
  // Differs from the first write only in case, so it must change the value in place and not add a
  // second key or value.
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TOBRENVIK\\äRGER", u"SERVER", u"b"),
            ERROR_SUCCESS);
  std::u16string value;
  ASSERT_EQ(GetString(HKEY_LOCAL_MACHINE, u"software\\tobrenvik\\ärger", u"server", &value),
            ERROR_SUCCESS);
  EXPECT_EQ(value, u"b");

  std::string written = ReadFile(file_);
  // The new data stands under the spelling of the first write, for the key and for the value name.
  EXPECT_NE(written.find("[HKEY_LOCAL_MACHINE\\SoftWare\\Tobrenvik\\Ärger]\n\"Server\"=\"b\"\n"),
            std::string::npos)
      << written;
  EXPECT_EQ(written.find("SERVER"), std::string::npos) << written;

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\tobrenvik", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  char16_t name[16];
  // Goes in as the room in the buffer and comes back as the length without the null, here 5, which
  // is why the string below is built from it.
  DWORD cch = 16;
  ASSERT_EQ(RegEnumKeyExW(key, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name, cch), u"Ärger");
  RegCloseKey(key);
}

// Letters fold in key and value names; the characters beside them in the code table do not.
TEST_F(RegistryTest, OnlyLettersFoldInNames) {
  // In each pair the two characters lie 0x20 apart, as A (0x41) and a (0x61) do. So do @ (0x40)
  // and ` (0x60), or the division and multiplication signs (0xF7 and 0xD7), which a fold that
  // merely shifts a range by 0x20 would wrongly join.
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
    // Here only the key name is asked in the other form, and in the next check only the value
    // name, so each fold is tested by itself.
    EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, asked, std::u16string(u"V") + c.stored, &value),
              c.same ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, stored, std::u16string(u"V") + c.asked, &value),
              c.same ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    // Takes the key away so that no case can find what an earlier one stored.
    ASSERT_EQ(DeleteTree(HKEY_LOCAL_MACHINE, stored), ERROR_SUCCESS);
  }
}

TEST_F(RegistryTest, MalformedFileNamesTheLineAndIsNeverHalfRead) {
  const std::string header = "Windows Registry Editor Version 5.00\n";
  const std::string good = "[HKEY_LOCAL_MACHINE\\Software\\S]\n\"a\"=\"1\"\n";
  struct Case {
    std::string text;
    int line;
    // A part of the message, enough to show that the right rule refused the file.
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
    // A good file is read first, so that the failure below also shows that values loaded earlier
    // are not served in place of the bad file.
    WriteRegistry(header + good);
    ASSERT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\S", u"a").rc, ERROR_SUCCESS);
    WriteRegistry(c.text);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\S", 0, KEY_READ, &key), ERROR_BADDB);
    // A root serves as a key without being opened, so this call meets the bad file by itself. It
    // must report the file, not a missing value.
    EXPECT_EQ(RegQueryValueExA(HKEY_LOCAL_MACHINE, "a", nullptr, nullptr, nullptr, nullptr),
              ERROR_BADDB);
    std::string error = LastLoadError();
    // The message starts with path, line number and a colon after each, the form in which
    // compilers name a place.
    EXPECT_EQ(error.rfind(file_.string() + ":" + std::to_string(c.line) + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    // A bad file is not overwritten: its text stays for the administrator to mend.
    EXPECT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"z", u"z"), ERROR_BADDB);
    EXPECT_EQ(ReadFile(file_), c.text);
  }
  // Mending the file is enough: the next query reads it again and the earlier error is cleared.
  WriteRegistry(header + good);
  EXPECT_EQ(QueryW(HKEY_LOCAL_MACHINE, u"Software\\S", u"a").rc, ERROR_SUCCESS);
  EXPECT_EQ(LastLoadError(), "");
}

}  // namespace
