/*
 * Checks how calls and their answers travel as JSON: answers and requests encoded and decoded,
 * recordsets read straight into a client's recordset or written straight from one, arguments
 * matched to declared types, and Base64. Many tests hold two routes to the same result against
 * each other, such as values read first against cells read straight, or a whole text against one
 * in pieces, and a few literal expectations pin what both must give. GetContentShape supplies the
 * method description for decoding answers, Pieces plays the connection, and Seen and Made turn a
 * recordset into text so that two of them compare with one EXPECT_EQ. The tests share no state, so
 * each can run alone and in any order.
 */
#include "platform/wire/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "platform/com/error.h"
#include "platform/com/types.h"
#include "platform/com/utf.h"
#include "platform/wire/com_values.h"
#include "platform/wire/json_writer.h"

namespace wire {
namespace {

// The method the answer tests decode against. Three parameters carry the out flag, and their names
// are the ones the answers list under "out"; vlngArtID is input only. Changing a name here makes
// the decoder treat that member of the test answers as unknown.
MethodShape GetContentShape() {
  MethodShape m;
  m.name = u"GetContent";
  m.params = {{u"vlngArtID", com::VT_I4, com::PARAMFLAG_FIN, u""},
              {u"vstrArtCode", com::VT_BSTR, com::PARAMFLAG_FIN | com::PARAMFLAG_FOUT, u""},
              {u"vvarImage", com::VT_VARIANT, com::PARAMFLAG_FIN | com::PARAMFLAG_FOUT, u""},
              {u"vstrErr", com::VT_BSTR, com::PARAMFLAG_FIN | com::PARAMFLAG_FOUT, u""}};
  // With an object as the declared result, a JSON null under "return" decodes to NoObject; a
  // variant parameter such as vvarImage gives Null for the same text.
  m.retvalVt = com::VT_DISPATCH;
  m.retvalIface = u"_Recordset";
  return m;
}

// The document as a reader gets it from a connection: at most `piece` bytes at a time.
ReadMore Pieces(std::string_view doc, std::size_t piece) {
  // The position lives behind a shared pointer, so copies of the returned function go on from one
  // common place. It also lets the lambda move on without being mutable.
  auto at = std::make_shared<std::size_t>(0);
  // The lambda keeps only a view of the text, so the string behind it must outlive the reader.
  return [doc, piece, at](char* to, std::size_t room) {
    // The smallest of three limits: with a piece of 5, room for 3 and 4 bytes left, 3 bytes are
    // given. Once the text is used up the last term is 0, and the 0 returned is the sign of the
    // end for a reader that was told no length.
    const std::size_t n = std::min({piece, room, doc.size() - *at});
    std::memcpy(to, doc.data() + *at, n);
    *at += n;
    return n;
  };
}

// Encodes, decodes and encodes again, then compares the two documents. A value lost or changed on
// the way back shows as a different second document, so just a few members need a check of their
// own.
TEST(Answer, ReadsBackToTheSameDocumentAndTellsNothingFromNull) {
  auto t = std::make_shared<Table>();
  t->fields = {u"SortID", u"Memo"};
  // The table has no field types, and its first column mixes an integer with a real number: the
  // kind belongs to each cell, not to the column.
  t->rows = {{Value::Integer(1), Value::Null()}, {Value::Real(2.5), Value::Text(u"a\r\n外观")}};
  t->recordCount = 2;
  CallOutcome o;
  o.result = Value::Recordset(t);
  o.out = {{u"vstrArtCode", Value::Text(u"BOLT-8")},
           {u"vvarImage", Value::Bytes({0, 1, 2, 255})},
           {u"vstrErr", Value::Text(u"")}};
  const MethodShape m = GetContentShape();
  std::string doc = EncodeOutcome(o);
  CallOutcome back = DecodeOutcome(doc, m);
  EXPECT_EQ(EncodeOutcome(back), doc);
  EXPECT_TRUE(back.invoked);
  // ASSERT and not EXPECT, because the next check indexes the list and must not run when entries
  // are missing.
  ASSERT_EQ(back.out.size(), 3u);
  EXPECT_EQ(back.out[1].second.bytes, (std::vector<std::uint8_t>{0, 1, 2, 255}));

  // null: no recordset where the result is an object, Null in a variant.
  CallOutcome none;
  none.result = Value::NoObject();
  none.out = {{u"vvarImage", Value::Null()}, {u"vstrErr", Value::Text(u"x")}};
  CallOutcome read = DecodeOutcome(EncodeOutcome(none), m);
  EXPECT_EQ(read.result.kind, Value::Kind::NoObject);
  EXPECT_EQ(read.out[0].second.kind, Value::Kind::Null);

  // A failed creation lists no by-reference parameters: the method never ran.
  CallOutcome failed;
  failed.invoked = false;
  // Written in hexadecimal the code does not fit a signed 32-bit integer; the cast gives the same
  // bits as -2147221005, which is how the outcome holds an HRESULT.
  failed.hresult = static_cast<std::int32_t>(0x800401F3);
  failed.result = Value::NoObject();
  failed.error = ErrorDetail{failed.hresult, u"", u"not registered"};
  CallOutcome f = DecodeOutcome(EncodeOutcome(failed), m);
  // Whether the method ran must survive the trip too, so that a caller can tell a class that could
  // not be created from a method that failed.
  EXPECT_FALSE(f.invoked);
  EXPECT_EQ(f.error->description, u"not registered");
}

// Every form the writer writes reads back to the same document, also where a recordset sits
// in a cell of another and has no rows.
TEST(Answer, EveryFormReadsBackToTheSameDocument) {
  // A recordset for a cell of the outer one, with neither rows nor field types, so that the writer
  // and the reader meet both as absent or empty one level down.
  auto inner = std::make_shared<Table>();
  inner->fields = {u"x"};
  inner->recordCount = 0;
  auto t = std::make_shared<Table>();
  t->fields = {u"a", u"b", u"c"};
  // Pairs of ADO type and defined size: 3 is adInteger, 202 adVarWChar and 12 adVariant.
  t->types = {{3, 4}, {202, 50}, {12, 16}};
  // The cells need not agree with the field types: the third row has 2.5 under the adInteger
  // field. Encoding and decoding a table converts nothing, it carries types and cells side by
  // side; conversion comes when a recordset is built from it. The two 64-bit limits are here
  // because a reader going through a double would round them.
  t->rows = {{Value::Integer(INT64_MIN), Value::Text(u"\"\\/\b\f\n\r\t\x01\x1f"), Value::Empty()},
             {Value::Integer(INT64_MAX), Value::Text(u"外观 😀"), Value::Recordset(inner)},
             {Value::Real(2.5), Value::Text(u""), Value::Bytes({})},
             {Value::Real(-1e300), Value::Null(), Value::ErrorCode(-2147352572)},
             {Value::Bool(-1), Value::Bool(0), Value::Object()}};
  t->recordCount = 5;
  CallOutcome o;
  o.hresult = static_cast<std::int32_t>(0x80020009);
  o.result = Value::Recordset(t);
  // UTF-8 cannot hold a lone surrogate, so this text already changes in the first encoding. The
  // round trip still compares equal, because from then on both documents hold U+FFFD in its place.
  o.out = {{u"vstrArtCode", Value::Text(u"\xD800 lone")},
           {u"vvarImage", Value::Bytes({0, 1, 2, 255})},
           {u"vstrErr", Value::Text(u"")}};
  // The number is 0x80020009 from above, written as the signed value.
  o.error = ErrorDetail{-2147352567, u"Orlinde", u"第一行\r\n第二行"};
  const MethodShape m = GetContentShape();
  const std::string doc = EncodeOutcome(o);
  CallOutcome back = DecodeOutcome(doc, m);
  EXPECT_EQ(EncodeOutcome(back), doc);
  // The kind and the row count are asserted first, since the checks below go through the table
  // pointer and index its rows.
  ASSERT_EQ(back.result.kind, Value::Kind::Recordset);
  ASSERT_EQ(back.result.table->rows.size(), 5u);
  EXPECT_EQ(back.result.table->rows[1][1].text, u"外观 😀");
  EXPECT_EQ(back.result.table->rows[1][2].table->fields, inner->fields);
  EXPECT_EQ(back.result.table->types[1].size, 50);
  EXPECT_EQ(back.out[0].second.text, u"\xFFFD lone");  // what the writer makes of it
  EXPECT_EQ(back.error->description, u"第一行\r\n第二行");
}

// Answers written by other clients: spacing, escapes the writer does not use, members in
// another order or unknown, an unsigned HRESULT, an integer too long for 64 bits.
TEST(Answer, ReadsWhatOtherWritersWrite) {
  const MethodShape m = GetContentShape();
  // The order works against a reader that expects the usual one: "out" and "error" come before
  // "hresult", and "rows" comes before "fields". The members "nope" and "extra" hold nested values
  // that must be skipped whole for the reader to find its place again.
  CallOutcome o = DecodeOutcome(
      " {\n \"out\" : { \"vstrErr\" : \"\\u00e9\\ud83d\\ude00\\/\" , \"nope\" : [1, {\"x\": []}] },"
      "\t\"extra\": {\"deep\": [true, false, null]},\r\n"
      " \"error\": {\"source\": \"S\", \"description\": \"D\"},"
      " \"hresult\" : 2147942405, \"return\": {\"rows\": [[1]], \"fields\": [\"n\"],"
      " \"record_count\": 99} } ",
      m);
  // 2147942405 is 0x80070005 read as unsigned. It is folded into the signed range and becomes
  // -2147024891, so both spellings of an HRESULT give the same number.
  EXPECT_EQ(o.hresult, static_cast<std::int32_t>(0x80070005));
  // Only vstrErr remains: "nope" is not a parameter of the method, so it is dropped without an
  // error.
  ASSERT_EQ(o.out.size(), 1u);
  EXPECT_EQ(o.out[0].second.text, u"é😀/");
  EXPECT_EQ(o.error->number, o.hresult);  // no number: the HRESULT's
  // The count is taken from the answer as it stands, not from the rows: it says 99 although one
  // row follows.
  EXPECT_EQ(o.result.table->recordCount, 99);
  EXPECT_EQ(o.result.table->rows[0][0].integer, 1);

  // A result declared as a variant leaves the form open, so the kind that comes back shows how the
  // number itself was read.
  MethodShape plain;
  plain.retvalVt = com::VT_VARIANT;
  // An integer with too many digits for 64 bits falls back to a real number here. In a recordset's
  // cell the same is refused, as the -9223372036854775809 case further down shows.
  EXPECT_EQ(DecodeOutcome(R"({"hresult":0,"return":123456789012345678901234})", plain).result.kind,
            Value::Kind::Real);
  EXPECT_EQ(DecodeOutcome(R"({"hresult":0,"return":1E2})", plain).result.real, 100.0);
  // Without a fraction or an exponent, -0 is an integer, and integers have no negative zero; -0.0
  // would stay a real number.
  EXPECT_EQ(DecodeOutcome(R"({"hresult":0,"return":-0})", plain).result.integer, 0);
}

// Each text goes through the value reader, the client reader on the whole text, and the client
// reader on pieces. The value reader's message must contain the given words, and the others must
// repeat that message exactly, so a wording changed in one reader has to change in the other. The
// depth limit holds for skipped members too, as the unknown "x" with 100 nested arrays shows.
TEST(Answer, RefusesWhatIsNoAnswerWithAReason) {
  struct Case {
    std::string doc;
    // A part of the message is enough here, so positions or details around it may vary.
    const char* reason;
  } cases[] = {
      {"", "invalid JSON"},
      {"[]", "expected an object"},
      {R"({"hresult":0)", "invalid JSON"},
      {R"({"hresult":0} x)", "invalid JSON"},
      {R"({"hresult":0,})", "invalid JSON"},
      {R"({"return":1})", "no hresult"},
      {R"({"hresult":1.5})", "hresult must be an integer"},
      {R"({"hresult":"0"})", "invalid JSON"},
      {R"({"hresult":4294967296})", "hresult is out of range"},
      {R"({"hresult":01})", "invalid JSON"},
      {R"({"hresult":-})", "invalid JSON"},
      {R"({"hresult":0,"return":1.})", "invalid JSON"},
      {R"({"hresult":0,"return":tru})", "invalid JSON"},
      {R"({"hresult":0,"return":[1]})", "an array is not a value"},
      {R"({"hresult":0,"return":"a)"
       "\n"
       R"("})",
       "invalid JSON"},
      {R"({"hresult":0,"return":"\q"})", "invalid JSON"},
      {R"({"hresult":0,"return":"\ud800"})", "invalid JSON"},
      {R"({"hresult":0,"return":"\udc00\ud800"})", "invalid JSON"},
      {R"({"hresult":0,"return":"\u12"})", "invalid JSON"},
      {"{\"hresult\":0,\"return\":\"\xC3\"}", "invalid JSON"},
      {"{\"hresult\":0,\"return\":\"\xED\xA0\x80\"}", "invalid JSON"},
      {R"({"hresult":0,"return":1e999})", "out of range"},
      {R"({"hresult":0,"return":{"what":1}})", "an object value is"},
      {R"({"hresult":0,"return":{"empty":true,"x":1}})", "an object value is"},
      {R"({"hresult":0,"return":{"bytes_base64":"QQ"}})", "not Base64"},
      {R"({"hresult":0,"return":{"error_code":"x"}})", "error_code must be an integer"},
      {R"({"hresult":0,"return":{"rows":[]}})", "\"fields\" must be"},
      {R"({"hresult":0,"return":{"fields":["a"]}})", "has fields and rows"},
      {R"({"hresult":0,"return":{"fields":[1],"rows":[]}})", "field name must be a string"},
      {R"({"hresult":0,"return":{"fields":["a"],"rows":[1]}})", "has fields and rows"},
      {R"({"hresult":0,"return":{"fields":["a"],"rows":[],"field_types":[[3]]}})",
       "one [TYPE, SIZE] per field"},
      {R"({"hresult":0,"return":{"fields":["a"],"rows":[],"field_types":[]}})",
       "one [TYPE, SIZE] per field"},
      {R"({"hresult":0,"out":[]})", "\"out\" must be an object"},
      {R"({"hresult":0,"out":{"vstrErr":[]}})", "an array is not a value"},
      {R"({"hresult":0,"error":1})", "\"error\" must be an object"},
      {R"({"hresult":0,"error":{"source":"S"}})", "\"description\" must be a string"},
      {R"({"hresult":0,"error":{"number":"1","source":"S","description":"D"}})", "invalid JSON"},
      {[] {
         // Opens the answer's own object and then 100 more under "return", which is why 101 braces
         // close it. The text is well formed, so the depth is the reason for refusing it.
         std::string d = R"({"hresult":0,"return":)";
         for (int i = 0; i < 100; ++i) d += R"({"x":)";
         return d + "1" + std::string(101, '}');
       }(),
       "nested deeper"},
      {R"({"hresult":0,"x":)" + std::string(100, '[') + std::string(100, ']') + "}",
       "nested deeper"},
      // Recordset cells, which a client reads straight into its recordset's cells.
      {"{\"hresult\":0,\"return\":{\"fields\":[\"a\"],\"rows\":[[\"\xC3\"]]}}",
       "invalid UTF-8 in a string"},
      {R"({"hresult":0,"return":{"fields":["a"],"rows":[["\ud800"]]}})", "unpaired surrogate"},
      // The low half's escape cut by the string's end, whatever the buffer holds past it.
      {R"({"hresult":0,"return":{"fields":["a"],"rows":[["\ud83d\ud{"]]}})", "unpaired surrogate"},
      {R"({"hresult":0,"x":"\ud83d\ud{","return":null})", "unpaired surrogate"},
      {R"({"hresult":0,"return":{"fields":["a"],"rows":[["\x"]]}})", "bad escape"},
      {R"({"hresult":0,"return":{"fields":["a"],"rows":[["a)"
       "\t"
       R"("]]}})",
       "control character"},
      {R"({"hresult":0,"return":{"fields":["a"],"rows":[[[1]]]}})", "an array is not a value"},
      {R"({"hresult":0,"return":{"fields":["a"],"rows":[[1,]]}})", "invalid JSON"},
      {R"({"hresult":0,"return":{"fields":["a"],"rows":[["x"})", "invalid JSON"},
      {R"({"hresult":0,"return":{"fields":["a"],"rows":[[{"bytes_base64":"QQ"}]]}})", "not Base64"},
      {R"({"hresult":0,"out":{"vvarImage":{"fields":["a"],"rows":[[1e999]]}}})", "out of range"},
      {R"({"hresult":0,"return":{"fields":["a"],"rows":[[-9223372036854775809]]}})",
       "the integer is out of range"},
      {R"({"hresult":0,"return":{"fields":["a"],"rows":[[-]]}})", "expected a value"},
      {R"({"hresult":0,"return":{"fields":["a"],"rows":[[1.]]}})", "expected a digit"},
      {R"({"hresult":0,"return":{"fields":["a"],"rows":[[01]]}})", "invalid JSON"},
      {"{\"hresult\":0,\"return\":{\"fields\":[\"a\"],\"rows\":[[\"" + std::string(300, 'x') +
           "\xE5\xA4\"]]}}",
       "invalid UTF-8 in a string"},
  };
  const MethodShape m = GetContentShape();
  for (const auto& c : cases) {
    // Kept outside the try block because the client readers below are held to this message.
    std::string reason;
    try {
      DecodeOutcome(c.doc, m);
      // Reached only if nothing was thrown. The reason then stays empty, so the comparisons below
      // fail as well.
      ADD_FAILURE() << "accepted: " << c.doc;
    } catch (const DecodeError& e) {
      reason = e.what();
      EXPECT_NE(reason.find(c.reason), std::string::npos) << c.doc << " -> " << reason;
      // The message must fit on one line, even where the refused text itself contains a line
      // break.
      EXPECT_EQ(reason.find('\n'), std::string::npos);
    }
    // A client making its recordsets as it reads refuses the same, for the same reason, and
    // so it does when the answer comes in pieces, however small.
    try {
      DecodeOutcomeForClient(c.doc, m);
      ADD_FAILURE() << "accepted for a client: " << c.doc;
    } catch (const DecodeError& e) {
      // Comparing with a std::string compares the characters; two char pointers here would compare
      // addresses.
      EXPECT_EQ(e.what(), reason) << c.doc;
    }
    // Pieces of one byte cut between any two bytes of the text, and pieces of five put the cuts
    // inside and between tokens in changing places. The 0 passed along means that no length is
    // announced.
    for (std::size_t piece : {1, 5}) {
      try {
        DecodeOutcomeForClient(Pieces(c.doc, piece), 0, m);
        ADD_FAILURE() << "accepted in pieces: " << c.doc;
      } catch (const DecodeError& e) {
        EXPECT_EQ(e.what(), reason) << c.doc << " in pieces of " << piece;
      }
    }
  }
}

