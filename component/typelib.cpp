// The type description of library Orlinde: the interface _QC_ArtQc with its dispatch IDs, the
// alias of its earlier version and the class QC_ArtQc. IDispatch, registration and the catalog
// all read it, so they cannot disagree.
#include <array>
#include <string_view>

#include "component/qc_artqc.h"
#include "platform/com/invoke.h"

namespace orlinde {
namespace {

using com::ParamDesc;
using com::PARAMFLAG_FIN;
using com::PARAMFLAG_FOUT;
using com::PARAMFLAG_FRETVAL;
using com::VARIANT;

constexpr std::uint8_t kIn = PARAMFLAG_FIN;
constexpr std::uint8_t kInOut = PARAMFLAG_FIN | PARAMFLAG_FOUT;
constexpr ParamDesc kRetRecordset{u"", com::VT_DISPATCH, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL,
                                  u"_Recordset"};
constexpr ParamDesc kRetBool{u"", com::VT_BOOL, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL};

_QC_ArtQc* Self(com::IUnknown* p) {
  return static_cast<_QC_ArtQc*>(p);
}

// A recordset argument arrives as IDispatch or IUnknown; the method wants _Recordset.
com::HRESULT AsRecordset(const VARIANT& v, com::ComPtr<ado::_Recordset>& out) {
  com::IUnknown* unk = v.vt == com::VT_DISPATCH  ? v.pdispVal
                       : v.vt == com::VT_UNKNOWN ? v.punkVal
                                                 : nullptr;
  if (!unk) return com::S_OK;
  return unk->QueryInterface(ado::_Recordset::iid, out.out()) == com::S_OK
             ? com::S_OK
             : com::DISP_E_TYPEMISMATCH;
}

// ---- Parameters and invokers, in the order of the function table ----
constexpr ParamDesc kBillListParams[] = {{u"vlngArtID", com::VT_I4, kIn},
                                         {u"vstrDB", com::VT_BSTR, kIn},
                                         {u"vstrErr", com::VT_BSTR, kInOut}};
com::HRESULT InvokeBillList(com::IUnknown* self, VARIANT* a, VARIANT* ret) {
  ado::_Recordset* r = nullptr;
  return com::DispatchResult(Self(self)->BillList(a[0].lVal, a[1].bstrVal, a[2].pbstrVal, &r), r,
                             ret);
}

constexpr ParamDesc kGetAQLRstParams[] = {{u"vstrDB", com::VT_BSTR, kIn},
                                          {u"vstrErr", com::VT_BSTR, kInOut}};
com::HRESULT InvokeGetAQLRst(com::IUnknown* self, VARIANT* a, VARIANT* ret) {
  ado::_Recordset* r = nullptr;
  return com::DispatchResult(Self(self)->GetAQLRst(a[0].bstrVal, a[1].pbstrVal, &r), r, ret);
}

constexpr ParamDesc kQcCateRstParams[] = {{u"vstrDB", com::VT_BSTR, kIn},
                                          {u"vstrErr", com::VT_BSTR, kInOut}};
com::HRESULT InvokeQcCateRst(com::IUnknown* self, VARIANT* a, VARIANT* ret) {
  ado::_Recordset* r = nullptr;
  return com::DispatchResult(Self(self)->QcCateRst(a[0].bstrVal, a[1].pbstrVal, &r), r, ret);
}

constexpr ParamDesc kWriteParams[] = {
    {u"vlngArtID", com::VT_I4, kIn},
    {u"vstrQcCateID", com::VT_BSTR, kIn},
    {u"vrstDetail", com::VT_DISPATCH, kIn, u"_Recordset", &ado::_Recordset::iid},
    {u"vstrDB", com::VT_BSTR, kIn},
    {u"vstrErr", com::VT_BSTR, kInOut}};
com::HRESULT InvokeAddNew(com::IUnknown* self, VARIANT* a, VARIANT* ret) {
  com::ComPtr<ado::_Recordset> detail;
  if (com::HRESULT h = AsRecordset(a[2], detail); com::FAILED(h)) return h;
  VARIANT_BOOL b = com::VARIANT_FALSE;
  return com::BoolResult(
      Self(self)->AddNew(a[0].lVal, a[1].bstrVal, detail.get(), a[3].bstrVal, a[4].pbstrVal, &b), b,
      ret);
}
com::HRESULT InvokeEdit(com::IUnknown* self, VARIANT* a, VARIANT* ret) {
  com::ComPtr<ado::_Recordset> detail;
  if (com::HRESULT h = AsRecordset(a[2], detail); com::FAILED(h)) return h;
  VARIANT_BOOL b = com::VARIANT_FALSE;
  return com::BoolResult(
      Self(self)->Edit(a[0].lVal, a[1].bstrVal, detail.get(), a[3].bstrVal, a[4].pbstrVal, &b), b,
      ret);
}

constexpr ParamDesc kDeleteParams[] = {{u"vlngArtID", com::VT_I4, kIn},
                                       {u"vstrDB", com::VT_BSTR, kIn},
                                       {u"vstrErr", com::VT_BSTR, kInOut}};
com::HRESULT InvokeDelete(com::IUnknown* self, VARIANT* a, VARIANT* ret) {
  VARIANT_BOOL b = com::VARIANT_FALSE;
  return com::BoolResult(Self(self)->Delete(a[0].lVal, a[1].bstrVal, a[2].pbstrVal, &b), b, ret);
}

constexpr ParamDesc kGetContentParams[] = {
    {u"vlngArtID", com::VT_I4, kIn},           {u"vstrArtCode", com::VT_BSTR, kInOut},
    {u"vstrArtName", com::VT_BSTR, kInOut},    {u"vstrQcCateID", com::VT_BSTR, kInOut},
    {u"vstrQcCateName", com::VT_BSTR, kInOut}, {u"vstrDB", com::VT_BSTR, kIn},
    {u"vstrErr", com::VT_BSTR, kInOut}};
com::HRESULT InvokeGetContent(com::IUnknown* self, VARIANT* a, VARIANT* ret) {
  ado::_Recordset* r = nullptr;
  return com::DispatchResult(
      Self(self)->GetContent(a[0].lVal, a[1].pbstrVal, a[2].pbstrVal, a[3].pbstrVal, a[4].pbstrVal,
                             a[5].bstrVal, a[6].pbstrVal, &r),
      r, ret);
}

constexpr ParamDesc kGetQcCateParams[] = {{u"vlngArtID", com::VT_I4, kIn},
                                          {u"vstrQcCateID", com::VT_BSTR, kInOut},
                                          {u"vstrDB", com::VT_BSTR, kIn},
                                          {u"vstrErr", com::VT_BSTR, kInOut}};
com::HRESULT InvokeGetQcCate(com::IUnknown* self, VARIANT* a, VARIANT* ret) {
  VARIANT_BOOL b = com::VARIANT_FALSE;
  return com::BoolResult(
      Self(self)->GetQcCate(a[0].lVal, a[1].pbstrVal, a[2].bstrVal, a[3].pbstrVal, &b), b, ret);
}

constexpr ParamDesc kCheckRightParams[] = {{u"vblnRead", com::VT_BOOL, kInOut},
                                           {u"vblnEdit", com::VT_BOOL, kInOut},
                                           {u"vstrDB", com::VT_BSTR, kIn},
                                           {u"vstrErr", com::VT_BSTR, kInOut}};
com::HRESULT InvokeCheckRight(com::IUnknown* self, VARIANT* a, VARIANT* ret) {
  VARIANT_BOOL b = com::VARIANT_FALSE;
  return com::BoolResult(
      Self(self)->CheckRight(a[0].pboolVal, a[1].pboolVal, a[2].bstrVal, a[3].pbstrVal, &b), b,
      ret);
}

constexpr ParamDesc kSetImageParams[] = {{u"vblnClear", com::VT_BOOL, kIn},
                                         {u"vlngArtID", com::VT_I4, kIn},
                                         {u"vvarImage", com::VT_VARIANT, kIn},
                                         {u"vstrDB", com::VT_BSTR, kIn},
                                         {u"vstrErr", com::VT_BSTR, kInOut}};
com::HRESULT InvokeSetImage(com::IUnknown* self, VARIANT* a, VARIANT* ret) {
  VARIANT_BOOL b = com::VARIANT_FALSE;
  return com::BoolResult(
      Self(self)->SetImage(a[0].boolVal, a[1].lVal, a[2], a[3].bstrVal, a[4].pbstrVal, &b), b, ret);
}

constexpr ParamDesc kGetImageParams[] = {{u"vlngArtID", com::VT_I4, kIn},
                                         {u"vvarImage", com::VT_VARIANT, kInOut},
                                         {u"vstrDB", com::VT_BSTR, kIn},
                                         {u"vstrErr", com::VT_BSTR, kInOut}};
com::HRESULT InvokeGetImage(com::IUnknown* self, VARIANT* a, VARIANT* ret) {
  VARIANT_BOOL b = com::VARIANT_FALSE;
  return com::BoolResult(
      Self(self)->GetImage(a[0].lVal, a[1].pvarVal, a[2].bstrVal, a[3].pbstrVal, &b), b, ret);
}

// 0x60030008 and 0x60030009 belong to no member.
constexpr com::MethodDesc kMethods[] = {
    {u"BillList", 0x60030000, kBillListParams, kRetRecordset, &InvokeBillList},
    {u"GetAQLRst", 0x60030001, kGetAQLRstParams, kRetRecordset, &InvokeGetAQLRst},
    {u"QcCateRst", 0x60030002, kQcCateRstParams, kRetRecordset, &InvokeQcCateRst},
    {u"AddNew", 0x60030003, kWriteParams, kRetBool, &InvokeAddNew},
    {u"Edit", 0x60030004, kWriteParams, kRetBool, &InvokeEdit},
    {u"Delete", 0x60030005, kDeleteParams, kRetBool, &InvokeDelete},
    {u"GetContent", 0x60030006, kGetContentParams, kRetRecordset, &InvokeGetContent},
    {u"GetQcCate", 0x60030007, kGetQcCateParams, kRetBool, &InvokeGetQcCate},
    {u"CheckRight", 0x6003000A, kCheckRightParams, kRetBool, &InvokeCheckRight},
    {u"SetImage", 0x6003000B, kSetImageParams, kRetBool, &InvokeSetImage},
    {u"GetImage", 0x6003000C, kGetImageParams, kRetBool, &InvokeGetImage},
};

const com::InterfaceDesc kInterface{
    u"_QC_ArtQc",
    kIidQC_ArtQc,
    1,
    1,
    com::TYPEFLAG_FHIDDEN | com::TYPEFLAG_FDUAL | com::TYPEFLAG_FNONEXTENSIBLE |
        com::TYPEFLAG_FOLEAUTOMATION,
    kMethods,
};

const com::AliasDesc kAlias{u"QC_ArtQc___v0",      kIidQC_ArtQcV0, 1, 0,
                            com::TYPEFLAG_FHIDDEN, &kInterface};

// Installed into a COM+ application, the class requires a transaction.
constexpr com::CustomData kClassCustom[] = {{com::kTxRequired, 0}};

const com::CoClassDesc kClass{
    u"QC_ArtQc", kClsidQC_ArtQc, 1, 1, com::TYPEFLAG_FCANCREATE, &kInterface, kClassCustom,
    kProgId,     u"Apartment",
};

constexpr std::u16string_view kImports[] = {u"stdole2", u"ADODB 2.5"};
const com::InterfaceDesc* const kInterfaces[] = {&kInterface};
const com::CoClassDesc* const kClasses[] = {&kClass};
const com::AliasDesc* const kAliases[] = {&kAlias};

const com::TypeLibDesc kLibrary{
    u"Orlinde", kLibId, 1, 1, 0x409, u"QC_物品质检文档", kImports, kInterfaces, kClasses, kAliases,
};

}  // namespace

const com::InterfaceDesc& _QC_ArtQc::Desc() {
  return kInterface;
}
const com::TypeLibDesc* _QC_ArtQc::Lib() {
  return &kLibrary;
}

}  // namespace orlinde
