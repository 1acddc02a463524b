// A call run again by its binding gets back every argument as its caller passed it, and a
// Boolean result of a call that did not commit reads False. A binding that says what each
// attempt ended with stands in for the runtime's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/complus/complus.h"

namespace {

// The instance the calls run on: IUnknown is all a call needs.
class Thing final : public com::ComObject<Thing, com::IUnknown> {};

// A counted object handed back through an interface-pointer argument.
class Handed final : public com::ComObject<Handed, com::IUnknown> {
 public:
  explicit Handed(int* alive) : alive_(alive) { ++*alive_; }
  ~Handed() override { --*alive_; }

 private:
  int* alive_;
};

class ScriptedBinding final : public complus::ObjectBinding {
 public:
  explicit ScriptedBinding(std::vector<complus::CallEnd> ends, bool mayRunAgain = true)
      : ends_(std::move(ends)), mayRunAgain_(mayRunAgain) {}
  int attempts = 0;

 protected:
  bool MayRunAgain() const override { return mayRunAgain_; }
  com::HRESULT Enter(com::IUnknown** instance, complus::CallHistory&) override {
    *instance = thing_.get();
    return com::S_OK;
  }
  com::HRESULT Leave(com::HRESULT h) override { return h; }
  complus::CallEnd Leave(com::HRESULT h, const complus::Method&, int attempt) override {
    attempts = attempt + 1;
    complus::CallEnd end = ends_.at(static_cast<std::size_t>(attempt));
    if (end.result == com::S_OK) end.result = h;
    return end;
  }

 private:
  com::ComPtr<Thing> thing_ = com::MakeObject<Thing>();
  std::vector<complus::CallEnd> ends_;
  bool mayRunAgain_;
};

constexpr complus::CallEnd kAgain{com::S_OK, true, false};
constexpr complus::CallEnd kDone{com::S_OK, false, false};
constexpr complus::CallEnd kNotCommitted{com::CONTEXT_E_ABORTED, false, true};

TEST(CallRunAgain, EachRunStartsFromTheArgumentsAsPassed) {
  ScriptedBinding binding({kAgain, kAgain, kDone});
  com::BSTR err = com::SysAllocString(u"as passed");
  com::BSTR untouched = com::SysAllocString(u"kept");
  com::VARIANT image;
  com::VariantInit(&image);
  image.vt = com::VT_I4;
  image.lVal = 5;
  com::IUnknown* result = nullptr;
  com::VARIANT_BOOL flag = com::VARIANT_TRUE;
  int alive = 0;
  std::vector<std::u16string> seen;  // vstrErr as each run found it

  const com::HRESULT h = binding.Call<com::IUnknown>(
      complus::Method{u"Work", complus::MethodAccess::kWrites},
      [&](com::IUnknown*) {
        seen.emplace_back(com::BstrView(err));
        const bool last = seen.size() == 3;
        // What a run does to its arguments: a new error text, a picture, a recordset, a flag.
        com::SysFreeString(err);
        err = com::SysAllocString(last ? u"" : u"run failed");
        com::VariantClear(&image);
        image.vt = com::VT_BSTR;
        image.bstrVal = com::SysAllocString(u"picture");
        if (result) result->Release();
        result = com::MakeObject<Handed>(&alive).Detach();
        flag = com::VARIANT_FALSE;
        return com::S_OK;
      },
      &err, &untouched, &image, &result, &flag);

  EXPECT_EQ(h, com::S_OK);
  EXPECT_EQ(binding.attempts, 3);
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"as passed", u"as passed", u"as passed"}));
  EXPECT_EQ(com::BstrView(err), u"");
  EXPECT_EQ(com::BstrView(untouched), u"kept");
  EXPECT_EQ(image.vt, com::VT_BSTR);
  EXPECT_EQ(alive, 1);  // the objects of the runs before were released
  EXPECT_EQ(flag, com::VARIANT_FALSE);
  if (result) result->Release();
  EXPECT_EQ(alive, 0);
  com::SysFreeString(err);
  com::SysFreeString(untouched);
  com::VariantClear(&image);
}

TEST(CallRunAgain, TheRestoredTextIsTheCallersEvenAtTheSameAddress) {
  ScriptedBinding binding({kAgain, kDone});
  com::BSTR err = com::SysAllocString(u"abc");
  std::vector<std::u16string> seen;
  binding.Call<com::IUnknown>(
      complus::Method{u"Work"},
      [&](com::IUnknown*) {
        seen.emplace_back(com::BstrView(err));
        // Rewritten in place, as if a new text had been given the freed one's address.
        err[0] = u'x';
        return com::S_OK;
      },
      &err);
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"abc", u"abc"}));
  com::SysFreeString(err);
}

TEST(CallRunAgain, ABooleanResultOfACallThatDidNotCommitReadsFalse) {
  // Whether or not the binding keeps copies for running the call again.
  for (const bool mayRunAgain : {true, false}) {
    SCOPED_TRACE(mayRunAgain ? "copies kept" : "no copies");
    ScriptedBinding binding({kNotCommitted}, mayRunAgain);
    com::BSTR err = nullptr;
    com::VARIANT_BOOL read = com::VARIANT_TRUE, result = com::VARIANT_FALSE;
    const com::HRESULT h = binding.Call<com::IUnknown>(
        complus::Method{u"Work"},
        [&](com::IUnknown*) {
          result = com::VARIANT_TRUE;  // set last, after the method's vote
          return com::S_OK;
        },
        &read, &err, &result);
    EXPECT_EQ(h, com::CONTEXT_E_ABORTED);
    EXPECT_EQ(result, com::VARIANT_FALSE);
    EXPECT_EQ(read, com::VARIANT_TRUE);  // only the result, which comes last
  }
}

}  // namespace