// What a client sees of a recordset: its fields' names, types and sizes, and each cell's
// type and value.
std::string Seen(ado::Recordset& rs) {
  // Builds one line for the fields and one for each record, such as "ID:3/4 " followed by "3=1 ".
  // It moves the recordset's cursor and leaves it past the last record, so a caller that needs a
  // certain record must move back itself.
  std::string s;
  const ado::LONG n = rs.FieldCount();
  for (ado::LONG i = 0; i < n; ++i) {
    ado::Field_ f = rs.Fields(i);
    s += com::Utf16ToUtf8(f.Name()) + ":" + std::to_string(f.Type()) + "/" +
         std::to_string(f.DefinedSize()) + " ";
  }
  // In ADO, BOF and EOF together mean that there is no record, and MoveFirst would then raise an
  // error.
  if (rs.BOF() && rs.IsEOF()) return s + "(no rows)";
  rs.MoveFirst();
  for (; !rs.IsEOF(); rs.MoveNext()) {
    s += "\n";
    for (ado::LONG i = 0; i < n; ++i) {
      const com::Variant v = rs.Fields(i).Value();
      // The variant's type number stands before the value because the JSON alone would hide a
      // difference: 1 as a 16-bit, a 32-bit or a 64-bit integer prints the same, but here gives
      // 2=1, 3=1 or 20=1.
      s += std::to_string(v.vt()) + "=" + EncodeValue(ReadValue(v.raw())) + " ";
    }
  }
  return s;
}

