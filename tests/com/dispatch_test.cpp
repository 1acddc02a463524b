// The generic IDispatch over the probe interface, and the IDL listing of its library.
#include "platform/com/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/by_ref.h"
#include "platform/com/utf.h"
#include "tests/com/probe.h"

namespace com {
namespace {

// Each test gets a fresh probe::Probe, held through its own pointer and reached through the
// IDispatch queried from it. Id turns a name into a DISPID, and Call packs arguments into
// DISPPARAMS and invokes that id, so most tests chain the two and then check the result, the
// arguments and the error outputs. CallByName is tested as the throwing route to the same methods.
// The raw VARIANTs passed around are borrowed from locals that must outlive the call. The last
// test needs no object: it formats the static library description and searches the text.
class DispatchTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use disp_ without
  // checking it.
  void SetUp() override {
    obj_ = MakeObject<probe::Probe>();
    ASSERT_EQ(obj_->QueryInterface(IDispatch::iid, disp_.out()), S_OK);
  }

  // Taken by value because GetIDsOfNames wants mutable character pointers, which data() gives only
  // on a non-const string. A failed lookup is recorded but does not stop the test.
  DISPID Id(std::u16string name) {
    char16_t* names[] = {name.data()};
    DISPID id = 0;
    EXPECT_EQ(disp_->GetIDsOfNames(GUID_NULL, names, 1, 0, &id), S_OK);
    return id;
  }

  // Invokes with the given arguments in declaration order (reversed here, as callers do).
  HRESULT Call(DISPID id, std::vector<VARIANT> args, Variant& result, EXCEPINFO* excep = nullptr,
               std::uint32_t* argErr = nullptr, std::vector<DISPID> named = {}) {
    // Copies the VARIANT structs only; the strings and objects behind them stay with the caller.
    // For {a, b} the array becomes {b, a}, so an argErr of 0 means the last argument as written in
    // the test.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    // Named arguments sit at the front of rgvarg, so after the reversal the ids in named belong to
    // the last entries of args, starting from the end.
    DISPPARAMS params{reversed.data(), named.empty() ? nullptr : named.data(),
                      static_cast<std::uint32_t>(reversed.size()),
                      static_cast<std::uint32_t>(named.size())};
    return disp_->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &params, result.out(), excep, argErr);
  }

  ComPtr<probe::Probe> obj_;
  ComPtr<IDispatch> disp_;
};

