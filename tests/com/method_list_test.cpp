// What a method list generates: the function table, the type description and the late-bound
// invokers, shown on a small interface with every kind of entry.
#include "platform/com/method_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/by_ref.h"
#include "platform/com/dispatch.h"
#include "platform/com/error.h"
#include "platform/com/utf.h"

namespace shelf {
namespace {

using com::BSTR;
using com::HRESULT;
using com::VARIANT;
using com::VARIANT_BOOL;

// One macro list, SHELF_METHODS, is expanded three times: into the functions of IShelf, into the
// method table behind kShelf, and into the overrides that Shelf defines. IItem is a second
// interface whose objects are passed to Put, to show that a typed object argument is converted or
// refused. The tests compare the generated table row by row, call the placeholder entries
// directly, and then call the real methods late-bound through CallByName, which looks them up in
// that table.
struct IItem : com::IDispatch {
  using BaseInterface = com::IDispatch;
  static constexpr com::IID iid = com::MakeGuid("0E4F4B20-5D1A-4C8E-9E61-6B1C5A2F7D01");
  static constexpr std::u16string_view typeName = u"IItem";
  static const com::InterfaceDesc& Desc();
  virtual HRESULT Weight(std::int32_t* result) = 0;

 protected:
  ~IItem() = default;
};

// clang-format off
#define SHELF_METHODS(METHOD, RESERVED, GAP)                                                  \
  METHOD(Put, 0x60030000, VARIANT_BOOL,                                                        \
         (std::int32_t, count, In), (BSTR, label, InOut), (IItem*, item, In))                  \
  GAP(Spare)                                                                                   \
  RESERVED(Later, 0x60030001)                                                                  \
  METHOD(Name, 0x60030002, BSTR, (VARIANT, value, In), (VARIANT_BOOL, fail, In))               \
  METHOD(Myself, 0x60030005, IShelf*, (VARIANT, out, InOut))
// clang-format on

struct IShelf : com::IDispatch {
  using BaseInterface = com::IDispatch;
  static constexpr com::IID iid = com::MakeGuid("0E4F4B20-5D1A-4C8E-9E61-6B1C5A2F7D02");
  static const com::InterfaceDesc& Desc();
  // The gap and the reserved entry become callable members too, already answering E_NOTIMPL, so
  // Shelf defines only Put, Name and Myself.
  COM_DECLARE_INTERFACE(SHELF_METHODS)