// The recordset the value stands for, or the error making it gives.
std::string Made(const Value& v) {
  // Another kind has no table to follow, so it is turned into text; a wrong kind then shows as a
  // failed comparison and not as a crash.
  if (v.kind != Value::Kind::Recordset) return "not a recordset: " + EncodeValue(v);
  try {
    // Works for tables from both readers. The client reader leaves the table's rows empty, yet the
    // recordset made from its table has its records.
    ado::Recordset rs = BuildRecordset(*v.table);
    return Seen(rs);
  } catch (const com::Error& e) {
    // An error becomes text as well, so two routes that both fail must fail with the same code and
    // the same description.
    return "error " + std::to_string(e.hresult()) + ": " + com::Utf16ToUtf8(e.description());
  }
}

// Cells read straight into a client's recordset are the cells the recordset of the values read
// first holds: each field type with each cell form, untyped fields' widths, rows given again,
// short and long rows, cells that do not convert or are objects, no rows.
TEST(Answer, AClientsRecordsetReadStraightFromTheAnswerHoldsTheSameCells) {
  const std::string longText(300, 'x');
  // Non-ASCII texts on both sides of 256 bytes, and one with escapes only.
  std::string wide255, wide256 = "x", wide300;
  // 外 takes three bytes in UTF-8: 85 of them make 255, the "x" before another 85 makes 256, and
  // 100 make 300.
  for (int i = 0; i < 85; ++i) wide255 += "外";
  for (int i = 0; i < 85; ++i) wide256 += "外";
  for (int i = 0; i < 100; ++i) wide300 += "外";
  // Each entry is the recordset alone; the loop below wraps it into two answers, once as the
  // result and once as a parameter. Some cannot be built, such as text in an integer field. Those
  // still decode, and the error comes when the recordset is made, where both routes must give the
  // same one.
  const std::string cases[] = {
      // adInteger, adSmallInt, adBigInt, adDouble, adDate, adBoolean, adVarWChar,
      // adLongVarWChar, adVarBinary.
      R"({"fields":["I","S","B","D","T","O","V","L","Y"],"field_types":[[3,4],[2,2],[20,8],)"
      R"([5,8],[7,8],[11,2],[202,50],[203,1048576],[204,100]],"rows":[)"
      R"([1,-2,9223372036854775807,3,45000,true,"a\"\\\n\u00e9\ud83d\ude00","",)"
      R"({"bytes_base64":"QUJD"}],)"
      R"([null,7000,-9223372036854775808,2.5,45000.75,false,null,"外观",null],)"
      R"([-2147483648,1,2147483648,-0.0,1,-1,12,2.5,{"empty":true}],)"
      R"([2147483647,null,null,1e300,-1.5,0,true,{"empty":true},null]]})",
      // Untyped: text as wide as its longest value, numbers and Booleans as text.
      R"({"fields":["A","B"],"rows":[["short",1],[")" + longText + R"(",2.5],[null,true]]})",
      R"({"rows":[[1,"x"]],"fields":["A","B"]})",
      R"({"fields":["A"],"rows":[["first"]],"rows":[["second"],["third"]]})",
      R"({"fields":["A","B"],"field_types":[[3,4],[202,10]],"rows":[[1],[2,"b","c"],[]]})",
      // As many cells in all as the fields take, and rows of one width but another.
      R"({"fields":["A","B"],"field_types":[[3,4],[202,10]],"rows":[[1],[2,"b","c"]]})",
      R"({"fields":["A","B"],"field_types":[[3,4],[202,10]],"rows":[[1,"a","x"],[2,"b","y"]]})",
      R"({"fields":["A","B"],"field_types":[[3,4],[202,10]],"rows":[[1],[2]]})",
      R"({"fields":["A","B"],"rows":[[1,"a","b","c"]],"rows":[["x","y"],[2.5,3]]})",
      R"({"fields":["A","B"],"field_types":[[203,1048576],[202,400]],"rows":[[")" + wide255 +
          R"(",")" + wide256 + R"("],[")" + wide300 + R"(","\u0041\u00e9\t"],["\u0041",null]]})",
      // An integer field's values at and past its 32 bits (each past one fails the whole
      // recordset), and integers and numbers in other fields.
      R"({"fields":["I"],"field_types":[[3,4]],"rows":[[2147483647],[-2147483648],[0],[-0]]})",
      R"({"fields":["I"],"field_types":[[3,4]],"rows":[[1],[2147483648]]})",
      R"({"fields":["I"],"field_types":[[3,4]],"rows":[[1],[-2147483649]]})",
      R"({"fields":["B","S","V"],"field_types":[[20,8],[2,2],[202,10]],"rows":[)"
      R"([2147483647,32768,-2147483649],[-1,-32769,7],[0,-32768,2.5],[-0,-0,-0.0]]})",
      R"({"fields":["A"],"field_types":[[3,4]],"rows":[["not a number"]]})",
      R"({"fields":["A"],"field_types":[[3,4]],"rows":[[{"error_code":-2147352572}]]})",
      R"({"fields":["A"],"rows":[[1],[{"object":true}]]})",
      R"({"fields":["A"],"rows":[[1,{"object":true},{"fields":["B"],"rows":[]}]]})",
      R"({"fields":["A","B"],"field_types":[[3,4],[202,10]],"rows":[],"record_count":-1})",
      // Written by another writer, with white space between the cells.
      "{\"fields\":[\"A\",\"B\"],\"rows\":[ [ 1 ,\t\"x\" ]\r\n, [-2,\n\"\"],[ 0.5 , -0 ] ]}",
  };
  const MethodShape m = GetContentShape();
  for (const auto& rs : cases) {
    for (const std::string& doc :
         {R"({"hresult":0,"return":)" + rs + "}",
          R"({"hresult":0,"return":null,"out":{"vvarImage":)" + rs + "}}"}) {
      // The reference: cells become values first and a recordset afterwards. The client reader's
      // result is measured against it.
      const CallOutcome values = DecodeOutcome(doc, m);
      const CallOutcome straight = DecodeOutcomeForClient(doc, m);
      // The first form of the answer has no "out" and the second lists just vvarImage, so an empty
      // list tells which of the two places holds the recordset.
      const bool asResult = values.out.empty();
      const Value& a = asResult ? values.result : values.out.at(0).second;
      const Value& b = asResult ? straight.result : straight.out.at(0).second;
      // Stops here on another kind, because the next line goes through the table pointer.
      ASSERT_EQ(b.kind, Value::Kind::Recordset) << doc;
      // Shows that the direct way was really taken: the cells did not pass through the table as
      // values. Without this check a client reader that merely called the other one would pass.
      EXPECT_TRUE(b.table->rows.empty());
      EXPECT_EQ(b.table->recordCount, a.table->recordCount) << doc;
      EXPECT_EQ(Made(b), Made(a)) << doc;
      // 65536 is more than these texts need, so there the reader's room sets the piece size and
      // not the connection.
      for (std::size_t piece : {1, 3, 65536}) {
        const CallOutcome arrived = DecodeOutcomeForClient(Pieces(doc, piece), 0, m);
        const Value& c = asResult ? arrived.result : arrived.out.at(0).second;
        EXPECT_EQ(Made(c), Made(a)) << doc << " in pieces of " << piece;
      }
    }
  }
  // The cells themselves, once: a field's type decides an integer's and a number's type.
  const CallOutcome o = DecodeOutcomeForClient(R"({"hresult":0,"return":)" + cases[0] + "}", m);
  // The comparisons above would also hold if both routes were wrong alike, so this spells the
  // cells out. The number before each sign is the variant type: 12 in a text field becomes 8="12",
  // true becomes "True", -1 in a Boolean field becomes true, and an empty value becomes 1=null.
  // 8209 is an array of bytes, 8192 + 17.
  EXPECT_EQ(Made(o.result),
            "I:3/4 S:2/2 B:20/8 D:5/8 T:7/8 O:11/2 V:202/50 L:203/1048576 Y:204/100 \n"
            R"(3=1 2=-2 20=9223372036854775807 5=3.0 7=45000.0 11=true 8="a\"\\\né😀" 8="" )"
            R"(8209={"bytes_base64":"QUJD"} )"
            "\n"
            R"(1=null 2=7000 20=-9223372036854775808 5=2.5 7=45000.75 11=false 1=null 8="外观" )"
            R"(1=null )"
            "\n"
            R"(3=-2147483648 2=1 20=2147483648 5=-0.0 7=1.0 11=true 8="12" 8="2.5" 1=null )"
            "\n"
            R"(3=2147483647 1=null 1=null 5=1e+300 7=-1.5 11=false 8="True" 1=null 1=null )");
}

