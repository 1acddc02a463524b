// BSTR, GUID, error info and VARIANT conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/base/utf.h"
#include "platform/com/bstr.h"
#include "platform/com/bstr_unwritten.h"
#include "platform/com/by_ref.h"
#include "platform/com/error.h"
#include "platform/com/types.h"
#include "platform/com/utf.h"
#include "platform/com/variant.h"

namespace com {
namespace {

// The text has a NUL in the middle, so a length found by scanning would stop at 1. The prefix
// counts bytes, 3 characters of 2 bytes = 6, and leaves out the terminator.
TEST(Bstr, LengthPrefixAndTerminator) {
  const char16_t text[] = u"a\0b";
  BSTR b = SysAllocStringLen(text, 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(SysStringByteLen(b), 6u);
  std::uint32_t prefix;
  // The prefix is the four bytes just before the character the BSTR points at; memcpy reads them
  // without breaking the aliasing rules.
  std::memcpy(&prefix, reinterpret_cast<char*>(b) - 4, 4);
  EXPECT_EQ(prefix, 6u);
  EXPECT_EQ(b[3], u'\0');
  EXPECT_EQ(BstrView(b), std::u16string_view(text, 3));  // the embedded NUL is kept
  SysFreeString(b);
}

// A null BSTR and one of length zero both stand for the empty string: each function that reads or
// frees a string has to take null, and the wrapper compares the two as equal.
TEST(Bstr, NullIsEmpty) {
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  SysFreeString(nullptr);
  EXPECT_TRUE(BstrView(nullptr).empty());
  Bstr empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, Bstr(u""));
  BSTR copy = empty.Copy();  // an out parameter never gets a null
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(SysStringLen(copy), 0u);
  SysFreeString(copy);
}

TEST(Bstr, AllocLenWithoutSourceIsZeroFilled) {
  BSTR b = SysAllocStringLen(nullptr, 4);
  ASSERT_NE(b, nullptr);
  // The loop runs to 4 inclusive, so the terminator after the four characters is checked too.
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(b[i], u'\0');
  SysFreeString(b);
}

// A string whose characters its maker writes later has its length and terminator already;
// the zeros of the public allocation are still there in a block that held such a string.
TEST(Bstr, AStringWrittenLaterIsSizedAndTheZeroFilledOneStaysZero) {
  // Length 0 is part of the list because it must still give a real string holding just its
  // terminator, not null.
  for (std::uint32_t len : {0u, 1u, 7u, 300u}) {
    BSTR b = detail::AllocUnwrittenString(len);
    ASSERT_NE(b, nullptr) << len;
    EXPECT_EQ(SysStringLen(b), len);
    EXPECT_EQ(SysStringByteLen(b), len * 2);
    EXPECT_EQ(b[len], u'\0');
    // The pattern fills the block with characters that are not zero, so a reused block that was
    // not cleared would show in the zero check below.
    for (std::uint32_t i = 0; i < len; ++i) b[i] = static_cast<char16_t>(u'a' + i % 26);
    EXPECT_EQ(BstrView(b).size(), len);
    // With length 0, len - 1 would wrap round to 4294967295 and index far outside the string.
    if (len) {
      EXPECT_EQ(b[len - 1], static_cast<char16_t>(u'a' + (len - 1) % 26));
    }
    SysFreeString(b);
    // Most likely the same block again.
    BSTR zeros = SysAllocStringLen(nullptr, len);
    ASSERT_NE(zeros, nullptr);
    for (std::uint32_t i = 0; i <= len; ++i) ASSERT_EQ(zeros[i], u'\0') << len << " at " << i;
    SysFreeString(zeros);
  }
  // 2147483647 characters are 4294967294 bytes, which still fit the 32-bit prefix. The four bytes
  // of the prefix and the two of the terminator take the total to 4294967300, past 32 bits, so
  // both allocators must answer null and not a block of a wrapped size.
  const std::uint32_t tooLong = std::numeric_limits<std::uint32_t>::max() / 2;
  EXPECT_EQ(detail::AllocUnwrittenString(tooLong), nullptr);
  EXPECT_EQ(SysAllocStringLen(nullptr, tooLong), nullptr);
}

// Each new value is exactly the text given, prefix and terminator included, whether it
// shrinks, keeps or grows the string; a source inside the old string is read before it goes.
TEST(Bstr, ReAllocTakesEachTextExactly) {
  BSTR b = SysAllocString(u"medium text");
  // From the 11 characters at the start the lengths go to 0, 1, 7, 3, 49 and 4, so the string both
  // shrinks and grows on the way, and one text has a NUL inside.
  const std::u16string_view steps[] = {u"",
                                       u"a",
                                       u"shorter",
                                       std::u16string_view(u"x\0y", 3),
                                       u"a text much longer than any of the ones before it",
                                       u"tail"};
  for (std::u16string_view t : steps) {
    ASSERT_TRUE(SysReAllocStringLen(&b, t.data(), static_cast<std::uint32_t>(t.size())));
    EXPECT_EQ(BstrView(b), t);
    EXPECT_EQ(SysStringByteLen(b), t.size() * 2);
    EXPECT_EQ(b[t.size()], u'\0');
  }
  ASSERT_TRUE(SysReAllocStringLen(&b, b + 1, 2));  // "ai" of "tail"
  EXPECT_EQ(BstrView(b), u"ai");
  // A null source with a length gives that many zeros, as SysAllocStringLen does; the old
  // characters must not show through.
  ASSERT_TRUE(SysReAllocStringLen(&b, nullptr, 3));
  EXPECT_EQ(BstrView(b), std::u16string_view(u"\0\0\0", 3));
  SysFreeString(b);
  // A null string in the slot is an old value like any other and is simply replaced. A null slot
  // is refused, since there is nowhere to put the result.
  BSTR none = nullptr;
  ASSERT_TRUE(SysReAllocStringLen(&none, u"new", 3));
  EXPECT_EQ(BstrView(none), u"new");
  SysFreeString(none);
  EXPECT_FALSE(SysReAllocStringLen(nullptr, u"x", 1));
}

TEST(Bstr, WrapperOwnsAndConverts) {
  Bstr a = Bstr::FromUtf8("质检 ok");
  EXPECT_EQ(a.view(), u"质检 ok");
  EXPECT_EQ(a.utf8(), "质检 ok");
  Bstr b = a;
  // A copy has its own allocation, so the pointers differ while == compares the text. Two wrappers
  // sharing one BSTR would both free it.
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a, b);
}

// Bstr and Variant hand out their storage the same two ways: out() drops the value held,
// inout() passes it in.
TEST(OutParameters, OutDropsTheValueAndInOutPassesItIn) {
  Bstr b(u"held");
  BSTR* in = b.inout();
  EXPECT_EQ(BstrView(*in), u"held");
  // Whoever replaces an in-out BSTR frees the old one itself. The wrapper sees just the new
  // pointer in its slot and owns that from then on.
  SysFreeString(*in);
  *in = SysAllocString(u"replaced");
  EXPECT_EQ(b.view(), u"replaced");
  BSTR* slot = b.out();
  // The slot is already null here, so a callee may write to it without freeing anything.
  EXPECT_EQ(*slot, nullptr);
  *slot = SysAllocString(u"new");
  EXPECT_EQ(b.view(), u"new");

  Variant v = Variant::Text(u"held");
  VARIANT* vin = v.inout();
  EXPECT_EQ(vin->vt, VT_BSTR);
  EXPECT_EQ(BstrView(vin->bstrVal), u"held");
  VARIANT* vout = v.out();
  EXPECT_EQ(vout->vt, VT_EMPTY);
  // The storage is VT_EMPTY at this point, so the tag and its union member can be written
  // directly, with nothing to clear first.
  vout->vt = VT_I4;
  vout->lVal = 7;
  EXPECT_EQ(v.ToI4(), 7);
}

// The one converter: ASCII runs around every kind of code point, in both directions.
TEST(Utf, ConvertsEveryKindOfCodePointWhereverItStands) {
  const struct {
    const char* name;
    std::u16string utf16;
    std::string utf8;
  } cases[] = {
      {"empty", u"", ""},
      {"ASCII only", u"Provider=SQLOLEDB.1;Data Source=db", "Provider=SQLOLEDB.1;Data Source=db"},
      {"two bytes after ASCII", u"caf\u00e9", "caf\xC3\xA9"},
      {"three bytes first", u"\u670d\u52a1\u5668 x", "\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8 x"},
      {"four bytes in the middle", u"a\U0001F600b",
       "a\xF0\x9F\x98\x80"
       "b"},
      {"DEL and NUL stay one byte", std::u16string(u"\x7F\0z", 3), std::string("\x7F\0z", 3)},
  };
  // Each text is well formed, so it has to survive both directions unchanged. U+1F600, for
  // example, is two surrogate units in UTF-16 and the four bytes F0 9F 98 80 in UTF-8.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_TRUE(IsValidUtf8(c.utf8));
  }
  // What cannot be converted becomes U+FFFD, one for each bad unit or byte.
  const struct {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  } bad[] = {
      {"lone continuation after ASCII", "ab\x80", u"ab\uFFFD"},
      {"truncated sequence", "x\xE6\x9C", u"x\uFFFD\uFFFD"},
      {"overlong", "\xC0\xAF!", u"\uFFFD\uFFFD!"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
  };
  // The count goes byte by byte: E6 9C lacks its third byte, so two bytes give two U+FFFD, and the
  // encoded surrogate ED A0 80 gives three. Reading then goes on, as the "!" after the overlong
  // pair shows.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_FALSE(IsValidUtf8(c.utf8));
  }
  // In the other direction a high surrogate at the end and a low one at the start each have no
  // partner. Each becomes EF BF BD, the UTF-8 form of U+FFFD, and the letters beside it stay.
  EXPECT_EQ(Utf16ToUtf8(u"ok\xD800"), "ok\xEF\xBF\xBD");
  EXPECT_EQ(Utf16ToUtf8(u"\xDC00ok"), "\xEF\xBF\xBDok");
}