TEST_F(DispatchTest, NamesAreCaseInsensitiveAndParametersAreTheirIndex) {
  // The first name is the method and the rest are its parameters. They are asked for as text, then
  // suffix, against the declared order, so the ids 1 and 0 prove that an id is the declared
  // position and not the position in the request.
  std::u16string method = u"aPPEND", p1 = u"TEXT", p0 = u"suffix";
  char16_t* names[] = {method.data(), p1.data(), p0.data()};
  DISPID ids[3] = {};
  ASSERT_EQ(disp_->GetIDsOfNames(GUID_NULL, names, 3, 0, ids), S_OK);
  EXPECT_EQ(ids[0], 0x60030001);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[2], 0);

  // One bad parameter name fails the whole call, yet the names around it still get their ids and
  // only the bad one becomes DISPID_UNKNOWN.
  std::u16string unknownParam = u"nope";
  names[1] = unknownParam.data();
  EXPECT_EQ(disp_->GetIDsOfNames(GUID_NULL, names, 3, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 0x60030001);
  EXPECT_EQ(ids[1], DISPID_UNKNOWN);
  EXPECT_EQ(ids[2], 0);

  std::u16string unknown = u"Subtract";
  char16_t* one[] = {unknown.data()};
  DISPID id = 0;
  EXPECT_EQ(disp_->GetIDsOfNames(GUID_NULL, one, 1, 0, &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, DISPID_UNKNOWN);
}

TEST_F(DispatchTest, CoercesPositionalArgumentsAndReturnsTheRetval) {
  // The padded text converts to 40 and a true Boolean converts to -1, so Add returns 40 + -1 = 39.
  Variant a = Variant::Text(u" 40 ");
  Variant b = Variant::Bool(true);
  Variant result;
  ASSERT_EQ(Call(Id(u"add"), {a.raw(), b.raw()}, result), S_OK);
  EXPECT_EQ(result.vt(), VT_I4);
  EXPECT_EQ(result.raw().lVal, 39);
  EXPECT_EQ(a.vt(), VT_BSTR);  // the caller's arguments are left alone

  // Echo's parameter is itself a VARIANT, so a byte array must come through with its content
  // unchanged.
  Variant bytes = Variant::Bytes(std::vector<std::uint8_t>{1, 2});
  ASSERT_EQ(Call(Id(u"Echo"), {bytes.raw()}, result), S_OK);
  EXPECT_EQ(result.ToBytes(), (std::vector<std::uint8_t>{1, 2}));
}

TEST_F(DispatchTest, NamedArguments) {
  Variant text = Variant::Text(u"ab");
  BSTR target = SysAllocString(u"x");
  // Append(text:=<ref>, suffix:="ab"): both named, in an order of the caller's choosing.
  std::vector<VARIANT> reversed{text.raw(), ByRef(target)};
  // rgvarg[0] holds "ab" and goes to parameter 0, suffix; rgvarg[1] holds the reference and goes
  // to parameter 1, text. Append then joins "x" and "ab" into "xab", and answers false because the
  // target was not empty.
  std::vector<DISPID> named{0, 1};
  DISPPARAMS params{reversed.data(), named.data(), 2, 2};
  Variant result;
  ASSERT_EQ(disp_->Invoke(Id(u"Append"), GUID_NULL, 0, DISPATCH_METHOD, &params, result.out(),
                          nullptr, nullptr),
            S_OK);
  EXPECT_EQ(BstrView(target), u"xab");
  EXPECT_FALSE(result.ToBool());
  // Append has already released the original "x" and stored a new string in target, so this frees
  // the replacement.
  SysFreeString(target);

  // A named argument for a parameter that is already given positionally.
  Variant one = Variant::I4(1);
  // 99 is a marker: reading 0 afterwards proves that the call wrote the index. Here the second
  // value is named as parameter 0, which the first already fills by position, and the named one at
  // rgvarg[0] is reported.
  std::uint32_t argErr = 99;
  EXPECT_EQ(Call(Id(u"Add"), {one.raw(), one.raw()}, result, nullptr, &argErr, {0}),
            DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(argErr, 0u);
}

TEST_F(DispatchTest, ByReferenceArgumentsAreWrittenBack) {
  // Exactly the declared type by reference: the method writes the caller's storage.
  VARIANT_BOOL flag = VARIANT_TRUE;
  Variant value = Variant::I4(12);
  Variant none;
  // Flip declares no return value, so the result Variant must still be empty afterwards, while
  // both referenced variables have changed.
  ASSERT_EQ(Call(Id(u"Flip"), {ByRef(flag), ByRef(value)}, none), S_OK);
  EXPECT_EQ(flag, VARIANT_FALSE);
  EXPECT_EQ(value.vt(), VT_BSTR);
  EXPECT_EQ(value.ToText(), u"12");
  EXPECT_TRUE(none.IsEmpty());

  // A by-reference VARIANT for a BSTR* parameter: coerced, then written back.
  Variant holder;  // Empty, as a script's fresh variable
  // The number 5 becomes the text "5" for suffix, and the Empty holder becomes an empty string for
  // text. Append therefore answers true, and the holder ends up as a BSTR, taking the parameter's
  // type and losing its own.
  Variant suffix = Variant::I4(5);
  Variant result;
  ASSERT_EQ(Call(Id(u"Append"), {suffix.raw(), ByRef(holder)}, result), S_OK);
  EXPECT_TRUE(result.ToBool());
  EXPECT_EQ(holder.vt(), VT_BSTR);
  EXPECT_EQ(holder.ToText(), u"5");

  // The number 0 coerces to false and is negated to true, and the holder changes from a number to
  // VT_BOOL. The second holder shows that a Boolean's text is "True".
  Variant flagHolder = Variant::I4(0);
  Variant valueHolder = Variant::Bool(true);
  ASSERT_EQ(Call(Id(u"Flip"), {ByRef(flagHolder), ByRef(valueHolder)}, none), S_OK);
  EXPECT_EQ(flagHolder.vt(), VT_BOOL);
  EXPECT_TRUE(flagHolder.ToBool());
  EXPECT_EQ(valueHolder.ToText(), u"True");
}

TEST_F(DispatchTest, ParameterCountAndTypeErrors) {
  Variant one = Variant::I4(1);
  Variant result;
  // Add takes exactly two arguments, so one and three are both refused.
  EXPECT_EQ(Call(Id(u"Add"), {one.raw()}, result), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Call(Id(u"Add"), {one.raw(), one.raw(), one.raw()}, result), DISP_E_BADPARAMCOUNT);

  struct Case {
    const char* name;
    Variant second;
    HRESULT hr;
  };
  // Each value is passed as Add's second argument, after a valid first one. 1e12 is a proper
  // number but lies beyond the 32-bit maximum of 2147483647, hence overflow and not a type
  // mismatch.
  const Case cases[] = {
      {"text that is no number", Variant::Text(u"x"), DISP_E_TYPEMISMATCH},
      {"Null", Variant::Null(), DISP_E_TYPEMISMATCH},
      {"too large", Variant::R8(1e12), DISP_E_OVERFLOW},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t argErr = 99;
    EXPECT_EQ(Call(Id(u"Add"), {one.raw(), c.second.raw()}, result, nullptr, &argErr), c.hr);
    EXPECT_EQ(argErr, 0u);  // rgvarg index: the last argument comes first
  }

  // A by-reference argument of another type, and a plain value where an object belongs.
  std::int32_t wrong = 0;
  std::uint32_t argErr = 99;
  // The number given for suffix can be converted, so the index 0 points at the reference: text
  // needs a BSTR*, and an integer's storage cannot stand in for it.
  EXPECT_EQ(Call(Id(u"Append"), {one.raw(), ByRef(wrong)}, result, nullptr, &argErr),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argErr, 0u);
  EXPECT_EQ(Call(Id(u"Take"), {one.raw()}, result, nullptr, &argErr), DISP_E_TYPEMISMATCH);

  // The probe's ids end at 0x60030005, so this one belongs to no method.
  EXPECT_EQ(Call(0x60030009, {}, result), DISP_E_MEMBERNOTFOUND);
}

TEST_F(DispatchTest, ObjectParameters) {
  Variant self = Variant::Dispatch(disp_.get());
  Variant asUnknown = Variant::Object(disp_.get());
  Variant empty;
  struct Case {
    const char* name;
    VARIANT arg;
    bool expected;
  };
  // The first two cases wrap the same object in two ways and both must reach Take as an object.
  // Empty arrives as a null pointer, which Take answers with false.
  for (const Case& c : {Case{"dispatch", self.raw(), true}, Case{"unknown", asUnknown.raw(), true},
                        Case{"empty", empty.raw(), false}}) {
    SCOPED_TRACE(c.name);
    Variant result;
    ASSERT_EQ(Call(Id(u"Take"), {c.arg}, result), S_OK);
    EXPECT_EQ(result.ToBool(), c.expected);
  }
}

TEST_F(DispatchTest, FailureWithErrorInfoBecomesAnException) {
  Variant number = Variant::I4(kErrInvalidUseOfNull);
  Variant result;
  EXCEPINFO excep{};
  // When an EXCEPINFO is supplied, the method's own HRESULT moves into scode and Invoke returns
  // the general DISP_E_EXCEPTION.
  ASSERT_EQ(Call(Id(u"Fail"), {number.raw()}, result, &excep), DISP_E_EXCEPTION);
  EXPECT_EQ(excep.scode, HResultFromRuntimeError(kErrInvalidUseOfNull));
  EXPECT_EQ(BstrView(excep.bstrSource), u"Probe.Fail");
  EXPECT_EQ(BstrView(excep.bstrDescription), u"Invalid use of Null");
  // The strings in a filled EXCEPINFO belong to the caller, who has to free them.
  SysFreeString(excep.bstrSource);
  SysFreeString(excep.bstrDescription);
  EXPECT_TRUE(result.IsEmpty());

  // Without EXCEPINFO the failure comes back as itself, the error info left for the caller.
  ASSERT_EQ(Call(Id(u"Fail"), {number.raw()}, result), HResultFromRuntimeError(94));
  ErrorRecord rec;
  ASSERT_EQ(GetErrorInfo(&rec), S_OK);
  EXPECT_EQ(rec.source, u"Probe.Fail");
}

TEST_F(DispatchTest, CallByName) {
  Variant a = Variant::I4(2), b = Variant::Text(u"3");
  // CallByName takes its arguments in declaration order, so nothing is reversed here.
  VARIANT args[] = {a.raw(), b.raw()};
  EXPECT_EQ(CallByName(disp_.get(), u"ADD", args).ToI4(), 5);

  BSTR text = SysAllocString(u"q");
  Variant suffix = Variant::Text(u"r");
  VARIANT appendArgs[] = {suffix.raw(), ByRef(text)};
  // "q" is not empty, so Append answers false; the reference is written through and text becomes
  // "qr".
  EXPECT_FALSE(CallByName(disp_.get(), u"Append", appendArgs).ToBool());
  EXPECT_EQ(BstrView(text), u"qr");
  SysFreeString(text);

  Variant number = Variant::I4(kErrOverflow);
  VARIANT failArgs[] = {number.raw()};
  try {
    // The error carries the run-time number given to Fail and not the HRESULT made from it. FAIL
    // ends the test if nothing is thrown.
    CallByName(disp_.get(), u"Fail", failArgs);
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.number(), kErrOverflow);
    EXPECT_EQ(e.source(), u"Probe.Fail");
    EXPECT_EQ(e.description(), u"Overflow");
  }
  try {
    CallByName(disp_.get(), u"Nope", {});
    FAIL() << "no throw";
  } catch (const Error& e) {
    // No method ran here, so the number is the lookup's HRESULT itself.
    EXPECT_EQ(e.number(), DISP_E_UNKNOWNNAME);
  }
  Variant bad = Variant::Text(u"x");
  VARIANT badArgs[] = {a.raw(), bad.raw()};
  try {
    CallByName(disp_.get(), u"Add", badArgs);
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.number(), DISP_E_TYPEMISMATCH);
    // The message counts arguments from one in declaration order, whereas Invoke reports the same
    // position as index 0.
    EXPECT_NE(e.description().find(u"argument 2"), std::u16string::npos);
  }
}