// A recordset written straight from its rows is the document of the recordset read into
// values first: every field type, Null, Empty, a closed recordset, one without rows.
// A large answer as a connection delivers it: in pieces of any size, each cut wherever it
// falls (inside a number, a text, an escape, a multi-byte character), with or without its
// length known, and with texts longer than the reader's buffer.
TEST(Answer, AnAnswerReadAsItArrivesHoldsTheSameRecordset) {
  auto t = std::make_shared<Table>();
  t->fields = {u"ID", u"Code", u"Name", u"Memo", u"Rate", u"Flag"};
  t->types = {{3, 4}, {202, 40}, {202, 100}, {203, 1 << 30}, {5, 8}, {11, 2}};
  // The rows vary in length so that fixed piece sizes cut them at ever different places.
  for (int i = 0; i < 1500; ++i) {
    // Between 0 and 36 letters, going through the alphabet; row 0 has an empty text.
    std::u16string code(static_cast<std::size_t>(i % 37), static_cast<char16_t>(u'A' + i % 26));
    std::u16string name = u"物品 " + com::Utf8ToUtf16(std::to_string(i)) + u" 螺栓 😀";
    std::u16string memo = i % 3 ? u"q\"uote\\ \t\r\n é" : u"";
    // The numbers run from -5000000 to 6870581, so their sign and digit count change. Each fifth
    // memo is Null and each third of the others is empty, which keeps the two apart. Eighths such
    // as 0.125 are exact in binary and print without rounding.
    t->rows.push_back({Value::Integer(i * 7919 - 5000000), Value::Text(code), Value::Text(name),
                       i % 5 ? Value::Text(memo) : Value::Null(), Value::Real(i / 8.0),
                       Value::Bool(i % 2 ? -1 : 0)});
  }
  // Longer than the buffer: ASCII, and three-byte characters.
  t->rows.push_back({Value::Integer(1), Value::Text(std::u16string(200000, u'x')),
                     Value::Text(std::u16string(70000, u'外')), Value::Null(), Value::Real(0),
                     Value::Bool(0)});
  t->recordCount = static_cast<std::int64_t>(t->rows.size());
  CallOutcome answer;
  answer.result = Value::Recordset(t);
  answer.out = {{u"vstrErr", Value::Text(u"")}};
  const std::string doc = EncodeOutcome(answer);
  const MethodShape m = GetContentShape();
  // The reference is the client reader's own result on the whole text, so this test is about
  // delivery alone; that the cells are right is settled by the test before it.
  const std::string whole = Made(DecodeOutcomeForClient(doc, m).result);
  // Made gives a text even when the recordset cannot be built. Without this check the readings
  // below could agree on an error and pass.
  ASSERT_EQ(whole.rfind("ID:3/4", 0), 0u);
  struct Reading {
    std::size_t piece;
    // The length announced for the answer, 0 for unknown. Two entries announce a wrong one, a
    // third and the double of the real length, and must still read the same: the length is a hint,
    // and the end is where the connection stops giving.
    std::size_t size;
  } readings[] = {{1, 0},
                  {2, doc.size()},
                  {7, 0},
                  {8, 0},
                  {9, doc.size() / 3},
                  {4093, 0},
                  {65536, doc.size()},
                  {65537, 0},
                  {1u << 20, doc.size() * 2}};
  for (const Reading& r : readings) {
    const CallOutcome o = DecodeOutcomeForClient(Pieces(doc, r.piece), r.size, m);
    EXPECT_EQ(Made(o.result), whole) << "pieces of " << r.piece << ", size " << r.size;
    ASSERT_EQ(o.out.size(), 1u);
    EXPECT_EQ(o.out[0].second.text, u"");
  }
}

