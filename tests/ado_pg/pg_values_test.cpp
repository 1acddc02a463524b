// Values between variants and PostgreSQL's wire forms, date-times and Data Source forms.
// No server needed.
#include "platform/ado/postgresql/pg_values.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>

#include "platform/ado/postgresql/pg_connect.h"
#include "platform/com/utf.h"

namespace ado::postgresql {
namespace {

// ParseDataSource splits a Data Source into host and port, both kept as text. The port is an empty
// string when none is given, and a text that does not fit any accepted form yields no value at all
// instead of a partial address.
TEST(PgDataSource, AcceptsTheHostPortAndSocketForms) {
  struct Case {
    std::u16string in;
    std::optional<ServerAddress> out;
  };
  // Comma and colon both introduce a port, which must be a whole number from 1 to 65535; "db1,"
  // fails because the separator promises one. Blanks around host and port are trimmed, but one
  // inside a host name is refused, while a socket path may contain them. An IPv6 address needs
  // brackets to carry a port: bare "::1" is taken whole as the host, since its colons could not be
  // told from a port separator.
  const std::vector<Case> cases = {
      {u"db1", ServerAddress{"db1", ""}},
      {u"db1,5433", ServerAddress{"db1", "5433"}},
      {u"db1:5433", ServerAddress{"db1", "5433"}},
      {u" db1 , 5433 ", ServerAddress{"db1", "5433"}},
      {u"10.0.0.7:6432", ServerAddress{"10.0.0.7", "6432"}},
      {u"[::1]:5433", ServerAddress{"::1", "5433"}},
      {u"[fe80::1],5433", ServerAddress{"fe80::1", "5433"}},
      {u"::1", ServerAddress{"::1", ""}},
      {u"/run/postgresql", ServerAddress{"/run/postgresql", ""}},
      {u"/tmp/my sockets,5499", ServerAddress{"/tmp/my sockets", "5499"}},
      {u"", std::nullopt},
      {u"db1,", std::nullopt},
      {u"db1:0", std::nullopt},
      {u"db1:65536", std::nullopt},
      {u"db1:54x", std::nullopt},
      {u"db1,db2,5432", std::nullopt},  // one server only, not libpq's host list
      {u"db 1", std::nullopt},
      {u"[::1", std::nullopt},
      {u"[::1]x", std::nullopt},
      {u"db\n1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(com::Utf16ToUtf8(c.in));
    std::optional<ServerAddress> got = ParseDataSource(c.in);
    // Stops the test before either optional is read, so past this line both hold an address or
    // neither does.
    ASSERT_EQ(got.has_value(), c.out.has_value());
    if (!got) continue;
    EXPECT_EQ(got->host, c.out->host);
    EXPECT_EQ(got->port, c.out->port);
  }
}

// An OLE date counts days from 1899-12-30, with the time of day as the fraction. Each row is
// checked in both directions, parsed from the text and formatted back to it.
TEST(PgTimestamps, ConvertBetweenOleDatesAndIsoText) {
  struct Case {
    std::string text;
    double date;
  };
  // For 1899-12-29 06:00:00 the day is -1 and the fraction .25 is added away from zero, giving
  // -1.25, not -0.75. The last second of 2024-02-29 is day 45351 plus 86399 of 86400 seconds. The
  // last two rows are the first and last days a DATE can hold.
  const std::vector<Case> cases = {
      {"1899-12-30 00:00:00", 0.0},
      {"1900-01-01 00:00:00", 2.0},
      {"1899-12-29 06:00:00", -1.25},  // before the epoch the fraction still runs forward
      {"1899-12-30 12:00:00", 0.5},
      {"2000-01-01 00:00:00", 36526.0},
      {"2024-02-29 23:59:59", 45351.0 + 86399.0 / 86400.0},
      {"2024-03-01 00:00:00.250000", 45352.0 + 0.25 / 86400.0},
      {"0100-01-01 00:00:00", -657434.0},
      {"9999-12-31 00:00:00", 2958465.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<double> d = ParseTimestamp(c.text);
    ASSERT_TRUE(d);
    // 1e-9 of a day is about 86 microseconds, enough for the rounding of a double but far below
    // one second.
    EXPECT_NEAR(*d, c.date, 1e-9);
    // Compared exactly, so a whole second must come out without a fraction and a quarter second as
    // .250000, even though the double is not exact.
    EXPECT_EQ(FormatTimestamp(c.date), c.text);
  }
  // The date alone, a zone offset (dropped), and what a DATE cannot hold.
  EXPECT_EQ(ParseTimestamp("2000-01-01"), 36526.0);
  // Noon gives .5 as written. Applying the offset would move it to 06:30, about .27.
  EXPECT_EQ(ParseTimestamp("2000-01-01 12:00:00+05:30"), 36526.5);
  // Besides infinities, years before Christ and five-digit years, this covers text that is not a
  // timestamp in the expected form: month 13, a T between date and time, and hour 24. None of them
  // may turn into a nearby date.
  for (const char* bad : {"infinity", "-infinity", "0044-03-15 00:00:00 BC", "12345-01-01",
                          "2000-13-01", "2000-01-01T00:00:00", "2000-01-01 24:00:00"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseTimestamp(bad));
  }
}

// DecodeValue picks the variant type from the column's type and sometimes from the value too.
// Where a value does not fit the natural variant type it is kept as text and not lost.
TEST(PgValues, ResultTextBecomesTheVariantOfTheColumnType) {
  const com::Variant i4 = DecodeValue(pgtype::kInt4, "-2147483648");
  EXPECT_EQ(i4.vt(), com::VT_I4);
  EXPECT_EQ(i4.raw().lVal, INT32_MIN);
  const com::Variant small8 = DecodeValue(pgtype::kInt8, "2147483647");
  // An int8 column yields VT_I4 while the value fits 32 bits and VT_I8 beyond that, so the variant
  // type can change from row to row within one column.
  EXPECT_EQ(small8.vt(), com::VT_I4);
  const com::Variant big8 = DecodeValue(pgtype::kInt8, "-9223372036854775808");
  EXPECT_EQ(big8.vt(), com::VT_I8);
  EXPECT_EQ(big8.raw().llVal, INT64_MIN);
  EXPECT_EQ(DecodeValue(pgtype::kFloat8, "0.1").raw().dblVal, 0.1);
  // NaN is unequal to itself, so a plain comparison could not pass here.
  EXPECT_TRUE(std::isnan(DecodeValue(pgtype::kFloat8, "NaN").raw().dblVal));
  EXPECT_EQ(DecodeValue(pgtype::kFloat8, "-Infinity").raw().dblVal, -HUGE_VAL);
  EXPECT_EQ(DecodeValue(pgtype::kNumeric, "12.50").raw().dblVal, 12.5);
  EXPECT_EQ(DecodeValue(pgtype::kBool, "t").raw().boolVal, com::VARIANT_TRUE);
  EXPECT_EQ(DecodeValue(pgtype::kBool, "f").raw().boolVal, com::VARIANT_FALSE);
  const com::Variant ts = DecodeValue(pgtype::kTimestamp, "2000-01-01 06:00:00");
  EXPECT_EQ(ts.vt(), com::VT_DATE);
  EXPECT_EQ(ts.raw().date, 36526.25);
  // The infinity of a timestamp has no OLE date, so the server's text comes through as it is.
  EXPECT_EQ(DecodeValue(pgtype::kTimestamp, "infinity").ToText(), u"infinity");
  EXPECT_EQ(DecodeValue(pgtype::kVarchar, "O'Brien \xF0\x9F\x98\x80").ToText(),
            u"O'Brien \U0001F600");
  // 1e400 is beyond the range of a double; text keeps the value where a conversion would give
  // infinity.
  EXPECT_EQ(DecodeValue(pgtype::kNumeric, "1e400").ToText(), u"1e400");

  // A zero byte, a backslash, 0xFF and a quote: the bytes that are awkward in one text form or the
  // other.
  const std::vector<std::uint8_t> bytes{0x00, 0x5C, 0xFF, 0x27};
  EXPECT_EQ(DecodeValue(pgtype::kBytea, "\\x005cff27").ToBytes(), bytes);
  EXPECT_EQ(DecodeValue(pgtype::kBytea, "\\000\\\\\\377'").ToBytes(), bytes);
  // A bare \x is a byte array of length zero, which must stay distinct from Null.
  const com::Variant empty = DecodeValue(pgtype::kBytea, "\\x");
  EXPECT_TRUE(empty.IsByteArray());
  EXPECT_TRUE(empty.ByteView().empty());
}

// EncodeParam turns a declared ADO type and a variant into the type OID, the null flag, the format
// and the bytes that go to the server. The declared type decides, except for adVariant, where the
// value's own type does.
TEST(PgValues, ParametersAreSentByTheirDeclaredType) {
  struct Case {
    const char* name;
    DataTypeEnum type;
    com::Variant value;
    Oid oid;
    bool null;
    // True only in the rows sent as bytea; the others travel in text form.
    bool binary;
    std::string bytes;
  };
  // The zero byte in the middle shows a value being cut at a NUL, which is why the expected
  // strings are built with an explicit length.
  const std::vector<std::uint8_t> picture{0x89, 0x50, 0x00, 0x47};
  // Text declared adVarChar goes out with no type, so the server infers it and a date string can
  // meet a timestamp column, while adVarWChar is sent as text. Text declared as binary becomes its
  // UTF-16 bytes, low byte first: "Ab" is 41 00 62 00. Null and an empty variant are both sent as
  // null, still with the OID of the declared type; a null adVariant has no type to take and stays
  // unspecified.
  const std::vector<Case> cases = {
      {"unicode text", adVarWChar, com::Variant::Text(u"It's \U00020000"), pgtype::kText, false,
       false, "It's \xF0\xA0\x80\x80"},
      {"usage-log date, untyped", adVarChar, com::Variant::Text(u"2024-05-06 07:08:09"),
       pgtype::kUnspecified, false, false, "2024-05-06 07:08:09"},
      {"int4", adInteger, com::Variant::I4(INT32_MIN), pgtype::kInt4, false, false, "-2147483648"},
      {"int4 from text", adInteger, com::Variant::Text(u"42"), pgtype::kInt4, false, false, "42"},
      {"int8", adBigInt, com::Variant::I8(INT64_MAX), pgtype::kInt8, false, false,
       "9223372036854775807"},
      {"double", adDouble, com::Variant::R8(0.1), pgtype::kFloat8, false, false, "0.1"},
      {"bool", adBoolean, com::Variant::Bool(true), pgtype::kBool, false, false, "true"},
      {"picture", adLongVarBinary, com::Variant::Bytes(picture), pgtype::kBytea, false, true,
       std::string("\x89\x50\x00\x47", 4)},
      {"text as bytes", adLongVarBinary, com::Variant::Text(u"Ab"), pgtype::kBytea, false, true,
       std::string("A\0b\0", 4)},
      {"null text", adVarWChar, com::Variant::Null(), pgtype::kText, true, false, ""},
      {"empty integer", adInteger, com::Variant(), pgtype::kInt4, true, false, ""},
      {"null variant", adVariant, com::Variant::Null(), pgtype::kUnspecified, true, false, ""},
      {"variant int", adVariant, com::Variant::I4(7), pgtype::kInt4, false, false, "7"},
      {"variant text", adVariant, com::Variant::Text(u"x"), pgtype::kText, false, false, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireParam p = EncodeParam(c.type, c.value);
    EXPECT_EQ(p.type, c.oid);
    EXPECT_EQ(p.null, c.null);
    EXPECT_EQ(p.binary, c.binary);
    EXPECT_EQ(p.bytes, c.bytes);
  }
  // Lent, a byte array is sent from its own memory; anything else as in the table above.
  for (const std::vector<std::uint8_t>& bytes :
       {picture, std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0}}) {
    SCOPED_TRACE(bytes.size());
    // The lent parameters point into this variant, so it has to outlive them.
    const com::Variant v = com::Variant::Bytes(bytes);
    // The three routes to a bytea parameter: by declared type, by the variant's own type and by
    // the type of the target column.
    for (WireParam p : {EncodeParam(adLongVarBinary, v, true), EncodeParam(adVariant, v, true),
                        EncodeForColumn(pgtype::kBytea, v, true)}) {
      EXPECT_EQ(p.type, pgtype::kBytea);
      EXPECT_TRUE(p.binary);
      EXPECT_FALSE(p.null);
      EXPECT_TRUE(p.bytes.empty());
      // libpq reads a null pointer as SQL NULL, so even an empty array needs a pointer that is not
      // null.
      ASSERT_NE(p.lent.data(), nullptr);
      EXPECT_EQ(p.Data(), std::string(bytes.begin(), bytes.end()));
      if (!bytes.empty()) {
        // The same address proves that nothing was copied. The empty array is left out, having no
        // bytes of its own to point at.
        EXPECT_EQ(p.lent.data(), reinterpret_cast<const char*>(v.ByteView().data()));
      }
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lending is only permitted here, not required: Data() gives the right bytes whether they are
    // lent or held in the parameter.
    WireParam lent = EncodeParam(c.type, c.value, true);
    EXPECT_EQ(lent.Data(), c.bytes);
    EXPECT_EQ(lent.null, c.null);
  }
  // libpq sends text parameters as C strings: a NUL would cut the value short unseen.
  EXPECT_THROW(EncodeParam(adVarWChar, com::Variant::Text(std::u16string(u"a\0b", 3))), com::Error);
  // Here the NUL comes after a character outside ASCII, so checking only a leading ASCII run would
  // miss it. The explicit length keeps the NUL in the test string, which would otherwise end
  // there.
  EXPECT_THROW(EncodeParam(adVarWChar, com::Variant::Text(std::u16string(u"\u00E4\0b", 3))),
               com::Error);
  EXPECT_THROW(EncodeParam(adVarWChar, com::Variant::Text(std::u16string(u"\0", 1))), com::Error);
  // Text after the leading ASCII, and unpaired surrogates, as the platform's converter writes it.
  for (const std::u16string& t :
       {std::u16string(u"QC1301"), std::u16string(u"Qc \u4E2D\u6587 x"),
        std::u16string{u'a', char16_t{0xD800}, u'b'}, std::u16string(300, u'x')}) {
    EXPECT_EQ(EncodeParam(adVarWChar, com::Variant::Text(t)).bytes, com::Utf16ToUtf8(t));
  }
  // Text that is no number is refused before it is sent; "42" in the table above is accepted.
  EXPECT_THROW(EncodeParam(adInteger, com::Variant::Text(u"many")), com::Error);
}

// Text results become the same BSTR whichever way they are converted.
TEST(PgValues, TextResultsAreTheirUtf16) {
  // Besides valid text this holds truncated, overlong and out-of-range sequences, and a NUL at the
  // start. The runs of 511, 512 and 513 letters put the end of the text on either side of 512
  // bytes; after 511 letters the two-byte character itself straddles that point.
  const std::vector<std::string> texts = {"",
                                          "A",
                                          "QC1301",
                                          std::string(1, '\0') + "x",
                                          "\x7F",
                                          "K\xC3\xA4se",
                                          "\xF0\xA0\x80\x80",
                                          "bad \xC3 tail",
                                          "\xFF\xFE",
                                          std::string(5000, 'z'),
                                          "\xE4\xB8\xAD\xE6\x96\x87",  // CJK, three bytes each
                                          "\xC0\x80",                  // overlong NUL
                                          "\xE0\x80\xAF",              // overlong '/'
                                          "\xED\xA0\x80",              // an encoded surrogate
                                          "\xF4\x90\x80\x80",          // past U+10FFFF
                                          "\xF5\x80\x80\x80",
                                          "ends in half \xE4\xB8",
                                          "ends in half \xF0\xA0\x80",
                                          "\xE4\x41\x42",
                                          "abcdefghij\xE4\xB8\xADklmnopqrstuvwxyz01",
                                          "abcdefg\xFFhijklmnopq",
                                          "abcdefgh\xC3",
                                          std::string(511, 'a') + "\xC3\xA4",
                                          std::string(512, 'a'),
                                          std::string(513, 'a'),
                                          [] {
                                            // 400 characters of three bytes make 1200 bytes but
                                            // only 400 UTF-16 units, so a length taken from the
                                            // byte count would show.
                                            std::string s;
                                            for (int i = 0; i < 400; ++i) s += "\xE4\xB8\xAD";
                                            return s;
                                          }(),
                                          std::string(600, 'b') + "\xE4\xB8"};
  // The last OID is uuid, which has no case of its own here and must still arrive as text.
  for (Oid type : {pgtype::kText, pgtype::kVarchar, pgtype::kBpchar, Oid{2950}}) {
    for (const std::string& t : texts) {
      SCOPED_TRACE(testing::Message() << type << " " << t.substr(0, 20));
      const com::Variant v = DecodeValue(type, t);
      // The string member of the variant may only be read once the type is known to be VT_BSTR.
      ASSERT_EQ(v.vt(), com::VT_BSTR);
      // The expected side comes from the platform's converter, so malformed input must be replaced
      // in the same way, not merely be accepted.
      EXPECT_EQ(std::u16string(com::BstrView(v.raw().bstrVal)), com::Utf8ToUtf16(t));
      EXPECT_EQ(com::SysStringLen(v.raw().bstrVal), com::Utf8ToUtf16(t).size());
    }
  }
}

// Binary results give the variant the text form gives, for every type read in binary.
TEST(PgValues, BinaryResultsDecodeAsTheirTextForm) {
  struct Case {
    const char* name;
    Oid oid;
    // The bytes as the server sends them, most significant first. Explicit lengths keep the zero
    // bytes, which would end a plain literal.
    std::string binary;
    std::string text;  // what the server sends for the value in text format
  };
  // A tid is a four-byte block number and a two-byte offset: 00 01 00 02 is 65538 and 00 03 is 3,
  // hence "(65538,3)". Block, offset and xid are unsigned, so all bits set gives 4294967295 and
  // not -1. The two int8 rows fall on either side of the 32-bit limit, where the variant type
  // changes.
  const std::vector<Case> cases = {
      {"int2 -1", pgtype::kInt2, std::string("\xFF\xFF", 2), "-1"},
      {"int2 max", pgtype::kInt2, std::string("\x7F\xFF", 2), "32767"},
      {"int4 min", pgtype::kInt4, std::string("\x80\x00\x00\x00", 4), "-2147483648"},
      {"int4 1", pgtype::kInt4, std::string("\x00\x00\x00\x01", 4), "1"},
      {"int8 that fits a long", pgtype::kInt8, std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE", 8),
       "-2"},
      {"int8 beyond a long", pgtype::kInt8, std::string("\x00\x00\x00\x00\x80\x00\x00\x00", 8),
       "2147483648"},
      {"bool true", pgtype::kBool, std::string("\x01", 1), "t"},
      {"bool false", pgtype::kBool, std::string("\x00", 1), "f"},
      {"text", pgtype::kText, "K\xC3\xA4se \xF0\xA0\x80\x80", "K\xC3\xA4se \xF0\xA0\x80\x80"},
      {"varchar empty", pgtype::kVarchar, "", ""},
      {"bpchar padded", pgtype::kBpchar, "ab ", "ab "},
      {"name", pgtype::kName, "public", "public"},
      {"tid", pgtype::kTid, std::string("\x00\x01\x00\x02\x00\x03", 6), "(65538,3)"},
      {"tid of the last block", pgtype::kTid, std::string("\xFF\xFF\xFF\xFF\xFF\xFF", 6),
       "(4294967295,65535)"},
      {"xid", pgtype::kXid, std::string("\xFF\xFF\xFF\xFE", 4), "4294967294"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(BinaryDecodable(c.oid));
    EXPECT_EQ(BinaryAsText(c.oid, c.binary), c.text);
    const com::Variant fromBinary = DecodeBinaryValue(c.oid, c.binary);
    const com::Variant fromText = DecodeValue(c.oid, c.text);
    // Equal text alone would hide a VT_I4 on one side and a VT_I8 on the other.
    EXPECT_EQ(fromBinary.vt(), fromText.vt());
    EXPECT_EQ(fromBinary.ToText(), fromText.ToText());
  }
  // bytea: the bytes themselves, against the hex form, for every byte value.
  std::string all;
  std::string hex = "\\x";
  for (int b = 0; b < 256; ++b) {
    all += static_cast<char>(b);
    const char* digits = "0123456789abcdef";
    // High half first: byte 0xA7 adds "a" and then "7".
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  for (const std::string& bytes : {std::string(), std::string(1, '\0'), all}) {
    SCOPED_TRACE(bytes.size());
    const com::Variant v = DecodeBinaryValue(pgtype::kBytea, bytes);
    ASSERT_TRUE(v.IsByteArray());
    const std::vector<std::uint8_t> got = v.ToBytes();
    EXPECT_EQ(std::string(got.begin(), got.end()), bytes);
  }
  const std::vector<std::uint8_t> fromHex = DecodeValue(pgtype::kBytea, hex).ToBytes();
  EXPECT_EQ(std::string(fromHex.begin(), fromHex.end()), all);
  std::string upper = hex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The loop also turned the x of the prefix into X; only the digits are meant to be upper case.
  upper[1] = 'x';
  EXPECT_TRUE(DecodeValue(pgtype::kBytea, upper).ToBytes() == fromHex);
  EXPECT_TRUE(DecodeValue(pgtype::kBytea, "\\x").ToBytes().empty());
  EXPECT_THROW(DecodeValue(pgtype::kBytea, "\\x0g"), com::Error);
  // The bad digit is tried in the low and in the high half of a byte, as either must be refused.
  EXPECT_THROW(DecodeValue(pgtype::kBytea, "\\xg0"), com::Error);

  // A value of the wrong width, or of a type not read in binary, is refused, never guessed.
  EXPECT_THROW(DecodeBinaryValue(pgtype::kInt4, std::string("\x00\x01", 2)), com::Error);
  EXPECT_THROW(DecodeBinaryValue(pgtype::kBool, ""), com::Error);
  // Four bytes are short of the six a tid needs.
  EXPECT_THROW(DecodeBinaryValue(pgtype::kTid, std::string(4, '\0')), com::Error);
  for (Oid notRead : {pgtype::kNumeric, pgtype::kFloat8, pgtype::kDate, pgtype::kTimestamptz,
                      pgtype::kChar, Oid{2950}}) {
    SCOPED_TRACE(notRead);
    EXPECT_FALSE(BinaryDecodable(notRead));
    // Eight bytes would be the right width for a float8, so the refusal rests on the type and not
    // on the length.
    EXPECT_THROW(DecodeBinaryValue(notRead, std::string(8, '\0')), com::Error);
  }
}

// DescribeColumn derives the ADO type and the defined size from the type OID together with its
// modifier.
TEST(PgValues, ColumnTypesMapToAdoTypes) {
  struct Case {
    Oid oid;
    // For varchar and bpchar PostgreSQL stores the declared length plus 4, and -1 means that none
    // was declared.
    int typmod;
    DataTypeEnum type;
    LONG size;
  };
  // A varchar with modifier 8 is a varchar(4) and gets size 4. Without a modifier it turns into
  // the long type with 1073741823, the same as text. Fixed-width types report the bytes of the ADO
  // value, so a boolean is 2, the width of a VARIANT_BOOL, and not the single byte the server
  // uses.
  const std::vector<Case> cases = {
      {pgtype::kInt4, -1, adInteger, 4},
      {pgtype::kInt2, -1, adSmallInt, 2},
      {pgtype::kInt8, -1, adBigInt, 8},
      {pgtype::kVarchar, 4 + 4, adVarWChar, 4},
      {pgtype::kVarchar, -1, adLongVarWChar, 1073741823},
      {pgtype::kText, -1, adLongVarWChar, 1073741823},
      {pgtype::kBpchar, 1 + 4, adWChar, 1},
      {pgtype::kBytea, -1, adLongVarBinary, 2147483647},
      {pgtype::kTimestamp, 0, adDate, 8},
      {pgtype::kFloat8, -1, adDouble, 8},
      {pgtype::kBool, -1, adBoolean, 2},
      {2950 /* uuid */, -1, adVarWChar, 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oid);
    provider::Column col = DescribeColumn(c.oid, c.typmod);
    EXPECT_EQ(col.type, c.type);
    EXPECT_EQ(col.definedSize, c.size);
  }
}

}  // namespace
}  // namespace ado::postgresql