TEST(Utf, EqualsAsciiNoCaseFoldsAsciiLettersOnly) {
  EXPECT_TRUE(EqualsAsciiNoCase(u"vstrErr", u"VSTRERR"));
  EXPECT_FALSE(EqualsAsciiNoCase(u"vstrErr", u"vstrEr"));
  EXPECT_FALSE(EqualsAsciiNoCase(u"Ａ", u"ａ"));  // full-width letters are not folded
  // "[" is 0x5B and "{" is 0x7B, the same 0x20 apart as the two cases of a letter, so a fold that
  // sets that bit without checking for a letter would call them equal.
  EXPECT_FALSE(EqualsAsciiNoCase(u"[", u"{"));    // nor the neighbours of the letters
  EXPECT_TRUE(EqualsAsciiNoCase(std::string_view("True"), std::string_view("tRUE")));
  // These are the UTF-8 bytes of Ä and ä. Their second bytes, 84 and A4, are also 0x20 apart, but
  // bytes above 0x7F must compare exactly.
  EXPECT_FALSE(EqualsAsciiNoCase(std::string_view("\xC3\x84"), std::string_view("\xC3\xA4")));
}

TEST(Guid, RoundTrips) {
  // constexpr makes MakeGuid read the text at compile time; ParseGuid below reads the same digits
  // at run time and must reach the same value.
  constexpr GUID g = MakeGuid("17093cc5-9bd2-11cf-aa4f-304bf89c0001");
  EXPECT_EQ(FormatGuid(g), "{17093CC5-9BD2-11CF-AA4F-304BF89C0001}");
  EXPECT_EQ(FormatGuidW(g), u"{17093CC5-9BD2-11CF-AA4F-304BF89C0001}");
  for (const char* text :
       {"{17093CC5-9BD2-11CF-AA4F-304BF89C0001}", "17093cc5-9bd2-11cf-aa4f-304bf89c0001",
        "{17093cC5-9bD2-11Cf-aA4F-304bF89C0001}"}) {
    SCOPED_TRACE(text);
    auto parsed = ParseGuid(std::string_view(text));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, g);
  }
  // This goes through the UTF-16 overload. The text is the well-known interface ID of IUnknown, so
  // the test also pins IUnknown::iid to its standard value.
  auto wide = ParseGuid(std::u16string_view(u"{00000000-0000-0000-C000-000000000046}"));
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, IUnknown::iid);
  EXPECT_EQ(ParseGuid(FormatGuid(GUID_NULL)), GUID_NULL);
}

