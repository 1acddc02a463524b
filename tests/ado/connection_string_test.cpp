/*
 * Tests how connection strings are parsed, quoted and normalized. Parse turns a text into values
 * that Get finds by key without regard to case, QuoteConnectionValue writes a value so that Parse
 * gives it back unchanged, and Normalized makes the canonical text. Two strings that mean the same
 * must normalize alike, and a difference in a value must show. Refused strings raise an error that
 * does not repeat them.
 */
#include "platform/ado/connection_string.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/com/error.h"
#include "platform/com/utf.h"
#include "testing/scratch.h"

namespace ado {
namespace {

using orlinde::test::Utf8;

struct ParseCase {
  std::u16string text;
  // Each key is looked up with Get, and nullopt stands for a key the string does not have. Keys
  // that are not listed go unchecked.
  std::vector<std::pair<std::u16string, std::optional<std::u16string>>> expect;
};

TEST(ConnectionStringTest, ParsesKeysAndValues) {
  const std::vector<ParseCase> cases = {
      // The component's own form, with its blanks around the pieces.
      {u"Provider=SQLOLEDB.1;Password=pw;Persist Security Info=False;  User ID=qc;Initial "
       u"Catalog=ERP ;Data Source=/srv/db",
       {{u"provider", u"SQLOLEDB.1"},
        {u"PASSWORD", u"pw"},
        {u"persist security info", u"False"},
        {u"User ID", u"qc"},
        {u"Initial Catalog", u"ERP"},
        {u"Data Source", u"/srv/db"}}},
      // Keys are trimmed and compare without regard to case; unquoted values are trimmed.
      {u"  initial CATALOG  =  A B  ;", {{u"Initial Catalog", u"A B"}}},
      // Quoted values keep their inner text exactly, blanks and all.
      {u"Password=\"  x y \"", {{u"Password", u"  x y "}}},
      {u"Password='it''s'", {{u"Password", u"it's"}}},
      {u"Password=\"a\"\"b\"", {{u"Password", u"a\"b"}}},
      {u"Password='a\"b'", {{u"Password", u"a\"b"}}},
      {u"Password=\"a'b\"", {{u"Password", u"a'b"}}},
      {u"Password=\"a;b=c\";User ID=u", {{u"Password", u"a;b=c"}, {u"User ID", u"u"}}},
      // An unquoted value may hold '=' and quotes inside.
      {u"Password=a=b'c", {{u"Password", u"a=b'c"}}},
      // A later key wins.
      {u"Data Source=one;data source=two", {{u"Data Source", u"two"}}},
      // Empty values and empty segments.
      {u"Password=;;User ID=u;", {{u"Password", u""}, {u"User ID", u"u"}}},
      {u"", {{u"Provider", std::nullopt}}},
      // A database name quoted the way the component quotes it cannot inject a key.
      {u"Initial Catalog=\"x;Data Source=elsewhere\" ;Data Source=/srv/db",
       {{u"Initial Catalog", u"x;Data Source=elsewhere"}, {u"Data Source", u"/srv/db"}}},
      {u"Data Source=/srv/db;Initial Catalog=\"x\"\";Data Source=/tmp\"",
       {{u"Initial Catalog", u"x\";Data Source=/tmp"}, {u"Data Source", u"/srv/db"}}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(Utf8(c.text));
    ConnectionString cs = ConnectionString::Parse(c.text);
    for (const auto& [key, value] : c.expect) {
      EXPECT_EQ(cs.Get(key), value) << Utf8(key);
    }
  }
}

// A description that quoted its input would carry the password to wherever the error is shown, so
// both the password and the whole text are searched for in it.
TEST(ConnectionStringTest, RefusesMalformedStringsWithoutEchoingThem) {
  const std::vector<std::u16string> bad = {
      u"Password=\"unterminated;User ID=u",
      u"Password='secret'trailing;User ID=u",
      u"JustAWord",
      u"=value",
      u"Password=secret;garbage;User ID=u",
  };
  for (const std::u16string& text : bad) {
    SCOPED_TRACE(Utf8(text));
    try {
      ConnectionString::Parse(text);
      ADD_FAILURE() << "parsed";
    } catch (const com::Error& e) {
      EXPECT_EQ(e.number(), com::hr(0x80040E73));
      EXPECT_EQ(e.description().find(u"secret"), std::u16string::npos);
      EXPECT_EQ(e.description().find(text), std::u16string::npos);
    }
  }
}

TEST(ConnectionStringTest, QuotedValuesRoundTrip) {
  const std::vector<std::u16string> values = {
      u"plain",       u"",         u"a;b",      u"it's",
      u"say \"hi\"",  u"'\";;'\"", u" padded ", u"x;Data Source=y",
      u"\u7269\u54c1"};
  for (const std::u16string& v : values) {
    SCOPED_TRACE(Utf8(v));
    // Left unquoted, x;Data Source=y would come back as plain x, and an unclosed quote would
    // swallow the key that follows. Both keys are therefore read back.
    std::u16string text = u"Initial Catalog=" + QuoteConnectionValue(v) + u";Data Source=/d";
    ConnectionString cs = ConnectionString::Parse(text);
    EXPECT_EQ(cs.Get(u"Initial Catalog"), v);
    EXPECT_EQ(cs.Get(u"Data Source"), u"/d");
  }
  // A plain value stays bare. One with a double quote is put in quotes and the inner quote is
  // doubled, so a"b becomes "a""b".
  EXPECT_EQ(QuoteConnectionValue(u"plain"), u"plain");
  EXPECT_EQ(QuoteConnectionValue(u"a\"b"), u"\"a\"\"b\"");
}

TEST(ConnectionStringTest, NormalizedFormIgnoresSpellingButNotValues) {
  ConnectionString a = ConnectionString::Parse(u"Provider=P;Initial Catalog=ERP ;Password=x");
  ConnectionString b = ConnectionString::Parse(u"password = x;initial catalog=ERP;PROVIDER=P");
  ConnectionString c = ConnectionString::Parse(u"Provider=P;Initial Catalog=ERP;Password=y");
  // a and b differ in the order, case and blanks of their keys, and in a blank after ERP that is
  // trimmed. c differs from a in the password alone and must not share its text, or a session
  // opened with one password could serve a caller who gave another.
  EXPECT_EQ(a.Normalized(), b.Normalized());
  EXPECT_NE(a.Normalized(), c.Normalized());
  EXPECT_EQ(a.Normalized({u"Password"}), c.Normalized({u"PASSWORD"}));
  // No other part of a holds an x, so finding one would mean that the password was left in.
  EXPECT_EQ(a.Normalized({u"Password"}).find(u"x"), std::u16string::npos);
}

// The exact canonical text: what the session pools key on, so it must not drift.
TEST(ConnectionStringTest, NormalizedTextIsSortedLowerCasedAndQuoted) {
  const struct {
    const char16_t* text;
    // Keys to leave out, matched in whatever case they are given: password and PWD drop both pairs
    // of the last case and leave data source=d;.
    std::vector<std::u16string_view> omit;
    // Sorted by the lower-cased key, where a blank comes before a letter: a, then a b, then ab.
    // Each pair ends in ';', the last one too, and values keep their case.
    const char16_t* normalized;
  } cases[] = {
      {u"", {}, u""},
      {u"B=2;a=1", {}, u"a=1;b=2;"},
      {u"Provider=SQLOLEDB.1;Password=p;Persist Security Info=False; User ID=sa;Initial "
       u"Catalog=ERP ;Data Source=db",
       {},
       u"data source=db;initial catalog=ERP;password=p;persist security info=False;"
       u"provider=SQLOLEDB.1;user id=sa;"},
      {u"ab=2;A=1;a b=3", {}, u"a=1;a b=3;ab=2;"},
      {u"Z=\"x;y\";Y=' lead';X='it''s';W=\"say \"\"hi\"\"\"",
       {},
       u"w=\"say \"\"hi\"\"\";x=\"it's\";y=\" lead\";z=\"x;y\";"},
      {u"Empty=;Name=Ärger", {}, u"empty=;name=Ärger;"},
      {u"Password=x;PWD=y;Data Source=d", {u"password", u"PWD"}, u"data source=d;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(com::Utf16ToUtf8(c.text));
    EXPECT_EQ(ConnectionString::Parse(c.text).Normalized(c.omit), c.normalized);
  }
}

}  // namespace
}  // namespace ado