// An answer that stops short is refused where it stops, as its text alone would be; one whose
// connection fails gives that failure and no result.
TEST(Answer, AnAnswerThatStopsShortIsRefusedWithNothingKept) {
  // The field types follow the rows here, so the reader has cells in hand before it knows their
  // types. The texts include an escape, an escaped quote and multi-byte characters, which gives
  // the cuts below different things to break.
  const std::string doc =
      R"({"hresult":0,"return":{"fields":["A","B","C"],"rows":[[12345,"ab\"c\u00e9","外观"],)"
      R"([-1.5e3,true,null],[{"empty":true},{"bytes_base64":"QUJD"},"x"]],"record_count":3,)"
      R"("field_types":[[5,8],[202,10],[202,10]]},"out":{"vstrErr":"错误"}})";
  const MethodShape m = GetContentShape();
  // The whole text must be accepted first; otherwise the refusals below would not prove that the
  // cut causes them.
  ASSERT_EQ(DecodeOutcomeForClient(doc, m).hresult, 0);
  // Goes through each shorter length, from nothing at all to one byte short of the end.
  for (std::size_t cut = 0; cut < doc.size(); ++cut) {
    // A view into the full text: the missing bytes still lie in memory right behind it. A reader
    // that looked past the end would find them and accept the text or give another reason.
    const std::string_view part(doc.data(), cut);
    std::string reason;
    try {
      DecodeOutcomeForClient(part, m);
      ADD_FAILURE() << "accepted: " << part;
    } catch (const DecodeError& e) {
      reason = e.what();
    }
    try {
      // The full length is announced although fewer bytes come, as when a connection closes early.
      // The message must still be the one for the short text.
      DecodeOutcomeForClient(Pieces(part, 3), doc.size(), m);
      ADD_FAILURE() << "accepted in pieces: " << part;
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.what(), reason) << part;
    }
  }
  // The connection failing mid-way: its error, not a reason of the reader's.
  struct Broken : std::runtime_error {
    // A type of its own lets EXPECT_THROW see that this very exception came through, and not a
    // DecodeError made from it.
    Broken() : std::runtime_error("connection reset") {}
  };
  const ReadMore rest = Pieces(doc, 100);
  std::size_t given = 0;
  // Captures by reference, so the count lives in the test. With room for 100 bytes at a time, two
  // calls give 200, and the third finds 150 exceeded and throws. By then the reader is past the
  // rows and holds cells that must be let go.
  const ReadMore failing = [&](char* to, std::size_t room) -> std::size_t {
    if (given >= 150) throw Broken();
    const std::size_t n = rest(to, room);
    given += n;
    return n;
  };
  CallOutcome o;
  // A mark that a decoder writing into the outcome early, or returning a half-read one, would
  // overwrite. The exception leaves before the assignment, so the 7 and the Empty result stay.
  o.hresult = 7;
  EXPECT_THROW(o = DecodeOutcomeForClient(failing, 0, m), Broken);
  EXPECT_EQ(o.hresult, 7);
  EXPECT_EQ(o.result.kind, Value::Kind::Empty);
}

