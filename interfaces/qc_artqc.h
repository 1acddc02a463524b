// Orlinde.QC_ArtQc, the QC document component, as its clients see it: the fixed identities and
// the dual interface _QC_ArtQc, generated from its method list.
#pragma once

#include <cstdint>

#include "platform/ado/ado.h"
#include "platform/com/dispatch.h"
#include "platform/com/method_list.h"
#include "platform/com/types.h"

namespace orlinde {

using com::BSTR;
using com::HRESULT;
using com::VARIANT;
using com::VARIANT_BOOL;

// Fixed identities; clients and the registry refer to them, so they never change.
inline constexpr com::GUID kLibId = com::MakeGuid("2755ED45-478F-436B-90E3-9F8282564DDE");
// The type description publishes this same constant, so the ID that clients read there and the one
// the interface answers to cannot drift apart.
inline constexpr com::IID kIidQC_ArtQc = com::MakeGuid("F992977E-FC6D-4704-A74D-E231777D41D8");
// Identifies the class, not the interface: DllGetClassObject compares the requested class with it
// and answers CLASS_E_CLASSNOTAVAILABLE for any other.
inline constexpr com::CLSID kClsidQC_ArtQc = com::MakeGuid("3A7EEA5A-827A-4DE4-9A72-AA1EC8EDFDBD");
// The interface ID of the earlier version, carried by the alias QC_ArtQc___v0.
inline constexpr com::IID kIidQC_ArtQcV0 = com::MakeGuid("21C8A164-44B5-469E-AEDB-ABE62E9E6356");

// The type description carries this text as the ProgID of the class. Clients may spell it out
// themselves, as examples/client.cpp does, so a change here would not reach them and their
// creation call would ask for a name no longer registered.
inline constexpr char16_t kProgId[] = u"Orlinde.QC_ArtQc";

// _QC_ArtQc in function-table order after IDispatch's seven methods (see method_list.h).
// Dispatch IDs 0x60030008 and 0x60030009 belong to no member.
// clang-format off
#define ORLINDE_QC_ARTQC_METHODS(METHOD, RESERVED, GAP)                                       \
  /* Lookup lists. */                                                                          \
  METHOD(BillList, 0x60030000, ado::_Recordset*,                                               \
         (std::int32_t, vlngArtID, In), (BSTR, vstrDB, In), (BSTR, vstrErr, InOut))            \
  METHOD(GetAQLRst, 0x60030001, ado::_Recordset*,                                              \
         (BSTR, vstrDB, In), (BSTR, vstrErr, InOut))                                           \
  METHOD(QcCateRst, 0x60030002, ado::_Recordset*,                                              \
         (BSTR, vstrDB, In), (BSTR, vstrErr, InOut))                                           \
  /* Document writing. */                                                                      \
  METHOD(AddNew, 0x60030003, VARIANT_BOOL,                                                     \
         (std::int32_t, vlngArtID, In), (BSTR, vstrQcCateID, In),                              \
         (ado::_Recordset*, vrstDetail, In), (BSTR, vstrDB, In), (BSTR, vstrErr, InOut))       \
  METHOD(Edit, 0x60030004, VARIANT_BOOL,                                                       \
         (std::int32_t, vlngArtID, In), (BSTR, vstrQcCateID, In),                              \
         (ado::_Recordset*, vrstDetail, In), (BSTR, vstrDB, In), (BSTR, vstrErr, InOut))       \
  METHOD(Delete, 0x60030005, VARIANT_BOOL,                                                     \
         (std::int32_t, vlngArtID, In), (BSTR, vstrDB, In), (BSTR, vstrErr, InOut))            \
  /* Document reading. */                                                                      \
  METHOD(GetContent, 0x60030006, ado::_Recordset*,                                             \
         (std::int32_t, vlngArtID, In), (BSTR, vstrArtCode, InOut), (BSTR, vstrArtName, InOut), \
         (BSTR, vstrQcCateID, InOut), (BSTR, vstrQcCateName, InOut), (BSTR, vstrDB, In),       \
         (BSTR, vstrErr, InOut))                                                               \
  METHOD(GetQcCate, 0x60030007, VARIANT_BOOL,                                                  \
         (std::int32_t, vlngArtID, In), (BSTR, vstrQcCateID, InOut), (BSTR, vstrDB, In),       \
         (BSTR, vstrErr, InOut))                                                               \
  /* Access rights. */                                                                         \
  METHOD(CheckRight, 0x6003000A, VARIANT_BOOL,                                                 \
         (VARIANT_BOOL, vblnRead, InOut), (VARIANT_BOOL, vblnEdit, InOut), (BSTR, vstrDB, In), \
         (BSTR, vstrErr, InOut))                                                               \
  /* Pictures. */                                                                              \
  METHOD(SetImage, 0x6003000B, VARIANT_BOOL,                                                   \
         (VARIANT_BOOL, vblnClear, In), (std::int32_t, vlngArtID, In),                         \
         (VARIANT, vvarImage, In), (BSTR, vstrDB, In), (BSTR, vstrErr, InOut))                 \
  METHOD(GetImage, 0x6003000C, VARIANT_BOOL,                                                   \
         (std::int32_t, vlngArtID, In), (VARIANT, vvarImage, InOut), (BSTR, vstrDB, In),       \
         (BSTR, vstrErr, InOut))
// clang-format on

struct _QC_ArtQc : com::IDispatch {
  using BaseInterface = com::IDispatch;
  // Lets code that knows only the interface type find its ID; CreateRemoteProxy compares the
  // requested interface with it before it builds a proxy.
  static constexpr com::IID iid = kIidQC_ArtQc;
  // Defined in component/typelib.cpp. The reference is to a constant with static storage, so it
  // stays valid after the call and callers have nothing to release.
  static const com::InterfaceDesc& Desc();
  // Points to the library's static description and is never null, which is why registration
  // dereferences it without a test. DllGetTypeLibDesc hands out the same pointer, so the caller
  // must not free it.
  static const com::TypeLibDesc* Lib();

  // Declares one function per list entry, and the order of the entries fixes the function-table
  // slots. The class's overrides, the type description, the proxy and the interceptor expand the
  // same list, so an edit there changes them all together, while early-bound clients already built
  // keep calling the old slots. Slots and dispatch IDs are separate numberings: CheckRight is the
  // ninth entry, so it takes slot 16 after IDispatch's seven, yet its ID ends in 0A (ten) where an
  // unbroken count from 00 would give 08.
  COM_DECLARE_INTERFACE(ORLINDE_QC_ARTQC_METHODS)

 protected:
  // Protected, so nobody can delete an object through an interface pointer; its lifetime is
  // governed by AddRef and Release. It is also not virtual, because a virtual destructor would add
  // entries of its own to the function table that clients rely on.
  ~_QC_ArtQc() = default;
};

}  // namespace orlinde
