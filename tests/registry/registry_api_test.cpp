// The calls: return codes, handles, enumeration, the ways of naming a key, several values in one
// look-up.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/registry/registry_fixture.h"

namespace {

using namespace orlinde_registry_test;
using namespace reg;
using namespace std::literals;
namespace fs = std::filesystem;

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

  HKEY missing = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SoftWare\\Tobrenvik\\Vantrel\\nope", 0,
                          KEY_QUERY_VALUE, &missing),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing, nullptr);
}

TEST_F(RegistryTest, HandlesRightsAndKeyLifetime) {
  HKEY key = nullptr;
  DWORD disposition = 0;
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
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{A}\\InprocServer32", 0,
                          KEY_QUERY_VALUE, &readOnly),
            ERROR_SUCCESS);
  EXPECT_EQ(QueryW(HKEY_CLASSES_ROOT, u"CLSID\\{A}\\InprocServer32", u"").data, data);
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
  for (DWORD i = 0;; ++i) {
    char16_t name[8];
    DWORD cch = 8;
    LSTATUS rc = RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    names.emplace_back(name, cch);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A", u"b", u"c"}));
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
  EXPECT_EQ(DeleteTree(HKEY_LOCAL_MACHINE, u""), ERROR_INVALID_PARAMETER);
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
      {"a tab is a name's own", HKEY_CLASSES_ROOT, u"CLSID\\a\tb", u"", ERROR_FILE_NOT_FOUND, u""},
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
  auto compare = [&](HKEY h) {
    std::vector<std::vector<std::uint8_t>> buffers, alone;
    std::vector<DWORD> lengths, aloneLengths;
    std::vector<AnsiQuery> queries;
    for (const Case& c : cases) {
      buffers.emplace_back(c.buffer, 0xEE);
      alone.emplace_back(c.buffer, 0xEE);
      lengths.push_back(c.buffer);
      aloneLengths.push_back(c.buffer);
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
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
  EXPECT_EQ(compare(key), ERROR_SUCCESS);
  WriteRegistry("not a registry file\n");
  EXPECT_EQ(compare(key), ERROR_BADDB);
  RegCloseKey(key);
  EXPECT_EQ(compare(key), ERROR_INVALID_HANDLE);
}

// Opening a key and reading values of it in one look-up answers as the open and the queries
// through its handle would.
// Strings of every kind and length come back in their ANSI form the same way, short ones and
// long ones alike, through one query or several at once.
TEST_F(RegistryTest, AnsiFormOfStringsOfAnyLength) {
  auto terminated = [](std::u16string s) {
    s.push_back(u'\0');
    return s;
  };
  struct Case {
    const char16_t* name;
    std::vector<std::uint8_t> data;
  };
  std::vector<Case> cases = {
      {u"Ascii254", Wide(terminated(std::u16string(253, u'a')))},
      {u"Ascii255", Wide(terminated(std::u16string(254, u'a')))},
      {u"Ascii256", Wide(terminated(std::u16string(255, u'a')))},
      {u"Two255", Wide(terminated(std::u16string(254, u'\u00e9')))},
      {u"Two256", Wide(terminated(std::u16string(255, u'\u00e9')))},
      {u"Three255", Wide(terminated(std::u16string(254, u'\u670d')))},
      {u"Three300", Wide(terminated(std::u16string(299, u'\u670d')))},
      {u"PairAtEnd", Wide(terminated(std::u16string(252, u'\u670d') + u"\U0001F600"))},
      {u"PairAcrossEnd", Wide(std::u16string(254, u'b') + u"\U0001F600")},
      {u"Unpaired", Wide(std::u16string(u"x\xD800"))},
      {u"UnpairedLow", Wide(std::u16string(u"\xDC00y"))},
      {u"Odd", {0x41, 0x00, 0x42}},
      {u"Nothing", {}},
      {u"AsciiThenTwo", Wide(terminated(std::u16string(100, u'a') + u"\u00e9"))},
      {u"AsciiUnterminated", Wide(u"abc")},
      {u"LowByteAscii", Wide(terminated(u"A\u0141B"))},
      {u"NulInside", Wide(terminated(std::u16string(u"a\0b", 3)))},
      {u"TerminatorOnly", Wide(std::u16string(1, u'\0'))},
  };
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SoftWare\\Tobrenvik\\Vantrel\\Long", 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  for (const Case& c : cases) {
    ASSERT_EQ(
        RegSetValueExW(key, c.name, 0, REG_SZ, c.data.data(), static_cast<DWORD>(c.data.size())),
        ERROR_SUCCESS);
  }
  for (const Case& c : cases) {
    const std::string name = com::Utf16ToUtf8(c.name);
    SCOPED_TRACE(name);
    std::u16string units;
    for (std::size_t i = 0; i + 1 < c.data.size(); i += 2) {
      units.push_back(static_cast<char16_t>(c.data[i] | (c.data[i + 1] << 8)));
    }
    std::string expected = com::Utf16ToUtf8(units);
    if (!c.data.empty() && (units.empty() || units.back() != u'\0')) expected.push_back('\0');

    std::vector<std::uint8_t> buffer(2048, 0xEE);
    DWORD length = static_cast<DWORD>(buffer.size());
    ASSERT_EQ(RegQueryValueExA(key, name.c_str(), nullptr, nullptr, buffer.data(), &length),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), length), expected);
    EXPECT_EQ(buffer[length], 0xEE);

    std::vector<std::uint8_t> together(2048, 0xEE);
    DWORD togetherLength = static_cast<DWORD>(together.size());
    AnsiQuery query[] = {{name.c_str(), together.data(), &togetherLength}};
    ASSERT_EQ(ReadValuesA(HKEY_LOCAL_MACHINE, "SoftWare\\Tobrenvik\\Vantrel\\Long", query),
              ERROR_SUCCESS);
    EXPECT_EQ(query[0].status, ERROR_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(together.data()), togetherLength), expected);

    if (!expected.empty()) {
      DWORD tooSmall = static_cast<DWORD>(expected.size() - 1);
      EXPECT_EQ(RegQueryValueExA(key, name.c_str(), nullptr, nullptr, buffer.data(), &tooSmall),
                ERROR_MORE_DATA);
      EXPECT_EQ(tooSmall, expected.size());
    }
  }
  RegCloseKey(key);
}