// The first three fields print as numbers, highest digit first, while the last eight bytes print
// in array order, two before the final dash and six after it: 04 05 to 0B give 0405-060708090A0B.
TEST(Guid, FormatsEveryFieldWithItsLeadingZeros) {
  const struct {
    GUID guid;
    const char* text;
  } cases[] = {
      {GUID_NULL, "{00000000-0000-0000-0000-000000000000}"},
      {GUID{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
       "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
      {GUID{0x1, 0x2, 0x3, {0x4, 0x5, 0x6, 0x7, 0x8, 0x9, 0xA, 0xB}},
       "{00000001-0002-0003-0405-060708090A0B}"},
      {GUID{0xA0B0C0D0, 0x0E0F, 0xF0E0, {0x10, 0x01, 0xAB, 0xCD, 0xEF, 0x00, 0x90, 0x09}},
       "{A0B0C0D0-0E0F-F0E0-1001-ABCDEF009009}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatGuid(c.guid), c.text);
    EXPECT_EQ(FormatGuidW(c.guid), Utf8ToUtf16(c.text));
    EXPECT_EQ(ParseGuid(FormatGuid(c.guid)), c.guid);
  }
}

TEST(Guid, RefusesMalformedText) {
  // Braces are accepted as a pair or not at all, each dash has its fixed place, and neither blanks
  // nor surplus digits are skipped. A parser that merely collected 32 hex digits would let several
  // of these through.
  for (const char* text :
       {"", "{}", "{17093CC5-9BD2-11CF-AA4F-304BF89C0001", "17093CC5-9BD2-11CF-AA4F-304BF89C0001}",
        "{17093CC5-9BD2-11CF-AA4F-304BF89C00011}", "{17093CC5-9BD2-11CF-AA4F-304BF89C000}",
        "{17093CC5+9BD2-11CF-AA4F-304BF89C0001}", "{17093CC5-9BD2-11CF-AA4F-304BF89C000G}",
        "{17093CC59-BD2-11CF-AA4F-304BF89C0001}", "(17093CC5-9BD2-11CF-AA4F-304BF89C0001)",
        " 17093CC5-9BD2-11CF-AA4F-304BF89C0001"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseGuid(std::string_view(text)));
  }
}

TEST(ErrorInfo, TakeClearsAndIsPerThread) {
  ErrorRecord rec;
  ClearErrorInfo();
  EXPECT_EQ(GetErrorInfo(&rec), S_FALSE);
  SetErrorInfo(u"Src", u"first");
  SetErrorInfo(u"Src", u"second");  // replaces
  // The thread runs while this thread's record is still set, so its S_FALSE shows that the record
  // is not shared. The join ends that check before this thread takes its own record.
  std::thread([] {
    ErrorRecord other;
    EXPECT_EQ(GetErrorInfo(&other), S_FALSE);
  }).join();
  ASSERT_EQ(GetErrorInfo(&rec), S_OK);
  EXPECT_EQ(rec.source, u"Src");
  EXPECT_EQ(rec.description, u"second");
  // The first successful read emptied the record, so a description cannot be reported a second
  // time for a later, unrelated failure.
  EXPECT_EQ(GetErrorInfo(&rec), S_FALSE);
}

TEST(ErrorInfo, RuntimeErrorsCarryClassicTexts) {
  struct Case {
    std::int32_t number;
    const char16_t* text;
  };
  for (const Case& c : {Case{kErrInvalidArgument, u"Invalid procedure call or argument"},
                        Case{kErrOverflow, u"Overflow"}, Case{kErrTypeMismatch, u"Type mismatch"},
                        Case{kErrObjectNotSet, u"Object variable or With block variable not set"},
                        Case{kErrInvalidUseOfNull, u"Invalid use of Null"}}) {
    Error e = RuntimeError(c.number, u"Here");
    EXPECT_EQ(e.number(), c.number);
    EXPECT_EQ(e.source(), u"Here");
    EXPECT_EQ(e.description(), c.text);
    EXPECT_EQ(e.hresult(), HResultFromRuntimeError(c.number));
  }
  // The HRESULT of a run-time error carries its number in the low 16 bits under 0x800A0000, so 6
  // gives 0x800A0006.
  EXPECT_EQ(RuntimeError(6, u"").hresult(), hr(0x800A0006));
}

TEST(ErrorInfo, CheckThrowsWithTheThreadsErrorInfo) {
  ClearErrorInfo();
  EXPECT_NO_THROW(Check(S_OK));
  // S_FALSE is a success code, so it must not throw; failure is told by the sign of the HRESULT,
  // not by a comparison with S_OK.
  EXPECT_NO_THROW(check(S_FALSE));
  // This plays the part of a failing server: it leaves its source and text on the thread, and
  // check has to join them with the bare HRESULT it is given.
  SetErrorInfo(u"Server.Class", u"it broke");
  try {
    check(E_FAIL);
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.number(), E_FAIL);
    EXPECT_EQ(e.source(), u"Server.Class");
    EXPECT_EQ(e.description(), u"it broke");
    EXPECT_STREQ(e.what(), "it broke");
    EXPECT_EQ(e.hresult(), E_FAIL);
  }
  ErrorRecord rec;
  EXPECT_EQ(GetErrorInfo(&rec), S_FALSE);  // taken by Check
}

TEST(ErrorInfo, CheckWithoutErrorInfoDescribesTheCode) {
  // A record left over on this thread would be taken for the description of the new failure, so it
  // is cleared first.
  ClearErrorInfo();
  try {
    check(REGDB_E_CLASSNOTREG);
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.number(), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(e.description(), u"Class not registered");
  }
  // A run-time error that crossed a COM boundary comes back as its own number.
  try {
    // Report leaves the source and text on the thread and returns the HRESULT. check takes both up
    // again and turns the 0x800A form back into the plain number, so the error comes through the
    // round trip whole.
    check(RuntimeError(kErrInvalidUseOfNull, u"X").Report());
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.number(), kErrInvalidUseOfNull);
    EXPECT_EQ(e.source(), u"X");
    EXPECT_EQ(e.description(), u"Invalid use of Null");
  }
}

TEST(ErrorInfo, GuardTurnsExceptionsIntoHresults) {
  ClearErrorInfo();
  // The lambda states its return type because it has no return statement; its deduced type would
  // be void and not HRESULT.
  EXPECT_EQ(Guard([]() -> HRESULT { throw RuntimeError(kErrOverflow, u"G"); }),
            HResultFromRuntimeError(kErrOverflow));
  ErrorRecord rec;
  ASSERT_EQ(GetErrorInfo(&rec), S_OK);
  EXPECT_EQ(rec.description, u"Overflow");
  // bad_alloc gets a code of its own, unlike the runtime_error in the next test, which ends as
  // E_FAIL.
  EXPECT_EQ(Guard([]() -> HRESULT { throw std::bad_alloc(); }), E_OUTOFMEMORY);
  // A result that is returned passes through as it is, so a second success code such as S_FALSE is
  // not flattened to S_OK.
  EXPECT_EQ(Guard([] { return S_FALSE; }), S_FALSE);
}

TEST(ErrorInfo, GuardReadsAnExceptionsTextAsUtf8) {
  ClearErrorInfo();
  // what() is just bytes, so Guard has to settle on an encoding. Widening each byte by itself
  // would turn the é, which is C3 A9, into two wrong characters.
  EXPECT_EQ(Guard([]() -> HRESULT { throw std::runtime_error("数据库连接失败: café"); }), E_FAIL);
  ErrorRecord rec;
  ASSERT_EQ(GetErrorInfo(&rec), S_OK);
  EXPECT_EQ(rec.description, u"数据库连接失败: café");
}

// ---- VARIANT -----------------------------------------------------------------------------

Variant I2(std::int16_t v) {
  // This helper and the two after it set the tag and the value directly in an empty Variant. None
  // of their types owns storage, so nothing has to be allocated or released.
  Variant r;
  r.raw().vt = VT_I2;
  r.raw().iVal = v;
  return r;
}

Variant Ui1(std::uint8_t v) {
  Variant r;
  r.raw().vt = VT_UI1;
  r.raw().bVal = v;
  return r;
}

Variant Date(double d) {
  Variant r;
  r.raw().vt = VT_DATE;
  r.raw().date = d;
  return r;
}

struct ToTextCase {
  const char* name;
  Variant value;
  HRESULT hr;
  std::u16string text;
};

TEST(VariantChangeType, ToText) {
  // These are the UTF-16 units of "hi", low byte first. The Bytes row expects the array to be
  // taken as the raw storage of a string, so four bytes become two characters.
  const std::uint8_t bytes[] = {'h', 0, 'i', 0};
  // 9007199254740993 is 2^53 + 1, which no double can hold, so that row fails if an I8 passes
  // through one. 0.1 + 0.2 differs from 0.3 only beyond the fifteenth digit. Date 2 is 1900-01-01
  // because day 0 is 1899-12-30, and a date without a time part prints none.
  const ToTextCase cases[] = {
      {"I4", Variant::I4(-42), S_OK, u"-42"},
      {"I4 min", Variant::I4(std::numeric_limits<std::int32_t>::min()), S_OK, u"-2147483648"},
      {"I2", I2(7), S_OK, u"7"},
      {"I8", Variant::I8(9007199254740993LL), S_OK, u"9007199254740993"},
      {"UI1", Ui1(255), S_OK, u"255"},
      {"R8", Variant::R8(2.5), S_OK, u"2.5"},
      {"R8 whole", Variant::R8(100), S_OK, u"100"},
      {"R8 negative zero", Variant::R8(-0.0), S_OK, u"0"},
      {"R8 fifteen digits", Variant::R8(0.1 + 0.2), S_OK, u"0.3"},
      {"R8 large", Variant::R8(1e20), S_OK, u"1E+20"},
      {"True", Variant::Bool(true), S_OK, u"True"},
      {"False", Variant::Bool(false), S_OK, u"False"},
      {"Empty", Variant(), S_OK, u""},
      {"Text", Variant::Text(u"质检"), S_OK, u"质检"},
      {"Date and time", Date(45297.5), S_OK, u"2024-01-06 12:00:00"},
      {"Date only", Date(2), S_OK, u"1900-01-01"},
      {"Bytes", Variant::Bytes(bytes), S_OK, u"hi"},
      {"Null", Variant::Null(), DISP_E_TYPEMISMATCH, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VARIANT out;
    // The conversion treats its destination as a live VARIANT and clears the old value, so an
    // uninitialized tag could make it free a random pointer.
    VariantInit(&out);
    ASSERT_EQ(VariantChangeType(&out, &c.value.raw(), 0, VT_BSTR), c.hr);
    if (c.hr == S_OK) {
      ASSERT_EQ(out.vt, VT_BSTR);
      EXPECT_EQ(BstrView(out.bstrVal), c.text);
    } else {
      EXPECT_EQ(out.vt, VT_EMPTY);  // untouched on failure
    }
    VariantClear(&out);
  }
}

struct ToI4Case {
  const char* name;
  Variant value;
  HRESULT hr;
  std::int32_t result;
};

TEST(VariantChangeType, ToI4) {
  // Halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. Text that is a number but too
  // large is an overflow, while text that is no number is a mismatch. Empty text is such a
  // mismatch, although an Empty variant converts to 0.
  const ToI4Case cases[] = {
      {"text", Variant::Text(u"123"), S_OK, 123},
      {"text with blanks and sign", Variant::Text(u"  -17 "), S_OK, -17},
      {"text max", Variant::Text(u"2147483647"), S_OK, 2147483647},
      {"text overflow", Variant::Text(u"2147483648"), DISP_E_OVERFLOW, 0},
      {"text far overflow", Variant::Text(u"99999999999999999999999"), DISP_E_OVERFLOW, 0},
      {"text fraction rounds to even", Variant::Text(u"2.5"), S_OK, 2},
      {"text fraction rounds", Variant::Text(u"3.5"), S_OK, 4},
      {"text exponent", Variant::Text(u"1e3"), S_OK, 1000},
      {"text True", Variant::Text(u"true"), S_OK, -1},
      {"text not a number", Variant::Text(u"12a"), DISP_E_TYPEMISMATCH, 0},
      {"empty text", Variant::Text(u""), DISP_E_TYPEMISMATCH, 0},
      {"full-width digits", Variant::Text(u"１２"), DISP_E_TYPEMISMATCH, 0},
      {"Empty", Variant(), S_OK, 0},
      {"Null", Variant::Null(), DISP_E_TYPEMISMATCH, 0},
      {"Bool", Variant::Bool(true), S_OK, -1},
      {"R8 overflow", Variant::R8(3e9), DISP_E_OVERFLOW, 0},
      {"R8 half rounds to even", Variant::R8(-0.5), S_OK, 0},
      {"I8 overflow", Variant::I8(1LL << 40), DISP_E_OVERFLOW, 0},
      {"I2", I2(-3), S_OK, -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(VariantChangeType(&out, &c.value.raw(), 0, VT_I4), c.hr);
    // For a failing row the 0 in the table is just a filler and is not compared.
    if (c.hr == S_OK) {
      EXPECT_EQ(out.vt, VT_I4);
      EXPECT_EQ(out.lVal, c.result);
    }
  }
}

TEST(VariantChangeType, ToBoolAndShortIntegers) {
  struct Case {
    const char* name;
    Variant value;
    VARTYPE vt;
    HRESULT hr;
    // 64 bits hold the result of each target type in the table, down to INT64_MIN in the I8 row.
    std::int64_t result;
  };
  // Anything but zero is true, and the test for zero comes before any rounding: "0.5" is
  // VARIANT_TRUE although it would round to 0 as an integer. VARIANT_TRUE is -1, not 1.
  const Case cases[] = {
      {"text False any case", Variant::Text(u"fALSE"), VT_BOOL, S_OK, VARIANT_FALSE},
      {"text True", Variant::Text(u"True"), VT_BOOL, S_OK, VARIANT_TRUE},
      {"text number", Variant::Text(u"0.5"), VT_BOOL, S_OK, VARIANT_TRUE},
      {"text zero", Variant::Text(u"0"), VT_BOOL, S_OK, VARIANT_FALSE},
      {"text other", Variant::Text(u"yes"), VT_BOOL, DISP_E_TYPEMISMATCH, 0},
      {"I4", Variant::I4(2), VT_BOOL, S_OK, VARIANT_TRUE},
      {"Empty", Variant(), VT_BOOL, S_OK, VARIANT_FALSE},
      {"Null", Variant::Null(), VT_BOOL, DISP_E_TYPEMISMATCH, 0},
      {"I2 range", Variant::I4(32768), VT_I2, DISP_E_OVERFLOW, 0},
      {"I2 min", Variant::Text(u"-32768"), VT_I2, S_OK, -32768},
      {"UI1 negative", Variant::I4(-1), VT_UI1, DISP_E_OVERFLOW, 0},
      {"I8 text", Variant::Text(u"-9223372036854775808"), VT_I8, S_OK, INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(VariantChangeType(&out, &c.value.raw(), 0, c.vt), c.hr);
    if (c.hr != S_OK) continue;
    ASSERT_EQ(out.vt, c.vt);
    // Just the union member that belongs to the tag may be read. The last arm stands for VT_I8, so
    // a row with another target type needs an arm of its own here.
    std::int64_t got = c.vt == VT_BOOL  ? out.boolVal
                       : c.vt == VT_I2  ? out.iVal
                       : c.vt == VT_UI1 ? out.bVal
                                        : out.llVal;
    EXPECT_EQ(got, c.result);
  }
}

TEST(VariantChangeType, NullStaysNullAndTextToDouble) {
  Variant null = Variant::Null();
  Variant out;
  // Null is refused as text, I4 and Bool in the tests above, but a request for VT_NULL itself
  // succeeds.
  EXPECT_EQ(VariantChangeType(out.out(), &null.raw(), 0, VT_NULL), S_OK);
  EXPECT_TRUE(out.IsNull());
  Variant text = Variant::Text(u"-1.25E2");
  // out() drops the result of the call before, so one Variant can serve as the destination of each
  // conversion in turn.
  ASSERT_EQ(VariantChangeType(out.out(), &text.raw(), 0, VT_R8), S_OK);
  EXPECT_EQ(out.raw().dblVal, -125.0);
  Variant date = Variant::Text(u"2024-01-06 12:00:00");
  ASSERT_EQ(VariantChangeType(out.out(), &date.raw(), 0, VT_DATE), S_OK);
  // Noon is exactly half a day, which a double holds without error, so comparing for equality
  // works here.
  EXPECT_EQ(out.raw().date, 45297.5);
  // The day is checked against the length of its month; February 30 must not roll over into March
  // 1.
  Variant bad = Variant::Text(u"2024-02-30");
  EXPECT_EQ(VariantChangeType(out.out(), &bad.raw(), 0, VT_DATE), DISP_E_TYPEMISMATCH);
}

TEST(VariantChangeType, InPlaceAndThroughReferences) {
  Variant v = Variant::I4(5);
  // Source and destination are the same VARIANT, so the 5 has to be read before the destination is
  // cleared or overwritten.
  ASSERT_EQ(VariantChangeType(&v.raw(), &v.raw(), 0, VT_BSTR), S_OK);
  EXPECT_EQ(v.vt(), VT_BSTR);
  EXPECT_EQ(v.ToText(), u"5");

  Bstr target(u"77");
  BSTR raw = target.get();
  // ref points at the variable raw, and raw at the characters target owns. Both must outlive the
  // use of ref, and clearing ref must free neither.
  VARIANT ref = ByRef(raw);
  VARIANT out;
  VariantInit(&out);
  ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_I4), S_OK);
  EXPECT_EQ(out.lVal, 77);
  // In place over a reference: the referenced string stays with its owner.
  ASSERT_EQ(VariantChangeType(&ref, &ref, 0, VT_I4), S_OK);
  EXPECT_EQ(ref.vt, VT_I4);
  EXPECT_EQ(target.view(), u"77");

  Variant inner = Variant::Text(u"x");
  VARIANT vref = ByRef(inner);
  Variant copy;
  // VariantCopyInd follows the reference and copies what it finds there, so the copy is a plain
  // VT_BSTR with a string of its own and no longer depends on inner.
  ASSERT_EQ(VariantCopyInd(copy.out(), &vref), S_OK);
  EXPECT_EQ(copy.vt(), VT_BSTR);
  EXPECT_NE(copy.raw().bstrVal, inner.raw().bstrVal);
  EXPECT_EQ(copy.ToText(), u"x");
}

TEST(Variant, CopyIsDeep) {
  const std::uint8_t bytes[] = {1, 2, 3};
  Variant a = Variant::Bytes(bytes);
  Variant b = a;
  // Each Variant destroys its array when it goes, so a shared pointer would be freed twice.
  EXPECT_NE(a.raw().parray, b.raw().parray);
  EXPECT_EQ(b.ToBytes(), (std::vector<std::uint8_t>{1, 2, 3}));
  Variant t = Variant::Text(u"s");
  Variant u = t;
  EXPECT_NE(t.raw().bstrVal, u.raw().bstrVal);
  EXPECT_EQ(u.ToText(), u"s");
  Variant moved = std::move(u);
  // The moved-from Variant must be Empty, not merely unused: its destructor still runs and would
  // otherwise free the string that moved now owns.
  EXPECT_TRUE(u.IsEmpty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.ToText(), u"s");
}

TEST(Variant, ThrowingConversions) {
  struct Case {
    const char* name;
    Variant value;
    std::int32_t number;
  };
  // Null has its own number here, although VariantChangeType answers it with the same
  // DISP_E_TYPEMISMATCH as bad text. 4294967296 is 2^32, a proper number that does not fit 32
  // bits, hence overflow and not mismatch.
  const Case cases[] = {
      {"Null", Variant::Null(), kErrInvalidUseOfNull},
      {"overflow", Variant::Text(u"4294967296"), kErrOverflow},
      {"mismatch", Variant::Text(u"abc"), kErrTypeMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)c.value.ToI4();
      // ADD_FAILURE lets the loop go on to the remaining rows; FAIL would return from the test at
      // the first one.
      ADD_FAILURE() << "no throw";
    } catch (const Error& e) {
      EXPECT_EQ(e.number(), c.number);
    }
  }
  EXPECT_EQ(Variant::Text(u"-1").ToI4(), -1);
  EXPECT_TRUE(Variant::Text(u"TRUE").ToBool());
  // ToBytes throws for a value that is no byte array, while ByteView below answers the same value
  // with an empty view.
  EXPECT_THROW((void)Variant::I4(1).ToBytes(), Error);
  EXPECT_TRUE(Variant::I4(1).ByteView().empty());
}

// The forms that write into the caller's storage convert exactly as the plain ones do.
TEST(Utf, ConversionsIntoStorageMatchThePlainOnes) {
  // Two of the texts have surrogates without a partner, because both forms must put U+FFFD in the
  // same places. The last one makes 900 bytes of UTF-8, three for each character.
  const std::u16string wide[] = {
      u"",
      u"plain ascii",
      u"\u00e9t\u00e9 \u7269\u54c1 \U0001F600",
      std::u16string{u'a', char16_t{0xD800}},
      std::u16string{char16_t{0xDC00}, u'b', char16_t{0xD83D}, char16_t{0xDE00}},
      std::u16string(300, u'\u7269'),
  };
  std::string reused(1000, 'x');  // longer than most results: nothing of it may remain
  for (const std::u16string& w : wide) {
    SCOPED_TRACE(w.size());
    // The buffer is carried from row to row, so each result is written over the one before it,
    // whether that was longer or shorter.
    Utf16ToUtf8(w, reused);
    EXPECT_EQ(reused, Utf16ToUtf8(w));
  }
  struct Case {
    std::string text;
    bool valid;
  } narrow[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9t\xC3\xA9 \xE7\x89\xA9 \xF0\x9F\x98\x80", true},
      {"\xEF\xBF\xBD", true},      // U+FFFD itself
      {"\xEF\xBF\xBE", true},      // U+FFFE
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"a\xFF", false},
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // an encoded surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xE7\x89", false},          // cut short
      {"\xF0\x9F\x98", false},      // cut short
      {"\x80", false},              // a lone continuation byte
      {"\xC1\xBF", false},          // overlong, two bytes
      {"\xE0\x80\x80", false},      // overlong, three bytes
      {"\xF0\x80\x80\x80", false},  // overlong, four bytes
      {"\xF8\x88\x80\x80\x80", false},
      {"\xE7\x89\x41", false},  // a tail byte missing
  };
  for (const Case& c : narrow) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(IsValidUtf8(c.text), c.valid);
    // The old text must be gone after a successful conversion. For malformed input just the false
    // result is checked, and what out then holds is left open.
    std::u16string out = u"left over from before";
    EXPECT_EQ(Utf8ToUtf16IfValid(c.text, out), c.valid);
    if (c.valid) {
      EXPECT_EQ(out, Utf8ToUtf16(c.text));
    }
    // The length that sizes a string before decoding into it: exact for well-formed text
    // wherever it falls in the count's eight-byte blocks, and room enough for what decoding
    // writes of any other before it gives up.
    for (std::size_t pad = 0; pad < 9; ++pad) {
      // The text stands twice so that a sequence also follows its own kind, and the "q" keeps a
      // cut-short one from being the last thing in the string.
      const std::string padded = std::string(pad, 'p') + c.text + c.text + "q";
      const std::size_t length = base::Utf16LengthOfUtf8(padded);
      if (c.valid) {
        EXPECT_EQ(length, Utf8ToUtf16(padded).size()) << pad;
      }
      // The extra unit is a guard: if its "#" changes, decoding wrote more than the length it was
      // promised. It also keeps the buffer from being empty when the length is 0.
      std::vector<char16_t> room(length + 1, u'#');
      base::Utf8ToUtf16IfValid(padded, room.data());
      EXPECT_EQ(room[length], u'#') << pad;
    }
  }
}

