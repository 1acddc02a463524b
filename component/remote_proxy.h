// The early-bound side of a proxy of QC_ArtQc on an application server: _QC_ArtQc's vtable,
// generated from its method list, each method forwarded to the remote object
// (platform/remote/dual_proxy.h).
#pragma once

#include "platform/remote/proxy.h"

namespace orlinde {

// For DllGetInterfaceProxy: E_NOINTERFACE for any interface but _QC_ArtQc.
com::HRESULT CreateRemoteProxy(com::REFIID iid, remote::IRemoteCall* remote, void** ppv);

}  // namespace orlinde