// A key path of `length` characters below the databases' key, in levels of 60.
std::string LongPath(std::size_t length) {
  std::string path = "SoftWare\\Tobrenvik\\Vantrel";
  while (path.size() + 61 < length) path += "\\" + std::string(60, 'L');
  return path + "\\" + std::string(length - path.size() - 1, 'M');
}

TEST_F(RegistryTest, OpenAndReadInOneLookUpAnswersAsOpenThenQuery) {
  WriteRegistry(
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\SoftWare\\Tobrenvik\\Vantrel\\ERP]\n"
      "\"Server\"=\"db1\"\n\"UserID\"=\"服务器\"\n\"PWD\"=hex(1):\n"
      "[HKEY_LOCAL_MACHINE\\SoftWare\\Tobrenvik\\Vantrel\\Short]\n"
      "\"Server\"=\"a-server-name-longer-than-the-buffer\"\n"
      "[HKEY_LOCAL_MACHINE\\SoftWare\\Tobrenvik\\Vantrel\\数据库]\n"
      "\"Server\"=\"db2\"\n"
      "[HKEY_LOCAL_MACHINE\\" +
      LongPath(256) + "]\n\"Server\"=\"db3\"\n" + "[HKEY_LOCAL_MACHINE\\" + LongPath(257) +
      "]\n\"Server\"=\"db4\"\n");
  const std::string longPath = LongPath(256), longerPath = LongPath(257);
  const struct {
    HKEY root;
    const char* path;
  } keys[] = {
      {HKEY_LOCAL_MACHINE, "SoftWare\\Tobrenvik\\Vantrel\\ERP"},
      {HKEY_LOCAL_MACHINE, "software\\tobrenvik\\vantrel\\erp\\"},
      {HKEY_LOCAL_MACHINE, "SoftWare\\Tobrenvik\\Vantrel\\Short"},
      {HKEY_LOCAL_MACHINE, "SoftWare\\Tobrenvik\\Vantrel\\数据库"},
      {HKEY_LOCAL_MACHINE, "SoftWare\\Tobrenvik\\Vantrel\\数据"},
      {HKEY_LOCAL_MACHINE, longPath.c_str()},
      {HKEY_LOCAL_MACHINE, longerPath.c_str()},
      {HKEY_LOCAL_MACHINE, "SoftWare\\Tobrenvik\\Vantrel\\Nope"},
      {HKEY_LOCAL_MACHINE, "SoftWare\\\\Vantrel"},
      {HKEY_LOCAL_MACHINE, ""},
      {HKEY_CURRENT_USER, nullptr},
      {reinterpret_cast<HKEY>(std::uintptr_t{12345}), "SoftWare"},
  };
  const char* names[] = {"Server", "UserID", "PWD", "Missing"};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.path ? k.path : "(null)");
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
    // The same key named by its characters answers alike.
    std::uint8_t byChars[std::size(names)][16] = {};
    DWORD byCharsLength[std::size(names)];
    AnsiQuery charQueries[std::size(names)];
    for (std::size_t i = 0; i < std::size(names); ++i) {
      byCharsLength[i] = 16;
      charQueries[i] = AnsiQuery{names[i], byChars[i], &byCharsLength[i]};
    }
    if (k.path) {
      EXPECT_EQ(ReadValuesA(k.root, std::u16string_view(com::Utf8ToUtf16(k.path)), charQueries),
                opened);
    }
    for (std::size_t i = 0; i < std::size(names); ++i) {
      SCOPED_TRACE(names[i]);
      if (k.path) {
        EXPECT_EQ(charQueries[i].status, queries[i].status);
        EXPECT_EQ(byCharsLength[i], togetherLength[i]);
        EXPECT_EQ(std::memcmp(byChars[i], together[i], 16), 0);
      }
      if (opened != ERROR_SUCCESS) {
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

// Within a OneReading this thread's look-ups see one version of the file; its own writes,
// other threads and every look-up after it see the file as it is.
TEST_F(RegistryTest, OneReadingSharesOneVersionOnThisThreadOnly) {
  auto version = [&](const char* server) {
    WriteRegistry(std::string("Windows Registry Editor Version 5.00\n\n"
                              "[HKEY_LOCAL_MACHINE\\Software\\S]\n\"Server\"=\"") +
                  server + "\"\n");
  };
  auto server = [] {
    std::u16string value;
    const LSTATUS rc = GetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"Server", &value);
    return rc == ERROR_SUCCESS ? value : u"<" + com::Utf8ToUtf16(std::to_string(rc)) + u">";
  };
  auto onAnotherThread = [&] {
    std::u16string seen;
    std::thread([&] { seen = server(); }).join();
    return seen;
  };
  version("one");
  {
    const OneReading outer;
    EXPECT_EQ(server(), u"one");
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
  EXPECT_EQ(server(), u"four");
  // A reading that failed is not shared: the mended file is read at the next look-up.
  WriteRegistry("not a registry file\n");
  {
    const OneReading reading;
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
  std::u16string progId = u"old", number = u"old", expand = u"old", cut = u"old", missing = u"old";
  StringRead reads[] = {{u"progid", &progId}, {u"Number", &number},   {u"Expand", &expand},
                        {u"Cut", &cut},       {u"Missing", &missing}, {u"ProgID", nullptr}};
  ASSERT_EQ(GetStrings(HKEY_LOCAL_MACHINE, key, reads), ERROR_SUCCESS);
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
  EXPECT_EQ(none[0].status, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetStrings(HKEY_LOCAL_MACHINE, key + u"\\\\x", none), ERROR_INVALID_PARAMETER);
  WriteRegistry("not a registry file\n");
  EXPECT_EQ(GetStrings(HKEY_LOCAL_MACHINE, key, none), ERROR_BADDB);
  EXPECT_EQ(none[0].status, ERROR_FILE_NOT_FOUND);
}

}  // namespace

// What a reading keeps is dropped when the file changes under it, whoever changed it; a key
// found (or missed) once is looked up again in the new version, however it is spelled.
TEST_F(RegistryTest, KeysFoundBeforeAreLookedUpAgainInANewVersion) {
  auto file = [&](std::string_view keys) {
    WriteRegistry("Windows Registry Editor Version 5.00\n\n" + std::string(keys));
  };
  auto server = [](std::u16string_view path) {
    std::u16string value;
    const LSTATUS rc = GetString(HKEY_LOCAL_MACHINE, path, u"Server", &value);
    return rc == ERROR_SUCCESS ? value : u"<" + com::Utf8ToUtf16(std::to_string(rc)) + u">";
  };
  file("[HKEY_LOCAL_MACHINE\\Software\\A]\n\"Server\"=\"a1\"\n");
  EXPECT_EQ(server(u"Software\\A"), u"a1");
  EXPECT_EQ(server(u"SOFTWARE\\a"), u"a1");
  EXPECT_EQ(server(u"Software\\B"), u"<2>");
  file("[HKEY_LOCAL_MACHINE\\Software\\B]\n\"Server\"=\"b1\"\n");
  EXPECT_EQ(server(u"Software\\A"), u"<2>");
  EXPECT_EQ(server(u"SOFTWARE\\a"), u"<2>");
  EXPECT_EQ(server(u"Software\\B"), u"b1");
  // This process's own write.
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\A", u"Server", u"a2"), ERROR_SUCCESS);
  EXPECT_EQ(server(u"software\\A"), u"a2");
  ASSERT_EQ(DeleteTree(HKEY_LOCAL_MACHINE, u"Software\\A"), ERROR_SUCCESS);
  EXPECT_EQ(server(u"software\\A"), u"<2>");
  // Through a handle, and through the classes view of the same key.
  file("[HKEY_LOCAL_MACHINE\\Software\\Classes\\C]\n\"Server\"=\"c1\"\n");
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"C", 0, KEY_READ, &h), ERROR_SUCCESS);
  std::u16string v;
  EXPECT_EQ(GetString(h, u"", u"Server", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, u"c1");
  file("[HKEY_LOCAL_MACHINE\\Software\\Classes\\C]\n\"Server\"=\"c2\"\n");
  EXPECT_EQ(GetString(h, u"", u"Server", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, u"c2");
  EXPECT_EQ(server(u"Software\\Classes\\C"), u"c2");
  RegCloseKey(h);
}

// A reading stays the same while the file does, changes with it, and there is none of a file
// that is refused; a memo answers only from the reading it kept its answers under.
TEST_F(RegistryTest, AReadingLastsAsLongAsTheFileReadsTheSame) {
  WriteRegistry("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\A]\n");
  const Reading first = CurrentReading();
  ASSERT_TRUE(first);
  EXPECT_EQ(CurrentReading(), first);
  EXPECT_EQ(CurrentReadingId(), first.get());
  ReadingMemo<int> memo;
  EXPECT_EQ(memo.Find(first, u"k"), nullptr);
  memo.Keep(first, u"k", 1);
  ASSERT_NE(memo.Find(first, u"k"), nullptr);
  EXPECT_EQ(*memo.Find(first, u"k"), 1);

  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\A", u"V", u"x"), ERROR_SUCCESS);
  const Reading second = CurrentReading();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(CurrentReadingId(), second.get());
  EXPECT_EQ(memo.Find(second, u"k"), nullptr);
  memo.Keep(first, u"k", 2);  // kept under a reading that is no longer the current one
  EXPECT_EQ(memo.Find(second, u"k"), nullptr);
  // Back to an older reading (another thread's pin, say) starts that one afresh too.
  memo.Keep(second, u"k", 3);
  EXPECT_EQ(memo.Find(first, u"k"), nullptr);

  WriteRegistry("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\B]\n");
  EXPECT_NE(CurrentReading(), second);
  ASSERT_EQ(::chmod(file_.c_str(), 0620), 0);  // writable by its group: refused
  EXPECT_FALSE(CurrentReading());
  EXPECT_EQ(CurrentReadingId(), nullptr);
  EXPECT_EQ(memo.Find(CurrentReading(), u"k"), nullptr);
}

// A key held by a shared pointer is found as the same object and by its text alike, and by the
// reading's identity only while the file reads as it did when the answer was kept.
TEST_F(RegistryTest, AMemoOfHeldKeysFindsThemByIdentityOnlyUnderTheirReading) {
  WriteRegistry("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\A]\n");
  using Key = std::shared_ptr<const std::string>;
  ReadingMemo<int, Key, 4> memo;
  const Key a = std::make_shared<const std::string>("a");
  const Key sameText = std::make_shared<const std::string>("a");
  const Key b = std::make_shared<const std::string>("b");
  const Reading first = CurrentReading();
  ASSERT_TRUE(first);
  EXPECT_EQ(memo.Find(first.get(), a), nullptr);
  memo.Keep(first, a, 1);
  memo.Keep(first, b, 2);
  for (const Key& k : {a, sameText}) {
    const int* found = memo.Find(CurrentReadingId(), k);
    ASSERT_NE(found, nullptr) << *k;
    EXPECT_EQ(*found, 1);
  }
  ASSERT_NE(memo.Find(first, b), nullptr);
  EXPECT_EQ(*memo.Find(first, b), 2);
  memo.Keep(first, sameText, 3);  // the same key: its answer replaced
  EXPECT_EQ(*memo.Find(first.get(), a), 3);
  EXPECT_EQ(memo.Find(first.get(), std::make_shared<const std::string>("c")), nullptr);
  EXPECT_EQ(memo.Find(static_cast<const void*>(nullptr), a), nullptr);

  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\A", u"V", u"x"), ERROR_SUCCESS);
  const void* second = CurrentReadingId();
  ASSERT_NE(second, nullptr);
  ASSERT_NE(second, first.get());
  EXPECT_EQ(memo.Find(second, a), nullptr);
  EXPECT_EQ(memo.Find(second, b), nullptr);
  // What is kept under the new reading is found by its identity; the old one finds nothing.
  memo.Keep(CurrentReading(), a, 4);
  ASSERT_NE(memo.Find(second, a), nullptr);
  EXPECT_EQ(*memo.Find(second, a), 4);
  EXPECT_EQ(memo.Find(first.get(), a), nullptr);
  EXPECT_EQ(memo.Find(second, b), nullptr);

  // Bounded: past its size it starts over, and still answers for the latest.
  std::vector<Key> many;
  for (int i = 0; i < 9; ++i) {
    many.push_back(std::make_shared<const std::string>("k" + std::to_string(i)));
    memo.Keep(CurrentReading(), many.back(), 10 + i);
    ASSERT_NE(memo.Find(second, many.back()), nullptr);
    EXPECT_EQ(*memo.Find(second, many.back()), 10 + i);
  }
  EXPECT_EQ(memo.Find(second, many.front()), nullptr);
}

// A shared reading is of the file the variable named at its first look-up; the next reading
// follows the variable again.
TEST_F(RegistryTest, OneReadingKeepsToTheFileItBeganWith) {
  WriteRegistry(
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\S]\n"
      "\"Server\"=\"first\"\n");
  const fs::path other = dir_ / "other.reg";
  WriteFile(other,
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\S]\n"
            "\"Server\"=\"second\"\n");
  auto server = [] {
    std::u16string value;
    return GetString(HKEY_LOCAL_MACHINE, u"Software\\S", u"Server", &value) == ERROR_SUCCESS
               ? value
               : u"<none>";
  };
  {
    const OneReading reading;
    EXPECT_EQ(server(), u"first");
    ::setenv("ORLINDE_REGISTRY", other.c_str(), 1);
    EXPECT_EQ(server(), u"first");
  }
  EXPECT_EQ(server(), u"second");
  ::setenv("ORLINDE_REGISTRY", file_.c_str(), 1);
  EXPECT_EQ(server(), u"first");
}