// WriteRecordset goes from the recordset to text directly, while ReadValue and EncodeValue take
// the way through values. Both must give the same bytes, so callers may use either.
TEST(Answer, ARecordsetWrittenFromItsRowsIsTheSameDocument) {
  auto t = std::make_shared<Table>();
  t->fields = {u"ID", u"Code", u"Price", u"Day", u"Ok", u"Big", u"Memo"};
  t->types = {{3, 4}, {202, 50}, {5, 8}, {7, 8}, {11, 2}, {20, 8}, {203, 1 << 20}};
  t->rows = {{Value::Integer(1), Value::Text(u"A\"1\n"), Value::Real(2.5), Value::Real(45000.25),
              Value::Bool(-1), Value::Integer(INT64_MIN), Value::Text(u"外观😀")},
             {Value::Integer(-7), Value::Null(), Value::Real(-0.1), Value::Null(), Value::Bool(0),
              Value::Integer(3), Value::Text(u"")}};
  t->recordCount = 2;
  // A new writer for each recordset, since Take hands over the finished text. The recordset is
  // lent as a raw pointer and stays owned by the caller.
  auto written = [](ado::Recordset& rs) {
    JsonWriter w;
    WriteRecordset(w, rs.get());
    return w.Take();
  };
  ado::Recordset rs = BuildRecordset(*t);
  rs.MoveNext();  // written from the first record wherever it stands
  const std::string direct = written(rs);
  EXPECT_EQ(direct, EncodeValue(ReadValue(com::Variant::Dispatch(rs.get()).raw())));
  // Pins the start of the rows literally, because equal texts alone could be wrong alike: the date
  // comes out as the plain number 45000.25, the Boolean as true, and the smallest 64-bit integer
  // in full.
  EXPECT_NE(direct.find(R"("rows":[[1,"A\"1\n",2.5,45000.25,true,-9223372036854775808,)"),
            std::string::npos)
      << direct;

  // A copy of the table, so the fields and types stay and clearing the rows leaves the first table
  // as it was.
  auto none = std::make_shared<Table>(*t);
  none->rows.clear();
  ado::Recordset empty = BuildRecordset(*none);
  EXPECT_EQ(written(empty), EncodeValue(ReadValue(com::Variant::Dispatch(empty.get()).raw())));
  // Created but not opened, so it is closed and has no fields to read.
  ado::Recordset closed = ado::Recordset::Create();
  EXPECT_EQ(written(closed), EncodeValue(ReadValue(com::Variant::Dispatch(closed.get()).raw())));

  // A field that holds any value: the other forms, and rows with objects among rows without.
  ado::Recordset any = ado::Recordset::Create();
  // The cursor location and the fields are set before opening: ADO takes no further fields once a
  // recordset is open.
  any.SetCursorLocation(ado::adUseClient);
  any.AppendField(u"N", ado::adInteger, 4);
  any.AppendField(u"V", ado::adVariant, 0);
  any.OpenFabricated();
  // Makes a variant of a type for which the test uses no ready maker. The function passed in must
  // fill the union member that belongs to the type, as iVal belongs to VT_I2. The types used here
  // keep their value inside the variant and point to nothing.
  auto typed = [](com::VARTYPE vt, auto set) {
    com::VARIANT v;
    com::VariantInit(&v);
    v.vt = vt;
    set(v);
    return com::Variant::Attach(v);
  };
  const std::vector<std::uint8_t> bytes = {0, 1, 0xFF};
  ado::Connection cn = ado::Connection::Create();
  // The first column numbers the rows, so a failed comparison shows which form went wrong.
  // Recordsets stand in rows 5 and 9 and another object in row 7, each between rows of plain
  // values, so that writing has to come back from a nested form and go on with the next row.
  std::vector<std::vector<com::Variant>> cells = {
      {com::Variant::I4(1), typed(com::VT_I2, [](com::VARIANT& v) { v.iVal = -3; })},
      {com::Variant::I4(2), typed(com::VT_UI1, [](com::VARIANT& v) { v.bVal = 200; })},
      {com::Variant::I4(3), typed(com::VT_ERROR, [](com::VARIANT& v) { v.scode = -5; })},
      {com::Variant::I4(4), com::Variant::Bytes(bytes)},
      {com::Variant::I4(5), com::Variant::Dispatch(rs.get())},
      {com::Variant::I4(6), com::Variant::I8(INT64_MAX)},
      {com::Variant::I4(7), com::Variant::Object(cn.get())},
      {com::Variant::I4(8), typed(com::VT_DATE, [](com::VARIANT& v) { v.date = 1.5; })},
      {com::Variant::I4(9), com::Variant::Dispatch(empty.get())},
      {com::Variant::I4(10), com::Variant::Text(u"last\t")},
  };
  any.AppendRows(std::move(cells));
  const std::string mixed = written(any);
  EXPECT_EQ(mixed, EncodeValue(ReadValue(com::Variant::Dispatch(any.get()).raw())));
  // The cell of row 5 must open a recordset of its own, and row 10 below must still close the
  // outer rows after it.
  EXPECT_NE(mixed.find(R"([5,{"fields":["ID",)"), std::string::npos) << mixed;
  EXPECT_NE(mixed.find(R"([10,"last\t"]])"), std::string::npos) << mixed;
  // After being written and read the recordset stands past its last record; a caller who wants a
  // record again has to move back first.
  EXPECT_TRUE(any.IsEOF());
}