TEST(SafeArray, VectorOfBytes) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, 4);
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_I4, 0, 1), nullptr);  // bytes only
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(sa, &data), S_OK);
  std::memcpy(data, "abcd", 4);
  // The access above holds a lock until it is given back. The refused call must leave the array
  // whole, since it is still read and copied below.
  EXPECT_TRUE(FAILED(SafeArrayDestroy(sa)));  // still locked
  ASSERT_EQ(SafeArrayUnaccessData(sa), S_OK);
  std::int32_t lo = -1, hi = -1;
  EXPECT_EQ(SafeArrayGetLBound(sa, 1, &lo), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(sa, 1, &hi), S_OK);
  EXPECT_EQ(lo, 0);
  // The upper bound is the last valid index, not the count: 0 + 4 - 1 = 3.
  EXPECT_EQ(hi, 3);
  // Dimensions are counted from 1 and a vector has one, so 2 is out of range.
  EXPECT_TRUE(FAILED(SafeArrayGetLBound(sa, 2, &lo)));
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(sa, &copy), S_OK);
  EXPECT_EQ(std::memcmp(copy->pvData, "abcd", 4), 0);
  EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);

  SAFEARRAY* empty = SafeArrayCreateVector(VT_UI1, 0, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SafeArrayGetUBound(empty, 1, &hi), S_OK);
  // The same sum for no elements gives 0 + 0 - 1 = -1, so a loop from the lower to the upper bound
  // runs zero times.
  EXPECT_EQ(hi, -1);
  EXPECT_EQ(SafeArrayDestroy(empty), S_OK);
}

