// The type description of library Felvaro: the interface _SM_User from its method list (the
// three operations it serves) and the class SM_User, which supports a transaction.
#include <string_view>

#include "interfaces/sm_user.h"
#include "platform/com/method_list.h"
#include "platform/com/typeinfo.h"

namespace felvaro {
namespace {

COM_DESCRIBE_METHODS(Methods, _SM_User, FELVARO_SM_USER_METHODS);

const com::InterfaceDesc kInterface{
    u"_SM_User",
    kIidSM_User,
    1,
    0,
    com::TYPEFLAG_FHIDDEN | com::TYPEFLAG_FDUAL | com::TYPEFLAG_FNONEXTENSIBLE |
        com::TYPEFLAG_FOLEAUTOMATION,
    Methods::methods,
};

constexpr com::CustomData kClassCustom[] = {{com::kTxSupported, 0}};

const com::CoClassDesc kClass{
    u"SM_User", kClsidSM_User, 1, 0, com::TYPEFLAG_FCANCREATE, &kInterface, kClassCustom,
    kProgId,    u"Apartment",
};

constexpr std::u16string_view kImports[] = {u"stdole2"};
const com::InterfaceDesc* const kInterfaces[] = {&kInterface};
const com::CoClassDesc* const kClasses[] = {&kClass};

const com::TypeLibDesc kLibrary{
    u"Felvaro", kLibId, 1, 0, 0x409, u"ERP user session", kImports, kInterfaces, kClasses, {},
};

}  // namespace

const com::InterfaceDesc& _SM_User::Desc() {
  return kInterface;
}
const com::TypeLibDesc* _SM_User::Lib() {
  return &kLibrary;
}

}  // namespace felvaro