// Text is written as the JSON library writes its UTF-8 (the documents' bytes): escapes, every
// control character, UTF-8 of one to four bytes, and unpaired surrogates as U+FFFD.
TEST(Writer, WritesTextAsTheJsonLibraryDoes) {
  // Starts with U+0000. Appending unit by unit keeps it, where a literal taken as a
  // null-terminated string would end there.
  std::u16string controls;
  for (char16_t c = 0; c < 0x20; ++c) controls += c;
  // 0x80, 0x7FF, 0x800 and 0xFFFF are the limits between the UTF-8 lengths. In D800 D800 DC00 the
  // first unit is alone and the other two are a pair, so one U+FFFD and one whole character come
  // out. A literal is split after \x80 because the letters d, e and f behind it would count as
  // digits of the escape.
  const std::u16string cases[] = {
      u"",
      u"plain text",
      controls + u"\x7F",
      u"\"quoted\" \\ back/slash",
      u"\x80\x7FF\x800\xFFFF é外观😀",
      u"\xD800",
      u"\xDC00",
      u"a\xD800",
      u"\xD800\xD800\xDC00",
      u"\xDBFF\xDFFF\xDC00\xD800",
      // Runs of plain text around every kind of unit, at each place in four.
      u"abcd\"efghi\\jklmno\x1Fpqrstuvw\x7Fxyz!",
      u"abc\x80"
      u"defg\x20hij\x21\x5B\x5D\x5Cklmn\x22\x23",
      u"0123\x0100\x2200\x5C00\xFF00\x2000\xD83D\xDE00"
      u"012\xFFFF",
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.Text(c);
    // The library is told to write without indentation, to keep non-ASCII characters as UTF-8 and
    // to replace bad UTF-8. Its default is to throw on bad UTF-8.
    EXPECT_EQ(w.Take(), nlohmann::ordered_json(com::Utf16ToUtf8(c))
                            .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
        << com::Utf16ToUtf8(c);
  }
}

// Handed on in pieces as it is written, a document is the same bytes as written whole, in
// order, whatever the piece size: pieces end wherever the buffer fills (inside rows, between
// cells), and a run longer than a piece goes on by itself.
TEST(Writer, ADocumentHandedOnInPiecesIsTheSameBytes) {
  auto t = std::make_shared<Table>();
  t->fields = {u"ID", u"Name"};
  t->types = {{3, 4}, {202, 50}};
  for (int i = 0; i < 60; ++i) {
    // Each name is one letter longer than the last, so the rows end at changing distances from a
    // piece's end.
    const std::u16string name = u"外观 \"" + std::u16string(static_cast<std::size_t>(i), u'x');
    t->rows.push_back({Value::Integer(i), i % 3 ? Value::Text(name) : Value::Null()});
  }
  t->recordCount = 60;
  // The 300 bytes become 400 Base64 characters in one run, longer than the pieces of 1, 7 and 64
  // bytes.
  const Value values[] = {Value::Recordset(t), Value::Bytes(std::vector<std::uint8_t>(300, 7)),
                          Value::Text(u"short")};
  // Shows the order the writer is used in: BeginAnswer, the result, BeginOut, then a key before
  // each parameter's value, and EndAnswer last. Both kinds of writer get the same calls, so only
  // the handing on differs.
  auto write = [&](JsonWriter& w) {
    for (const Value& v : values) {
      w.BeginAnswer(0);
      w.Write(v);
      w.BeginOut();
      w.OutKey("a");
      w.Write(v);
      w.OutKey("b");
      // A default string view has a null pointer and length 0, and must come out as an empty text.
      w.Text(std::u16string_view());
      w.EndAnswer(ErrorDetail{5, u"Src", u"desc\n"});
    }
  };
  JsonWriter whole;
  write(whole);
  const std::string expected = whole.Take();
  // Makes sure that the sizes up to 1000 below really split the document.
  ASSERT_GT(expected.size(), 4000u);
  for (const std::size_t size : {1u, 7u, 64u, 1000u, 1u << 20}) {
    std::string got;
    std::size_t pieces = 0;
    JsonWriter w(
        [&](std::string_view piece) {
          // An empty piece would tell a receiver nothing, and in a protocol where it marks the end
          // it would cut the answer off.
          EXPECT_FALSE(piece.empty());
          got += piece;
          ++pieces;
        },
        size);
    write(w);
    // Take returns what is still in the buffer. Without it the end of the document would be
    // missing, and with the largest size the whole of it.
    got += w.Take();
    EXPECT_EQ(got, expected) << "pieces of " << size;
    // The two counts fix when the writer hands on: more than once if the document is longer than a
    // piece, and not at all if it is shorter, when everything waits for Take.
    EXPECT_EQ(pieces > 1, size < expected.size()) << size;
    EXPECT_EQ(pieces == 0, size > expected.size()) << size;
  }
}

TEST(Request, EncodesAndDecodesEveryValueForm) {
  CallRequest r;
  r.progId = "Orlinde.QC_ArtQc";
  r.method = "SetImage";
  // -1 is COM's true and is written as true. The 1 in the next entry is a different 16-bit value,
  // so it is written as the number 1 and comes back as an Integer; written as true it would return
  // as -1.
  r.params = {{u"vblnClear", Value::Bool(-1)},
              {u"flag", Value::Bool(1)},
              {u"vlngArtID", Value::Integer(7)},
              {u"vvarImage", Value::Bytes({9, 8})},
              {u"e", Value::Empty()},
              {u"n", Value::Null()},
              {u"d", Value::Real(0.5)},
              {u"vstrDB", Value::Text(u"ERP")}};
  std::string body = EncodeRequest(r);
  // The exact text also fixes the order: parameters are written as they were given. The bytes 9
  // and 8 become "CQg=", with one sign of padding for the missing third byte.
  EXPECT_EQ(body,
            R"({"progid":"Orlinde.QC_ArtQc","method":"SetImage","params":{"vblnClear":true,)"
            R"("flag":1,"vlngArtID":7,"vvarImage":{"bytes_base64":"CQg="},"e":{"empty":true},)"
            R"("n":null,"d":0.5,"vstrDB":"ERP"}})");
  CallRequest back = DecodeRequest(body);
  EXPECT_EQ(back.progId, r.progId);
  EXPECT_EQ(back.method, r.method);
  ASSERT_EQ(back.params.size(), r.params.size());
  EXPECT_EQ(back.params[1].second.kind, Value::Kind::Integer);  // 1 travels unchanged
  EXPECT_EQ(back.params[3].second.bytes, (std::vector<std::uint8_t>{9, 8}));
  EXPECT_EQ(back.params[4].second.kind, Value::Kind::Empty);
  EXPECT_EQ(back.params[7].second.text, u"ERP");
}

// DecodeRequest must give what DecodeRequestThroughTree gives for the same body, down to the
// wording of a refusal. The one-pass way may therefore leave a body to the tree, but never decide
// differently.
TEST(Request, ReadsAsTheTreeReadsWhetherUsualOrNot) {
  // Stops right before the value of "params", so each body adds that value and the closing brace.
  const std::string head = R"({"progid":"Orlinde.QC_ArtQc","method":"SetImage","params":)";
  const std::string bodies[] = {
      // Usual: read in one pass.
      head + R"({"vlngArtID":7,"vstrDB":"ERP","vblnClear":false,"v":null,"b":true})" + "}",
      head + R"({"vvarImage":{"bytes_base64":"CQg="},"e":{"empty":true},"o":{"object":true}})" +
          "}",
      head + R"({"x":-9223372036854775808,"y":9223372036854775807,"z":-0,"c":{"error_code":-5}})" +
          "}",
      head + R"({"t":"\u00e9\ud83d\ude00\n\"\\\/","u":"日本"})" + "}",
      " \r\n\t" + head + R"( { "a" : 1 , "b" : "x" } )" + "} \n",
      R"({"params":{},"method":"M","progid":"P"})",
      R"({"method":"M","progid":"P"})",
      // Not usual: left to the tree, accepted or refused as it says.
      head + R"({"d":0.5,"e":1e2})" + "}",
      head + R"({"x":18446744073709551615})" + "}",
      head + R"({"x":9223372036854775808})" + "}",
      head + R"({"r":{"fields":["A"],"rows":[["1"],[2],[null],[true]]}})" + "}",
      head + R"({"x":{"empty":false}})" + "}",
      head + R"({"x":{"empty":true,"object":true}})" + "}",
      head + R"({"x":{"bytes_base64":"Q\u0051=="}})" + "}",
      head + R"({"x":{"bytes_base64":"@@@@"}})" + "}",
      head + R"({"x":{"error_code":"5"}})" + "}",
      head + R"({"x":{}})" + "}",
      head + R"({"x":[1]})" + "}",
      head + R"({"x":1,"x":2})" + "}",
      head + R"({"":1})" + "}",
      R"({"progid":"P","progid":"Q","method":"M"})",
      R"({"progid":"P","method":"M","params":{},"params":{"a":1}})",
      R"({"progid":"P","method":"M","user":"root"})",
      R"({"progid":"","method":"M"})",
      R"({"progid":7,"method":"M"})",
      R"({"progid":"P","method":"M"} x)",
      R"({"progid":"P","method":"M","params":{"t":"\ud800"}})",
      "\xEF\xBB\xBF" + std::string(R"({"progid":"P","method":"M"})"),
  };
  for (const std::string& body : bodies) {
    std::string tree, oneWay;
    try {
      // Encoding the request again makes the two comparable and evens out spacing and the order of
      // the outer members.
      tree = EncodeRequest(DecodeRequestThroughTree(body));
    } catch (const DecodeError& e) {
      // The prefix keeps a refusal from being taken for an encoded request, so one way accepting
      // what the other refuses cannot pass.
      tree = std::string("refused: ") + e.what();
    }
    try {
      oneWay = EncodeRequest(DecodeRequest(body));
    } catch (const DecodeError& e) {
      oneWay = std::string("refused: ") + e.what();
    }
    EXPECT_EQ(oneWay, tree) << body;
  }
}