TEST(SafeArray, ABorrowedVectorLeavesItsDataToItsOwner) {
  SAFEARRAY* owner = SafeArrayCreateVector(VT_UI1, 0, 3);
  ASSERT_NE(owner, nullptr);
  std::memcpy(owner->pvData, "xyz", 3);
  SAFEARRAY* borrowed = SafeArrayBorrow(owner);
  ASSERT_NE(borrowed, nullptr);
  // The borrowed array is a second descriptor over the same bytes, so the owner must stay alive as
  // long as it is in use.
  EXPECT_EQ(borrowed->pvData, owner->pvData);
  EXPECT_EQ(borrowed->rgsabound[0].cElements, 3u);
  // A copy of it owns its bytes.
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(borrowed, &copy), S_OK);
  EXPECT_NE(copy->pvData, owner->pvData);
  // FADF_STATIC marks data that is not freed with its array. A copy that took the flag over would
  // leave its own bytes behind when destroyed.
  EXPECT_EQ(copy->fFeatures & FADF_STATIC, 0);
  // Destroying the borrowed one frees its descriptor only.
  EXPECT_EQ(SafeArrayDestroy(borrowed), S_OK);
  EXPECT_EQ(std::memcmp(owner->pvData, "xyz", 3), 0);
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
  EXPECT_EQ(SafeArrayDestroy(owner), S_OK);
  EXPECT_EQ(SafeArrayBorrow(nullptr), nullptr);
}

}  // namespace
}  // namespace com
