// CheckRight and the two gates built on it. The rights live with Felvaro.SM_User; nothing is
// kept here between calls.
#include <string>
#include <string_view>

#include "component/frame.h"
#include "component/messages.h"
#include "component/qc_artqc.h"
#include "component/rights.h"
#include "interfaces/sm_user.h"
#include "platform/complus/complus.h"
#include "shared/share_bus.h"

namespace orlinde {

using namespace std::literals;

// The interface entry: no C++ exception may cross it, so whatever CheckRightRaising throws is
// turned into an error by Trapped and returned as the code that Report gives.
HRESULT QC_ArtQc::CheckRight(VARIANT_BOOL* vblnRead, VARIANT_BOOL* vblnEdit, BSTR vstrDB,
                             BSTR* vstrErr, VARIANT_BOOL* result) {
  try {
    CheckRightRaising(vblnRead, vblnEdit, vstrDB, vstrErr, result);
    return com::S_OK;
  } catch (...) {
    try {
      return frame::Trapped(std::current_exception()).Report();
    } catch (...) {
      // Building the report can itself throw, for example when memory runs out; a bare failure
      // code needs nothing more.
      return com::E_FAIL;
    }
  }
}

// A true result means only that the question was answered; the rights themselves are in vblnRead
// and vblnEdit, which stay unwritten when there is no answer.
void QC_ArtQc::CheckRightRaising(VARIANT_BOOL* vblnRead, VARIANT_BOOL* vblnEdit, BSTR vstrDB,
                                 BSTR* vstrErr, VARIANT_BOOL* result) {
  frame::Frame f(u"Orlinde.CheckRight"sv, frame::Cleanup::kPlain, result, vstrErr);
  com::ComPtr<felvaro::_SM_User> user;
  f.Holds(user);
  f.RunRaising([&] {
    user = complus::CreateInstanceIn<felvaro::_SM_User>(f.Context(), felvaro::kProgId);
    com::LocalBstr codes(kRightCodes);
    com::Bstr grant;
    VARIANT_BOOL answered = com::VARIANT_FALSE;
    com::check(user->QueryRights(codes.get(), grant.out(), vstrDB, vstrErr, &answered));
    // The call can succeed and still give no answer. QueryRights was handed vstrErr itself, so
    // Fail gets no message that would overwrite its text.
    if (!answered) return f.Fail();
    user.Reset();
    const Grants g = ParseGrants(grant.view());
    *vblnRead = g.read ? com::VARIANT_TRUE : com::VARIANT_FALSE;
    *vblnEdit = g.maintain ? com::VARIANT_TRUE : com::VARIANT_FALSE;
    return f.Succeed();
  });
}

// The gates ask CheckRight on this very object, so that its vote lands on this call's context;
// whatever it writes into its error text stays here.
bool QC_ArtQc::ReadRight(BSTR vstrDB) {
  return frame::TrapOnly(u"Orlinde.ReadRight", false, [&] {
    // Start as false because CheckRightRaising leaves the rights untouched when it gets no answer.
    VARIANT_BOOL read = com::VARIANT_FALSE, edit = com::VARIANT_FALSE, ok = com::VARIANT_FALSE;
    com::Bstr err;
    CheckRightRaising(&read, &edit, vstrDB, err.out(), &ok);
    // Both are needed: a user with read but not maintain gives ok and read true, edit false, so
    // this gate passes and EditRight refuses.
    return ok != com::VARIANT_FALSE && read != com::VARIANT_FALSE;
  });
}

bool QC_ArtQc::EditRight(BSTR vstrDB) {
  return frame::TrapOnly(u"Orlinde.EditRight", false, [&] {
    VARIANT_BOOL read = com::VARIANT_FALSE, edit = com::VARIANT_FALSE, ok = com::VARIANT_FALSE;
    com::Bstr err;
    CheckRightRaising(&read, &edit, vstrDB, err.out(), &ok);
    return ok != com::VARIANT_FALSE && edit != com::VARIANT_FALSE;
  });
}

// The language comes first because a refusal is worded in it. On false the caller must still end
// its frame with Fail.
bool QC_ArtQc::Admitted(const frame::Frame& f, Needs needs, BSTR vstrDB, BSTR* vstrErr,
                        std::u16string& lang, ado::Connection& cnn) {
  if (!GetUserLang(lang, com::BstrView(vstrDB), vstrErr)) return false;
  std::int32_t refusal = 0;
  // A write outside a transaction is refused with 10040 before its right is asked.
  if (needs == Needs::kMaintainInTransaction && !f.Context()->IsInTransaction()) {
    refusal = 10040;
  } else if (needs == Needs::kRead ? !ReadRight(vstrDB) : !EditRight(vstrDB)) {
    refusal = needs == Needs::kRead ? 10090 : 10100;
  }
  if (refusal != 0) {
    frame::Assign(vstrErr, Showmsg(refusal, lang, u""));
    return false;
  }
  cnn = ado::Connection::Create();
  // Opened only once every gate has passed; the connection belongs to the caller, whose frame
  // closes it on failure.
  OpenConnection(cnn, com::BstrView(vstrDB));
  return true;
}

}  // namespace orlinde
