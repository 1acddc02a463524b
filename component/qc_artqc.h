// The class QC_ArtQc, which implements the dual interface _QC_ArtQc (interfaces/qc_artqc.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "interfaces/qc_artqc.h"
#include "platform/ado/ado.h"
#include "platform/com/dispatch.h"
#include "platform/com/method_list.h"
#include "platform/com/unknown.h"
#include "platform/complus/complus.h"

namespace orlinde {

namespace frame {
class Frame;
}

// The implementation. Stateless: everything a call needs lives in the call's frame.
class QC_ArtQc final : public com::ComObject<QC_ArtQc, com::DispatchImpl<_QC_ArtQc>> {
 public:
  // The eleven methods of _QC_ArtQc.
  COM_DECLARE_OVERRIDES(ORLINDE_QC_ARTQC_METHODS)

 private:
  // The gates of the document methods: whether the current user holds the read right or
  // the maintain right. No vote of their own, never a fault towards the caller. Virtual so
  // that they follow the eleven public methods in the class's own method table.
  virtual bool ReadRight(BSTR vstrDB);
  virtual bool EditRight(BSTR vstrDB);

  // How the document methods open, in this order: the caller's language from the session
  // component (into `lang`), the call's transaction for a method that writes, the gate of
  // the right it needs, then `cnn` created and opened on the database. False when the call
  // is refused: the error text says why (the session component's own text, or the refusal in
  // the caller's language) and the method takes the failure exit. A fault in the open is the
  // method's own fault exit.
  enum class Needs { kRead, kMaintain, kMaintainInTransaction };
  bool Admitted(const frame::Frame& f, Needs needs, BSTR vstrDB, BSTR* vstrErr,
                std::u16string& lang, ado::Connection& cnn);

  friend class QC_ArtQcTestPeer;  // lets tests reach the gates inside a real context

  // CheckRight's frame with an untrapped fault raised as com::Error instead of returned as
  // a failed call, so that the gates above can trap it as their own.
  void CheckRightRaising(VARIANT_BOOL* vblnRead, VARIANT_BOOL* vblnEdit, BSTR vstrDB, BSTR* vstrErr,
                         VARIANT_BOOL* result);
};

}  // namespace orlinde
