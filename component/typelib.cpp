// The type description of library Orlinde: the interface _QC_ArtQc from its method list, the
// alias of its earlier version and the class QC_ArtQc. IDispatch, registration and the catalog
// all read it, so they cannot disagree.
#include <string_view>

#include "interfaces/qc_artqc.h"
#include "platform/com/method_list.h"
#include "platform/com/typeinfo.h"

namespace orlinde {
namespace {

COM_DESCRIBE_METHODS(Methods, _QC_ArtQc, ORLINDE_QC_ARTQC_METHODS);

const com::InterfaceDesc kInterface{
    u"_QC_ArtQc",
    kIidQC_ArtQc,
    1,
    1,
    com::TYPEFLAG_FHIDDEN | com::TYPEFLAG_FDUAL | com::TYPEFLAG_FNONEXTENSIBLE |
        com::TYPEFLAG_FOLEAUTOMATION,
    Methods::methods,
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
