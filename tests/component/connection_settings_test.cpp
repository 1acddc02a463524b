// GetCnnString against a real registry file, and its reports in the event log.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "platform/com/error.h"
#include "platform/registry/registry.h"
#include "shared/share_bus.h"
#include "tests/support/erp_fixture.h"

namespace orlinde {
namespace {

using test::Utf16;
using test::Utf8;

std::u16string KeyOf(std::u16string_view db) {
  return u"SoftWare\\Tobrenvik\\Vantrel\\" + std::u16string(db);
}

// Builds the exact text to compare with, including the two blanks before User ID and the one after
// the catalog name. Nothing is quoted here: a case that expects quotes passes the value already
// quoted.
std::u16string Expected(std::u16string_view pwd, std::u16string_view login, std::u16string_view db,
                        std::u16string_view server) {
  return u"Provider=SQLOLEDB.1;Password=" + std::u16string(pwd) +
         u";Persist Security Info=False;  User ID=" + std::u16string(login) + u";Initial Catalog=" +
         std::u16string(db) + u" ;Data Source=" + std::u16string(server);
}

class ConnectionSettingsTest : public test::ErpFixture {
 protected:
  // Writes the values that are given; nullopt leaves a value out.
  void Settings(std::u16string_view db, std::optional<std::u16string> server,
                std::optional<std::u16string> login, std::optional<std::u16string> pwd) {
    // The key is created even when all three values are left out, so a missing value can be told
    // from a missing key. The handle can be closed straight away because SetString below takes the
    // path, not the handle.
    const std::u16string key = KeyOf(db);
    reg::HKEY h = nullptr;
    ASSERT_EQ(reg::RegCreateKeyExW(reg::HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                                   reg::KEY_ALL_ACCESS, nullptr, &h, nullptr),
              reg::ERROR_SUCCESS);
    reg::RegCloseKey(h);
    const std::pair<const char16_t*, const std::optional<std::u16string>*> values[] = {
        {u"Server", &server}, {u"UserID", &login}, {u"PWD", &pwd}};
    for (const auto& [name, value] : values) {
      // The first star reaches the optional, the second its string. An empty string counts as
      // given and is written; nullopt writes nothing, but does not remove a value stored earlier
      // either.
      if (*value) {
        ASSERT_EQ(reg::SetString(reg::HKEY_LOCAL_MACHINE, key, name, **value), 0);
      }
    }
  }
  // A string value stored with no data at all (not even the terminator).
  void NoData(std::u16string_view db, const char16_t* name) {
    const std::u16string key = KeyOf(db);
    reg::HKEY h = nullptr;
    // Opens the key if it is already there, so a call after Settings replaces this one value and
    // leaves the others as they were.
    ASSERT_EQ(reg::RegCreateKeyExW(reg::HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                                   reg::KEY_ALL_ACCESS, nullptr, &h, nullptr),
              reg::ERROR_SUCCESS);
    EXPECT_EQ(reg::RegSetValueExW(h, name, 0, reg::REG_SZ, nullptr, 0), reg::ERROR_SUCCESS);
    reg::RegCloseKey(h);
  }
};

TEST_F(ConnectionSettingsTest, PlainValuesGoInUnchangedWithTheirBlanks) {
  Settings(u"Erp1", u"srv01", u"sa", u"pw");
  EXPECT_EQ(Utf8(GetCnnString(u"Erp1")),
            "Provider=SQLOLEDB.1;Password=pw;Persist Security Info=False;  User ID=sa;"
            "Initial Catalog=Erp1 ;Data Source=srv01");
  EXPECT_TRUE(EventLogEntries().empty());
}

struct QuoteCase {
  const char* name;
  std::u16string db, server, login, pwd;
  std::u16string expected;
};
// GoogleTest finds this overload by the argument's type and shows the case's name on a failure
// instead of the bytes of the struct.
void PrintTo(const QuoteCase& c, std::ostream* os) {
  *os << c.name;
}

class ConnectionQuotingTest : public ConnectionSettingsTest,
                              public ::testing::WithParamInterface<QuoteCase> {};

TEST_P(ConnectionQuotingTest, ValuesWithSeparatorsOrQuotesAreQuoted) {
  const QuoteCase& c = GetParam();
  Settings(c.db, c.server, c.login, c.pwd);
  // The key path uses the database name unchanged, or the values would not be found.
  EXPECT_EQ(Utf8(GetCnnString(c.db)), Utf8(c.expected));
  EXPECT_TRUE(EventLogEntries().empty());
}

// A value is wrapped in double quotes when it holds a semicolon or either kind of quote, and each
// double quote inside is doubled: a"b becomes "a""b". A single quote brings the wrapping but stays
// single, and blanks alone bring nothing. The long run puts its one quote after 100 plain
// characters, so a scan that stops early would miss it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionQuotingTest,
    ::testing::Values(
        QuoteCase{"semicolon_in_password", u"Erp", u"s", u"u", u"a;b",
                  Expected(u"\"a;b\"", u"u", u"Erp", u"s")},
        QuoteCase{"double_quotes_doubled", u"Erp", u"s", u"u", u"say \"hi\"",
                  Expected(u"\"say \"\"hi\"\"\"", u"u", u"Erp", u"s")},
        QuoteCase{"single_quote", u"Erp", u"s", u"o'neil", u"p",
                  Expected(u"p", u"\"o'neil\"", u"Erp", u"s")},
        QuoteCase{"semicolon_in_database", u"Erp;Extra=1", u"s", u"u", u"p",
                  Expected(u"p", u"u", u"\"Erp;Extra=1\"", u"s")},
        QuoteCase{"quote_in_server", u"Erp", u"a\"b", u"u", u"p",
                  Expected(u"p", u"u", u"Erp", u"\"a\"\"b\"")},
        QuoteCase{"blanks_alone_are_not_quoted", u"Erp", u"my server", u"u", u"p w",
                  Expected(u"p w", u"u", u"Erp", u"my server")},
        QuoteCase{"every_special_at_once", u"Erp", u"s", u"u", u"'a\";b\"",
                  Expected(u"\"'a\"\";b\"\"\"", u"u", u"Erp", u"s")},
        QuoteCase{"quote_after_a_long_run", u"Erp", std::u16string(100, u'x') + u"\"", u"u", u"p",
                  Expected(u"p", u"u", u"Erp", u"\"" + std::u16string(100, u'x') + u"\"\"\"")},
        QuoteCase{"multibyte_values_whole", u"质检库", u"服务器", u"用户", u"密码",
                  Expected(u"密码", u"用户", u"质检库", u"服务器")}),
    [](const auto& info) { return std::string(info.param.name); });

// Every connection reads its settings and its provider mapping as the registry has them then.
TEST_F(ConnectionSettingsTest, EachConnectionReadsTheSettingsAndTheProviderAnew) {
  const std::u16string settings = KeyOf(DbName());
  const std::u16string providers = u"Software\\Orlinde\\Providers";
  std::u16string server, mapping;
  // Both values are kept so that later steps can put back exactly what the fixture installed.
  ASSERT_EQ(reg::GetString(reg::HKEY_LOCAL_MACHINE, settings, u"Server", &server), 0);
  ASSERT_EQ(reg::GetString(reg::HKEY_LOCAL_MACHINE, providers, u"SQLOLEDB.1", &mapping), 0);
  // The steps alternate between breaking one value and restoring it. A break that still opened
  // would mean old settings were reused, and a repair that failed would mean the earlier failure
  // was remembered. The first step has no key and changes nothing, which shows that the
  // installation works to begin with.
  const struct {
    const char* name;
    const char16_t* key;
    const char16_t* value;
    std::u16string text;
    bool opens;
  } steps[] = {
      {"as installed", nullptr, nullptr, {}, true},
      {"a provider nobody serves", providers.c_str(), u"SQLOLEDB.1", u"nobody", false},
      {"mapped again", providers.c_str(), u"SQLOLEDB.1", mapping, true},
      {"a server directory that is not there", settings.c_str(), u"Server", server + u"/not-there",
       false},
      {"the server again", settings.c_str(), u"Server", server, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.key) {
      ASSERT_EQ(reg::SetString(reg::HKEY_LOCAL_MACHINE, step.key, step.value, step.text), 0);
    }
    // A new connection for each step, so the state checked below comes from this step's attempt
    // alone.
    ado::Connection cnn = ado::Connection::Create();
    bool opened = true;
    try {
      OpenConnection(cnn, DbName());
    } catch (const com::Error&) {
      opened = false;
    }
    EXPECT_EQ(opened, step.opens);
    // Looked at after a failure as well: an open that raised must not leave the connection marked
    // open.
    EXPECT_EQ(cnn.State() == ado::adStateOpen, step.opens);
    if (opened) cnn.Close();
  }
}

// The key path is the database name's UTF-8 form read back: a long name, an unpaired
// surrogate (which that form replaces) and a NUL (which ends it) find the key they always did.
TEST_F(ConnectionSettingsTest, TheKeyIsTheOneTheNamesUtf8FormNames) {
  // 3 + 237 gives a name of 240 units; with the 27 units of the path before it the key is 267
  // long, past 256.
  const std::u16string longName = u"Erp" + std::u16string(237, u'n');
  // The two columns differ where the UTF-8 round trip changes the name. The NUL case passes the
  // length 5 explicitly, as the string would otherwise be built without the NUL and the x behind
  // it.
  const struct {
    const char* name;
    std::u16string db;   // as the caller names it
    std::u16string key;  // the key that holds its settings
  } cases[] = {
      {"plain", u"Erp", u"Erp"},
      {"multibyte", u"质检库", u"质检库"},
      {"a path longer than 256 units", longName, longName},
      {"an unpaired high surrogate", std::u16string(u"Erp") + char16_t(0xD800), u"Erp\uFFFD"},
      {"an unpaired low surrogate", char16_t(0xDC00) + std::u16string(u"Erp"), u"\uFFFDErp"},
      {"a NUL", std::u16string(u"Erp\0x", 5), u"Erp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings(c.key, u"srv", u"sa", u"pw");
    // The result is expected to carry c.db, not c.key: the lookup uses the converted name while
    // the string keeps the caller's own units. The comparison stays in UTF-16, because converting
    // both sides would hide a replaced surrogate.
    EXPECT_EQ(GetCnnString(c.db), Expected(u"pw", u"sa", c.db, u"srv"));
    EXPECT_TRUE(EventLogEntries().empty());
    // A key left behind could satisfy a later case by accident: with "Erp" still there, dropping
    // the surrogate instead of replacing it would go unnoticed.
    ASSERT_EQ(reg::DeleteTree(reg::HKEY_LOCAL_MACHINE, KeyOf(c.key)), reg::ERROR_SUCCESS);
  }
}

TEST_F(ConnectionSettingsTest, EmptyStringsGiveEmptyValuesWithoutReports) {
  // These values exist and hold an empty string, so reading them succeeds. A value that is absent
  // gives the same empty text but also a report.
  Settings(u"Erp", u"", u"", u"");
  EXPECT_EQ(GetCnnString(u"Erp"), Expected(u"", u"", u"Erp", u""));
  EXPECT_TRUE(EventLogEntries().empty());
}

TEST_F(ConnectionSettingsTest, LongestValueThatFitsTheBufferComesOutWhole) {
  // 254 is the last length that works; with 255 units the same read fails, as
  // server_longer_than_the_buffer shows below.
  const std::u16string longest(254, u'x');
  Settings(u"Erp", longest, u"u", u"p");
  EXPECT_EQ(GetCnnString(u"Erp"), Expected(u"p", u"u", u"Erp", longest));
}

TEST_F(ConnectionSettingsTest, MissingKeyIsReportedOnceAndLeavesTheValuesEmpty) {
  // No settings are written for this name, so opening the key itself fails. One report covers
  // that, with no further reports for the three values.
  EXPECT_EQ(GetCnnString(u"Nowhere"), Expected(u"", u"", u"Nowhere", u""));
  const auto messages = EventLogMessages();
  ASSERT_EQ(messages.size(), 1u);
  // The database name twice: inside the key path and between the angle brackets.
  EXPECT_EQ(messages[0].substr(0, messages[0].find("\r\n")),
            "Method: GetCnnString.RegOpenKeyEx.SoftWare\\Tobrenvik\\Vantrel\\Nowhere:<Nowhere>2");
  // A failed registry call returns a code and raises nothing, so the error fields are present but
  // empty.
  EXPECT_NE(messages[0].find("\r\n Err.Number: 0\r\n Err.Description: \r\n Err.Source: "),
            std::string::npos);
  // Together with the check above, this shows that nothing follows the empty source field.
  EXPECT_TRUE(test::EndsWith(Utf16(messages[0]), u"\r\n Err.Source: ")) << messages[0];
  const auto entries = EventLogEntries();
  EXPECT_EQ(entries[0]["source"], "Orlinde");
}

// Each case leaves out or oversizes one value. The label names the value whose read failed and
// ends in the registry's code: 2 for a missing value, 234 for data larger than the buffer.
struct ReadFailure {
  const char* name;
  std::optional<std::u16string> server, login, pwd;
  std::string label;  // first line of the one report
  std::u16string expected;
};
void PrintTo(const ReadFailure& c, std::ostream* os) {
  *os << c.name;
}

class ConnectionReadFailureTest : public ConnectionSettingsTest,
                                  public ::testing::WithParamInterface<ReadFailure> {};

TEST_P(ConnectionReadFailureTest, AFailedReadIsReportedAndTheOtherValuesAreStillRead) {
  const ReadFailure& c = GetParam();
  Settings(u"Erp", c.server, c.login, c.pwd);
  // Every call reads again and reports again: a reading that failed is never kept.
  EXPECT_EQ(Utf8(GetCnnString(u"Erp")), Utf8(c.expected));
  EXPECT_EQ(Utf8(GetCnnString(u"Erp")), Utf8(c.expected));
  const auto messages = EventLogMessages();
  // Two calls with one bad value each make two reports, so the reads that succeeded add none.
  ASSERT_EQ(messages.size(), 2u);
  for (const std::string& m : messages) {
    EXPECT_EQ(m.substr(0, m.find("\r\n")), "Method: " + c.label);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionReadFailureTest,
    ::testing::Values(ReadFailure{"missing_server", std::nullopt, u"u", u"p",
                                  "GetCnnString.RegQueryValueEx.Server:<Erp>2",
                                  Expected(u"p", u"u", u"Erp", u"")},
                      ReadFailure{"missing_login", u"s", std::nullopt, u"p",
                                  "GetCnnString.RegQueryValueEx.UserID:<Erp>2",
                                  Expected(u"p", u"", u"Erp", u"s")},
                      ReadFailure{"missing_password", u"s", u"u", std::nullopt,
                                  "GetCnnString.RequeryValueEx.PWD:<Erp>2",
                                  Expected(u"", u"u", u"Erp", u"s")},
                      ReadFailure{"server_longer_than_the_buffer", std::u16string(255, u'x'), u"u",
                                  u"p", "GetCnnString.RegQueryValueEx.Server:<Erp>234",
                                  Expected(u"p", u"u", u"Erp", u"")}),
    [](const auto& info) { return std::string(info.param.name); });

// Of the three values, PWD is the one that may be stored without data: it reads as empty here,
// while Server and UserID raise an error in the next test.
TEST_F(ConnectionSettingsTest, PasswordWithNoDataIsAnEmptyPassword) {
  Settings(u"Erp", u"s", u"u", std::nullopt);
  NoData(u"Erp", u"PWD");
  EXPECT_EQ(GetCnnString(u"Erp"), Expected(u"", u"u", u"Erp", u"s"));
  EXPECT_TRUE(EventLogEntries().empty());
}

TEST_F(ConnectionSettingsTest, ServerOrLoginWithNoDataRaisesTheShiftedInvalidArgument) {
  for (const char16_t* name : {u"Server", u"UserID"}) {
    SCOPED_TRACE(Utf8(name));
    // Writes all three values again on each pass. Otherwise Server would still be without data
    // when UserID is tried, and the second pass could raise for the wrong value.
    Settings(u"Erp", u"s", u"u", u"p");
    NoData(u"Erp", name);
    try {
      GetCnnString(u"Erp");
      // Records a failure without throwing, so the handler below does not see it and the loop goes
      // on to the other name.
      ADD_FAILURE() << "no error raised";
    } catch (const com::Error& e) {
      EXPECT_EQ(e.number(), -2147221499);  // 5 + 0x80040000
      EXPECT_EQ(Utf8(e.source()), "GetCnnString: Orlinde");
      // Compared with the description the runtime gives for the same error, so the wording is not
      // repeated here.
      EXPECT_EQ(e.description(), com::RuntimeError(com::kErrInvalidArgument, u"").description());
    }
  }
}

TEST_F(ConnectionSettingsTest, NothingOfThePasswordReachesTheReports) {
  // Leaving out the server and the login makes the call write reports while a real password is
  // present; without reports the loop below would have nothing to search.
  Settings(u"Erp", std::nullopt, std::nullopt, u"TopSecret42");
  GetCnnString(u"Erp");
  for (const std::string& m : EventLogMessages()) {
    EXPECT_EQ(m.find("TopSecret42"), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace orlinde