// Requests are read more strictly than answers: an unknown member such as "user" is refused, where
// an answer's unknown members are skipped. Field names are compared without regard to case, so "a"
// and "A" count as the same name given twice.
TEST(Request, RefusesWhatIsNoRequestWithAReason) {
  struct Case {
    std::string body;
    const char* reason;
  } cases[] = {
      {"", "invalid JSON"},
      {"{\"progid\":\"A\",\"method\":\"B\"", "invalid JSON"},
      {"[]", "must be a JSON object"},
      {R"({"method":"B"})", "\"progid\" must be a string"},
      {R"({"progid":"A"})", "\"method\" must be a string"},
      {R"({"progid":"","method":"B"})", "names no class"},
      {R"({"progid":"A","method":"B","user":"root"})", "unknown member \"user\""},
      {R"({"progid":"A","method":"B","params":[]})", "\"params\" must be an object"},
      {R"({"progid":"A","method":"B","params":{"x":[1]}})", "an array is not a value"},
      {R"({"progid":"A","method":"B","params":{"x":{"bytes_base64":"@@@@"}}})", "not Base64"},
      {R"({"progid":"A","method":"B","params":{"x":{"bytes_base64":"QQ"}}})", "not Base64"},
      {R"({"progid":"A","method":"B","params":{"x":{"what":1}}})", "an object value is"},
      {R"({"progid":"A","method":"B","params":{"x":18446744073709551615}})", "out of range"},
      {R"({"progid":"A","method":"B","params":{"x":{"fields":["a","A"],"rows":[]}}})",
       "named twice"},
      {std::string(100, '[') + std::string(100, ']'), "nested deeper"},
      {"{\"progid\":\"\xC3\",\"method\":\"B\"}", "invalid JSON"},
  };
  for (const auto& c : cases) {
    try {
      DecodeRequest(c.body);
      ADD_FAILURE() << "accepted: " << c.body;
    } catch (const DecodeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
          << c.body << " -> " << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
  }
}

// A value is not converted to fit: the text "7" and the number 7.5 are refused for an integer, and
// 2147483648 is one past the 32-bit limit. A Boolean also takes integers, but 40000 exceeds 16
// bits. Null passes for a recordset and not for text, and a recordset is no value for a variant
// parameter.
TEST(Arguments, TakeOnlyValuesOfTheDeclaredType) {
  ParamShape id{u"vlngArtID", com::VT_I4, com::PARAMFLAG_FIN, u""};
  ParamShape db{u"vstrDB", com::VT_BSTR, com::PARAMFLAG_FIN, u""};
  ParamShape clear{u"vblnClear", com::VT_BOOL, com::PARAMFLAG_FIN, u""};
  ParamShape items{u"vrstDetail", com::VT_DISPATCH, com::PARAMFLAG_FIN, u"_Recordset"};
  ParamShape image{u"vvarImage", com::VT_VARIANT, com::PARAMFLAG_FIN, u""};
  struct Case {
    Value value;
    const ParamShape* param;
    const char* reason;  // nullptr: accepted
  } cases[] = {
      {Value::Integer(7), &id, nullptr},
      {Value::Integer(2147483648LL), &id, "out of range"},
      {Value::Text(u"7"), &id, "takes a 32-bit integer"},
      {Value::Real(7.5), &id, "takes a 32-bit integer"},
      {Value::Text(u"ERP"), &db, nullptr},
      {Value::Integer(1), &db, "takes text"},
      {Value::Null(), &db, "takes text"},
      {Value::Bool(-1), &clear, nullptr},
      {Value::Integer(1), &clear, nullptr},
      {Value::Integer(40000), &clear, "true, false or a 16-bit integer"},
      {Value::Null(), &items, nullptr},
      {Value::Text(u"x"), &items, "a recordset"},
      {Value::Bytes({1}), &image, nullptr},
      {Value::Empty(), &image, nullptr},
      {Value::Recordset(std::make_shared<Table>()), &image, "takes text, a number"},
  };
  for (const auto& c : cases) {
    if (!c.reason) {
      // Only the acceptance counts here; the argument that comes back is not looked at.
      EXPECT_NO_THROW(ToArgument(c.value, *c.param)) << EncodeValue(c.value);
      continue;
    }
    try {
      ToArgument(c.value, *c.param);
      ADD_FAILURE() << "accepted " << EncodeValue(c.value);
    } catch (const DecodeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

// Decoding must undo encoding and refuse other spellings, so the bytes and their text correspond
// one to one.
TEST(Base64, RoundTripsAndRefusesWhatIsNotCanonical) {
  // Lengths 0 to 6 meet each remainder by three, and with it endings with no, two and one sign of
  // padding. Length 0 must give an empty list of bytes, which is not the same as a refusal.
  for (std::size_t n = 0; n < 7; ++n) {
    std::vector<std::uint8_t> bytes;
    // Steps of 97 are cut to eight bits, 0, 97, 194, 35 and so on, which gives unlike neighbours
    // and some bytes above 127.
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 97));
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes) << n;
  }
  // RFC 4648's vectors, and every byte value at every place in a group.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, coded] : vectors) {
    const std::string_view p(plain);
    const std::vector<std::uint8_t> bytes(p.begin(), p.end());
    EXPECT_EQ(Base64Encode(bytes), coded);
    EXPECT_EQ(Base64Decode(coded), bytes) << coded;
  }
  std::vector<std::uint8_t> all;
  for (int rep = 0; rep < 3; ++rep) {
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b + rep));
  }
  EXPECT_EQ(Base64Decode(Base64Encode(all)), all);
  // Padding may stand only at the very end, which rules out "AB==AB==" and a padded group in the
  // middle. \x80 is negative where char is signed, so a decoder that looks characters up in a
  // table has to make it an unsigned byte first.
  for (const char* bad :
       {"Zm9v@m9vZm9v", "Zm9vZm9=Zm9v", "Zm9vZm9vZm9\x80", "A", "AB=C", "A===", "AB\nC", "====",
        "AB=="
        "AB=="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace wire
