/*
 * Checks how command-line text becomes typed argument values: a name=value pair is split, then the
 * value is read according to the parameter's declared VARTYPE. The declared type decides the
 * meaning, so "null" is plain text for a BSTR and the Null form for a VARIANT. Bad input has to
 * end in a UsageError, and a separate function supplies the value of each type when there is no
 * text. File arguments are checked by form and path alone.
 */
#include "tools/orlinde/arguments.h"

#include <gtest/gtest.h>

#include "platform/com/variant.h"
#include "tools/orlinde/errors.h"

namespace orlinde::cli {
namespace {

using Form = ArgValue::Form;

TEST(SplitAssignment, SplitsAtTheFirstEquals) {
  // Later equals signs belong to the value. An empty value is accepted, but a missing equals sign
  // or an empty name is a usage error.
  auto a = SplitAssignment("vstrErr=a=b");
  EXPECT_EQ(a.name, "vstrErr");
  EXPECT_EQ(a.value, "a=b");
  EXPECT_EQ(SplitAssignment("vstrDB=").value, "");
  EXPECT_THROW(SplitAssignment("vstrDB"), UsageError);
  EXPECT_THROW(SplitAssignment("=ERP"), UsageError);
}

TEST(ParseArgValue, ReadsEachDeclaredType) {
  // Fields that a row leaves out must come back as 0 or empty, since the loop compares all of
  // them. For booleans the words give -1 or 0, while a number such as 1 is kept. In a VARIANT,
  // 8589934592 stays an integer although it exceeds 32 bits, and "text:" forces text where "null"
  // alone would not be. The extension .CSV is recognised in upper case, and the path keeps its
  // spelling.
  struct Case {
    com::VARTYPE vt;
    const char* text;
    Form form;
    std::int64_t integer = 0;
    std::u16string str = {};
    std::string path = {};
  } cases[] = {
      {com::VT_BSTR, "ERP", Form::Text, 0, u"ERP"},
      {com::VT_BSTR, "", Form::Text, 0, u""},
      {com::VT_BSTR, "null", Form::Text, 0, u"null"},  // text is taken as written
      {com::VT_BSTR, "@x.png", Form::Text, 0, u"@x.png"},
      {com::VT_BSTR, "质检", Form::Text, 0, u"质检"},
      {com::VT_I4, "1001", Form::Integer, 1001},
      {com::VT_I4, "-2147483648", Form::Integer, -2147483648LL},
      {com::VT_I4, "+2147483647", Form::Integer, 2147483647},
      {com::VT_I2, "-32768", Form::Integer, -32768},
      {com::VT_UI1, "255", Form::Integer, 255},
      {com::VT_BOOL, "true", Form::Bool, -1},
      {com::VT_BOOL, "FALSE", Form::Bool, 0},
      {com::VT_BOOL, "1", Form::Bool, 1},  // passed unchanged
      {com::VT_BOOL, "-1", Form::Bool, -1},
      {com::VT_VARIANT, "null", Form::Null},
      {com::VT_VARIANT, "Empty", Form::Empty},
      {com::VT_VARIANT, "text:null", Form::Text, 0, u"null"},
      {com::VT_VARIANT, "text:", Form::Text, 0, u""},
      {com::VT_VARIANT, "@pic.png", Form::FileBytes, 0, u"", "pic.png"},
      {com::VT_VARIANT, "42", Form::Integer, 42},
      {com::VT_VARIANT, "8589934592", Form::Integer, 8589934592LL},
      {com::VT_VARIANT, "true", Form::Bool, -1},
      {com::VT_VARIANT, "hello", Form::Text, 0, u"hello"},
      {com::VT_VARIANT, "1a", Form::Text, 0, u"1a"},
      {com::VT_DISPATCH, "@items.json", Form::JsonTable, 0, u"", "items.json"},
      {com::VT_DISPATCH, "@dir/Items.CSV", Form::CsvTable, 0, u"", "dir/Items.CSV"},
      {com::VT_DISPATCH, "nothing", Form::NoObject},
      {com::VT_DISPATCH, "", Form::NoObject},
      {com::VT_UNKNOWN, "@a.json", Form::JsonTable, 0, u"", "a.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " as vt " + std::to_string(c.vt));
    ArgValue v = ParseArgValue(c.vt, "p", c.text);
    EXPECT_EQ(v.form, c.form);
    EXPECT_EQ(v.integer, c.integer);
    EXPECT_EQ(v.text, c.str);
    EXPECT_EQ(v.path, c.path);
  }
  // Kept out of the table because Case has no field for a floating-point value.
  ArgValue real = ParseArgValue(com::VT_VARIANT, "p", "2.5");
  EXPECT_EQ(real.form, Form::Real);
  EXPECT_DOUBLE_EQ(real.real, 2.5);
}

TEST(ParseArgValue, RefusesWhatTheTypeCannotHold) {
  // The reason is a fragment of the message. For integers, malformed text and a well-formed number
  // that does not fit are told apart: "1.5" is no integer, while 2147483648 is one more than VT_I4
  // can hold. Booleans use one message for both "yes" and 70000.
  struct Case {
    com::VARTYPE vt;
    const char* text;
    const char* reason;
  } cases[] = {
      {com::VT_I4, "abc", "takes a 32-bit integer"},
      {com::VT_I4, "", "takes a 32-bit integer"},
      {com::VT_I4, " 5", "takes a 32-bit integer"},
      {com::VT_I4, "1.5", "takes a 32-bit integer"},
      {com::VT_I4, "2147483648", "out of range"},
      {com::VT_I4, "++1", "takes a 32-bit integer"},
      {com::VT_I2, "40000", "out of range"},
      {com::VT_BOOL, "yes", "takes true, false"},
      {com::VT_BOOL, "70000", "takes true, false"},
      {com::VT_R8, "x", "takes a number"},
      {com::VT_R8, "inf", "takes a number"},
      {com::VT_VARIANT, "@", "needs a file name"},
      {com::VT_DISPATCH, "@items.txt", "takes a recordset file"},
      {com::VT_DISPATCH, "items.json", "takes a recordset file"},
      {com::VT_DISPATCH, "@.json", "takes a recordset file"},
  };
  for (const auto& c : cases) {
    // Caught by hand because the message is checked too; it must give the reason and name the
    // parameter.
    try {
      ParseArgValue(c.vt, "vlngArtID", c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const UsageError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(c.reason), std::string::npos) << c.text << " -> " << what;
      EXPECT_NE(what.find("vlngArtID"), std::string::npos) << what;
    }
  }
}

// A default is not the same as parsing empty text: VT_I4 defaults to 0, yet "" is refused for it
// above. A VARIANT defaults to Empty and not to Null.
TEST(DefaultArgValue, IsTheEmptyValueOfEachType) {
  EXPECT_EQ(DefaultArgValue(com::VT_BSTR).form, Form::Text);
  EXPECT_EQ(DefaultArgValue(com::VT_BSTR).text, u"");
  EXPECT_EQ(DefaultArgValue(com::VT_I4).form, Form::Integer);
  EXPECT_EQ(DefaultArgValue(com::VT_I4).integer, 0);
  EXPECT_EQ(DefaultArgValue(com::VT_BOOL).form, Form::Bool);
  EXPECT_EQ(DefaultArgValue(com::VT_BOOL).integer, 0);
  EXPECT_EQ(DefaultArgValue(com::VT_VARIANT).form, Form::Empty);
  EXPECT_EQ(DefaultArgValue(com::VT_DISPATCH).form, Form::NoObject);
}

}  // namespace
}  // namespace orlinde::cli