 protected:
  ~IShelf() = default;
};

// Builds ShelfMethods::methods from the same list as the declarations, so ids, parameter rows and
// functions change together when the list is edited.
COM_DESCRIBE_METHODS(ShelfMethods, IShelf, SHELF_METHODS);
const com::InterfaceDesc kShelf{u"IShelf", IShelf::iid,         1,
                                0,         com::TYPEFLAG_FDUAL, ShelfMethods::methods};
const com::InterfaceDesc& IShelf::Desc() {
  return kShelf;
}
// The method table is empty because Weight is called only through the typed pointer, never by
// name.
const com::InterfaceDesc kItem{u"IItem", IItem::iid, 1, 0, com::TYPEFLAG_FDUAL, {}};
const com::InterfaceDesc& IItem::Desc() {
  return kItem;
}

class Item final : public com::ComObject<Item, com::DispatchImpl<IItem>> {
 public:
  HRESULT Weight(std::int32_t* result) override {
    *result = 7;
    return com::S_OK;
  }
};

class Shelf final : public com::ComObject<Shelf, com::DispatchImpl<IShelf>> {
 public:
  COM_DECLARE_OVERRIDES(SHELF_METHODS)
  std::int32_t weightSeen = -1;
};

// Takes over the caller's string, which is freed on return, and stores a new one in its place:
// "box" with a count of 3 becomes "box+3". With a null item weightSeen stays at -1; with an Item
// it becomes 7.
HRESULT Shelf::Put(std::int32_t count, BSTR* label, IItem* item, VARIANT_BOOL* result) {
  weightSeen = -1;
  if (item) item->Weight(&weightSeen);
  com::Bstr text = com::Bstr::Attach(*label);
  *label = com::Bstr(text.str() + u"+" + com::Utf8ToUtf16(std::to_string(count))).Detach();
  *result = com::VARIANT_TRUE;
  return com::S_OK;
}
HRESULT Shelf::Name(VARIANT value, VARIANT_BOOL fail, BSTR* result) {
  // Hands a result back even when failing: the invoker must not keep (or leak) it.
  *result = com::Bstr(value.vt == com::VT_BSTR ? u"text" : u"other").Detach();
  return fail ? com::E_FAIL : com::S_OK;
}
// Clears the caller's VARIANT before overwriting it, so that old content is not leaked. AddRef is
// needed because the returned pointer carries a reference that the receiver will release.
HRESULT Shelf::Myself(VARIANT* out, IShelf** result) {
  com::VariantClear(out);
  out->vt = com::VT_I4;
  out->lVal = 42;
  AddRef();
  *result = this;
  return com::S_OK;
}

// Flattens a description to name:type:flags:interface, so that a mismatch prints readably. The
// trailing "!" is added only if the row points to the IID of IItem, as for the item parameter of
// Put.
std::string Row(const com::ParamDesc& p) {
  return com::Utf16ToUtf8(p.name) + ":" + std::to_string(p.vt) + ":" + std::to_string(p.flags) +
         ":" + com::Utf16ToUtf8(p.iface) + (p.iid && *p.iid == IItem::iid ? "!" : "");
}

TEST(MethodListTest, DescribesTheMethodsAndReservedEntriesButNotTheGaps) {
  const auto& m = kShelf.methods;
  // Four entries for five lines in the list, as the gap Spare leaves no row. The loop below uses
  // one index for this table and the expected one, so the sizes must agree first.
  ASSERT_EQ(m.size(), 4u);
  const std::string in = std::to_string(com::PARAMFLAG_FIN);
  const std::string inOut = std::to_string(com::PARAMFLAG_FIN | com::PARAMFLAG_FOUT);
  const std::string ret = std::to_string(com::PARAMFLAG_FOUT | com::PARAMFLAG_FRETVAL);
  struct Expected {
    const char* name;
    com::DISPID id;
    std::vector<std::string> params;
    std::string retval;
  };
  // Return values have no name, so their rows start with a colon. A reserved entry has type 0 and
  // no flags. Myself returns an interface, but its row has type 9 and no interface name; only the
  // item parameter carries one.
  const Expected expected[] = {
      {"Put",
       0x60030000,
       {"count:3:" + in + ":", "label:8:" + inOut + ":", "item:9:" + in + ":IItem!"},
       ":11:" + ret + ":"},
      {"Later", 0x60030001, {}, ":0:0:"},
      {"Name", 0x60030002, {"value:12:" + in + ":", "fail:11:" + in + ":"}, ":8:" + ret + ":"},
      {"Myself", 0x60030005, {"out:12:" + inOut + ":"}, ":9:" + ret + ":"},
  };
  for (std::size_t i = 0; i < m.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(com::Utf16ToUtf8(m[i].name), expected[i].name);
    EXPECT_EQ(m[i].dispid, expected[i].id);
    std::vector<std::string> params;
    for (const auto& p : m[i].params) params.push_back(Row(p));
    EXPECT_EQ(params, expected[i].params);
    EXPECT_EQ(Row(m[i].retval), expected[i].retval);
  }
}

TEST(MethodListTest, ReservedEntriesAndGapsAnswerNotImplemented) {
  auto shelf = com::MakeObject<Shelf>();
  EXPECT_EQ(shelf->Spare(), com::E_NOTIMPL);
  EXPECT_EQ(shelf->Later(), com::E_NOTIMPL);
  com::Variant none;
  com::DISPPARAMS noArgs{nullptr, nullptr, 0, 0};
  // A reserved id is found in the table and answers E_NOTIMPL, unlike an unlisted id, which gives
  // DISP_E_MEMBERNOTFOUND.
  EXPECT_EQ(com::DispInvoke(static_cast<IShelf*>(shelf.get()), kShelf, 0x60030001,
                            com::DISPATCH_METHOD, &noArgs, none.out(), nullptr, nullptr),
            com::E_NOTIMPL);
}

TEST(MethodListTest, InvokersPassArgumentsAndResults) {
  auto shelf = com::MakeObject<Shelf>();
  auto disp = shelf.As<com::IDispatch>();
  auto item = com::MakeObject<Item>();

  // Held as a raw BSTR because Put frees the string it receives and stores another; an owning
  // wrapper would lose track of it.
  BSTR label = com::Bstr(u"box").Detach();
  VARIANT args[3];
  for (auto& a : args) com::VariantInit(&a);
  args[0].vt = com::VT_I4;
  args[0].lVal = 3;
  args[1] = com::ByRef(label);
  args[2].vt = com::VT_DISPATCH;
  // Borrowed without AddRef: item keeps the object alive, and args is never cleared, so the
  // reference count stays balanced.
  args[2].pdispVal = item.get();
  com::Variant r = com::CallByName(disp.get(), u"Put", args);
  EXPECT_EQ(r.vt(), com::VT_BOOL);
  EXPECT_EQ(r.raw().boolVal, com::VARIANT_TRUE);
  EXPECT_EQ(com::BstrView(label), u"box+3");
  EXPECT_EQ(shelf->weightSeen, 7);

  // An object that is not an IItem is refused before the method runs.
  args[2].pdispVal = disp.get();
  shelf->weightSeen = 99;
  EXPECT_THROW(com::CallByName(disp.get(), u"Put", args), com::Error);
  EXPECT_EQ(shelf->weightSeen, 99);
  com::SysFreeString(label);

  // A BSTR result, and none kept from a failed call.
  VARIANT nameArgs[2];
  nameArgs[0].vt = com::VT_BSTR;
  // The array has no destructor to free this string, so it is released by hand after both calls
  // have used it.
  nameArgs[0].bstrVal = com::Bstr(u"x").Detach();
  nameArgs[1].vt = com::VT_BOOL;
  nameArgs[1].boolVal = com::VARIANT_FALSE;
  com::Variant name = com::CallByName(disp.get(), u"Name", nameArgs);
  EXPECT_EQ(name.vt(), com::VT_BSTR);
  EXPECT_EQ(com::BstrView(name.raw().bstrVal), u"text");
  // The same call now returns E_FAIL although the method has filled in a result, and CallByName
  // must throw.
  nameArgs[1].boolVal = com::VARIANT_TRUE;
  EXPECT_THROW(com::CallByName(disp.get(), u"Name", nameArgs), com::Error);
  com::SysFreeString(nameArgs[0].bstrVal);

  // An interface result and an in/out VARIANT.
  VARIANT out;
  com::VariantInit(&out);
  VARIANT selfArgs[1];
  selfArgs[0] = com::ByRef(out);
  com::Variant self = com::CallByName(disp.get(), u"Myself", selfArgs);
  ASSERT_EQ(self.vt(), com::VT_DISPATCH);
  // The IShelf pointer comes back as VT_DISPATCH and must be the very object that was called. self
  // owns the reference added by Myself.
  EXPECT_EQ(self.raw().pdispVal, static_cast<com::IDispatch*>(disp.get()));
  EXPECT_EQ(out.vt, com::VT_I4);
  EXPECT_EQ(out.lVal, 42);
}

}  // namespace
}  // namespace shelf