TEST_F(DispatchTest, TypeInfoDescribesTheInterface) {
  std::uint32_t count = 0;
  ASSERT_EQ(disp_->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(disp_->GetTypeInfo(0, 0, &info), S_OK);
  const InterfaceDesc* iface = nullptr;
  ASSERT_EQ(info->GetInterfaceDesc(&iface), S_OK);
  EXPECT_EQ(iface->iid, probe::kIid);
  const TypeLibDesc* lib = nullptr;
  ASSERT_EQ(info->GetTypeLibDesc(&lib), S_OK);
  EXPECT_EQ(lib->name, u"ComTest");
  // Comparing pointers shows that a lookup by name, in any case, and one by id end at the same
  // table entry.
  EXPECT_EQ(FindMethod(*iface, u"FLIP"), FindMethod(*iface, 0x60030005));
  EXPECT_EQ(FindMethod(*iface, u"Flips"), nullptr);
  EXPECT_EQ(FindMethod(*iface, 0x60030006), nullptr);

  ComPtr<probe::IProbe> typed;
  EXPECT_EQ(disp_.QueryInterface(typed), S_OK);
}

TEST(FormatIdl, ListsTheLibrary) {
  const std::u16string idl = FormatIdl(probe::detail::kLibrary);
  // Fragments of the listing, searched for separately: text between them is not checked, and
  // neither is their order. They cover derived output such as the escaped quotes in the help
  // string, the .tlb added to the import name and the version joined as 1.2.
  const char* expected[] = {
      "[\n  uuid(6C1E2A40-33B4-4F0B-9E3A-0D1A2B3C4D01),\n  version(1.2),\n  lcid(0x409),\n"
      "  helpstring(\"Probe \\\"test\\\" library\")\n]\nlibrary ComTest\n{\n",
      "    importlib(\"stdole2.tlb\");\n",
      "    [\n      odl,\n      uuid(6C1E2A40-33B4-4F0B-9E3A-0D1A2B3C4D02),\n      version(1.2),\n"
      "      hidden,\n      dual,\n      nonextensible,\n      oleautomation\n    ]\n"
      "    interface IProbe : IDispatch {\n",
      "        [id(0x60030001)]\n        HRESULT Append(\n"
      "                        [in] BSTR suffix,\n"
      "                        [in, out] BSTR* text,\n"
      "                        [out, retval] VARIANT_BOOL*);\n",
      "                        [in] IDispatch* object,\n",
      "                        [in, out] VARIANT* value);\n",
      "    [\n      uuid(6C1E2A40-33B4-4F0B-9E3A-0D1A2B3C4D03),\n      version(1.2),\n"
      "      custom({17093CC5-9BD2-11CF-AA4F-304BF89C0001}, 0)\n    ]\n"
      "    coclass Probe {\n        [default] interface IProbe;\n    };\n",
      "    typedef [uuid(6C1E2A40-33B4-4F0B-9E3A-0D1A2B3C4D04), version(1.0), hidden, public]\n"
      "    IProbe Probe___v0;\n",
  };
  // Converted to UTF-8 so that it can be searched with narrow literals and printed on failure.
  const std::string text = Utf16ToUtf8(idl);
  for (const char* piece : expected) {
    EXPECT_NE(text.find(piece), std::string::npos) << "missing:\n" << piece << "\nin:\n" << text;
  }
  EXPECT_EQ(text.substr(text.size() - 3), "};\n");

  // An interface alone, outside a library.
  const InterfaceDesc* const one[] = {&probe::detail::kInterface};
  // Only the interface list is filled in; the listing must then leave out the library block and
  // still print the interface.
  TypeLibDesc alone{};
  alone.interfaces = one;
  const std::string bare = Utf16ToUtf8(FormatIdl(alone));
  EXPECT_EQ(bare.find("library"), std::string::npos);
  EXPECT_NE(bare.find("interface IProbe : IDispatch {"), std::string::npos);
}

}  // namespace
}  // namespace com
