#include "platform/wire/wire.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/com/types.h"
#include "platform/wire/com_values.h"

namespace wire {
namespace {

MethodShape GetContentShape() {
  MethodShape m;
  m.name = u"GetContent";
  m.params = {{u"vlngArtID", com::VT_I4, com::PARAMFLAG_FIN, u""},
              {u"vstrArtCode", com::VT_BSTR, com::PARAMFLAG_FIN | com::PARAMFLAG_FOUT, u""},
              {u"vvarImage", com::VT_VARIANT, com::PARAMFLAG_FIN | com::PARAMFLAG_FOUT, u""},
              {u"vstrErr", com::VT_BSTR, com::PARAMFLAG_FIN | com::PARAMFLAG_FOUT, u""}};
  m.retvalVt = com::VT_DISPATCH;
  m.retvalIface = u"_Recordset";
  return m;
}

TEST(Answer, ReadsBackToTheSameDocumentAndTellsNothingFromNull) {
  auto t = std::make_shared<Table>();
  t->fields = {u"SortID", u"Memo"};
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
  failed.hresult = static_cast<std::int32_t>(0x800401F3);
  failed.result = Value::NoObject();
  failed.error = ErrorDetail{failed.hresult, u"", u"not registered"};
  CallOutcome f = DecodeOutcome(EncodeOutcome(failed), m);
  EXPECT_FALSE(f.invoked);
  EXPECT_EQ(f.error->description, u"not registered");
}

TEST(Request, EncodesAndDecodesEveryValueForm) {
  CallRequest r;
  r.progId = "Orlinde.QC_ArtQc";
  r.method = "SetImage";
  r.params = {{u"vblnClear", Value::Bool(-1)},
              {u"flag", Value::Bool(1)},
              {u"vlngArtID", Value::Integer(7)},
              {u"vvarImage", Value::Bytes({9, 8})},
              {u"e", Value::Empty()},
              {u"n", Value::Null()},
              {u"d", Value::Real(0.5)},
              {u"vstrDB", Value::Text(u"ERP")}};
  std::string body = EncodeRequest(r);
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

TEST(Base64, RoundTripsAndRefusesWhatIsNotCanonical) {
  for (std::size_t n = 0; n < 7; ++n) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 97));
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes) << n;
  }
  for (const char* bad : {"A", "AB=C", "A===", "AB\nC", "====",
                          "AB=="
                          "AB=="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace wire
