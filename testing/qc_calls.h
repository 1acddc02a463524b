// One-line calls of the _QC_ArtQc methods for tests: each takes the in/out texts as they
// should be passed, makes the early-bound call and returns everything the caller gets back.
//
//   auto r = qc::AddNew(obj.get(), 7, u"C1", items, Db());
//   EXPECT_EQ(r.hr, com::S_OK); EXPECT_TRUE(r.ok); EXPECT_EQ(r.err, u"");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "interfaces/qc_artqc.h"
#include "platform/ado/ado.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "testing/erp_environment.h"

namespace orlinde::test::qc {

// The defaults describe a call that was not made. ok is true for exactly -1: a method that
// returned 1 would show ok false and raw 1, so a test can tell the two apart.
struct Outcome {
  com::HRESULT hr = com::E_UNEXPECTED;
  bool ok = false;            // the Boolean result is True (-1)
  com::VARIANT_BOOL raw = 0;  // the Boolean result as returned
  std::u16string err;
};

struct ListOutcome {
  com::HRESULT hr = com::E_UNEXPECTED;
  ado::Recordset rs;  // empty when no recordset came back
  std::u16string err;
};

// Overloaded on the second argument: a Boolean result gives an Outcome, a recordset pointer a
// ListOutcome.
inline Outcome Finish(com::HRESULT hr, com::VARIANT_BOOL b, const com::Bstr& err) {
  return {hr, b == com::VARIANT_TRUE, b, err.str()};
}

// Takes over the reference in rs. Under COM rules an interface returned through an out parameter
// already belongs to the caller, so it is attached instead of counted again.
inline ListOutcome Finish(com::HRESULT hr, ado::_Recordset* rs, const com::Bstr& err) {
  return {hr, ado::Recordset(com::ComPtr<ado::_Recordset>::Attach(rs)), err.str()};
}

// errIn is what the in/out error text holds before the call. Passing a marker text lets a test see
// whether the method cleared it, replaced it or left it alone.
inline ListOutcome BillList(_QC_ArtQc* q, std::int32_t id, const com::Bstr& db,
                            std::u16string_view errIn = u"") {
  com::Bstr err(errIn);
  ado::_Recordset* rs = nullptr;
  com::HRESULT hr = q->BillList(id, db.get(), err.inout(), &rs);
  return Finish(hr, rs, err);
}

inline ListOutcome QcCateRst(_QC_ArtQc* q, const com::Bstr& db, std::u16string_view errIn = u"") {
  com::Bstr err(errIn);
  // Starts as null, so a method that fails without setting it yields an empty recordset.
  ado::_Recordset* rs = nullptr;
  com::HRESULT hr = q->QcCateRst(db.get(), err.inout(), &rs);
  return Finish(hr, rs, err);
}

struct QcCateOutcome : Outcome {
  std::u16string cate;
};
// cate is in/out like err, so cateIn can serve as a marker in the same way.
inline QcCateOutcome GetQcCate(_QC_ArtQc* q, std::int32_t id, const com::Bstr& db,
                               std::u16string_view cateIn = u"", std::u16string_view errIn = u"") {
  com::Bstr err(errIn), cate(cateIn);
  com::VARIANT_BOOL b = 0;
  com::HRESULT hr = q->GetQcCate(id, cate.inout(), db.get(), err.inout(), &b);
  QcCateOutcome r;
  // Assigns just the base part of the result; the added field is filled separately below.
  static_cast<Outcome&>(r) = Finish(hr, b, err);
  r.cate = cate.str();
  return r;
}

// The caller's recordset is passed as it is (null for "not given").
inline Outcome AddNew(_QC_ArtQc* q, std::int32_t id, std::u16string_view cate,
                      const ado::Recordset& items, const com::Bstr& db,
                      std::u16string_view errIn = u"") {
  com::Bstr err(errIn);
  // An input of the method, passed without inout(), so the Outcome carries no copy of it back.
  com::Bstr c(cate);
  com::VARIANT_BOOL b = 0;
  com::HRESULT hr = q->AddNew(id, c.get(), items.get(), db.get(), err.inout(), &b);
  return Finish(hr, b, err);
}

// Takes the same arguments as AddNew, so a test can run one set of inputs through both.
inline Outcome Edit(_QC_ArtQc* q, std::int32_t id, std::u16string_view cate,
                    const ado::Recordset& items, const com::Bstr& db,
                    std::u16string_view errIn = u"") {
  com::Bstr err(errIn);
  com::Bstr c(cate);
  com::VARIANT_BOOL b = 0;
  com::HRESULT hr = q->Edit(id, c.get(), items.get(), db.get(), err.inout(), &b);
  return Finish(hr, b, err);
}

// Adds the header texts to the recordset and error; they are copied back whether the call
// succeeded or failed.
struct ContentOutcome : ListOutcome {
  std::u16string artCode, artName, cateId, cateName;
};
// The four header texts go in as `headerIn` and come back as the method left them.
inline ContentOutcome GetContent(_QC_ArtQc* q, std::int32_t id, const com::Bstr& db,
                                 std::u16string_view headerIn = u"",
                                 std::u16string_view errIn = u"") {
  // Four separate strings start with the same text, so a field that still equals headerIn
  // afterwards was not changed by the method.
  com::Bstr err(errIn), code(headerIn), name(headerIn), cid(headerIn), cname(headerIn);
  ado::_Recordset* rs = nullptr;
  com::HRESULT hr = q->GetContent(id, code.inout(), name.inout(), cid.inout(), cname.inout(),
                                  db.get(), err.inout(), &rs);
  ContentOutcome r;
  static_cast<ListOutcome&>(r) = Finish(hr, rs, err);
  r.artCode = code.str();
  r.artName = name.str();
  r.cateId = cid.str();
  r.cateName = cname.str();
  return r;
}

// clear is the raw VARIANT_BOOL, not a bool, so a test can also pass values other than 0 and -1.
inline Outcome SetImage(_QC_ArtQc* q, com::VARIANT_BOOL clear, std::int32_t id,
                        const com::Variant& image, const com::Bstr& db,
                        std::u16string_view errIn = u"") {
  com::Bstr err(errIn);
  com::VARIANT_BOOL b = 0;
  com::HRESULT hr = q->SetImage(clear, id, image.raw(), db.get(), err.inout(), &b);
  return Finish(hr, b, err);
}

struct ImageOutcome : Outcome {
  com::Variant image;
};
inline ImageOutcome GetImage(_QC_ArtQc* q, std::int32_t id, const com::Bstr& db,
                             const com::Variant& imageIn = com::Variant(),
                             std::u16string_view errIn = u"") {
  com::Bstr err(errIn);
  // The method works on this copy, which leaves the caller's variant as it was.
  com::Variant image(imageIn);
  com::VARIANT_BOOL b = 0;
  com::HRESULT hr = q->GetImage(id, image.inout(), db.get(), err.inout(), &b);
  ImageOutcome r;
  static_cast<Outcome&>(r) = Finish(hr, b, err);
  // The local copy is not needed any more, so its content, possibly a whole image, is moved out.
  r.image = std::move(image);
  return r;
}

}  // namespace orlinde::test::qc
