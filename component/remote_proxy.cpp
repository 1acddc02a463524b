/*
 * Creates a _QC_ArtQc proxy over a given remote call channel and refuses requests for other
 * interfaces.
 */
#include "component/remote_proxy.h"

#include "interfaces/qc_artqc.h"
#include "platform/remote/dual_proxy.h"

namespace orlinde {
namespace {

REMOTE_DUAL_PROXY(QC_ArtQcProxy, _QC_ArtQc, ORLINDE_QC_ARTQC_METHODS);

}  // namespace

com::HRESULT CreateRemoteProxy(com::REFIID iid, remote::IRemoteCall* remote, void** ppv) {
  // Cleared first, so a refused interface leaves the caller with null.
  if (ppv) *ppv = nullptr;
  if (iid != _QC_ArtQc::iid) return com::E_NOINTERFACE;
  return QC_ArtQcProxy::Create(remote, ppv);
}

}  // namespace orlinde
