// Proxies of objects that live on an application server. A class whose client registry names
// a remote server (platform/remote/settings.h) is created there by com::CoCreateInstance: the
// caller gets a proxy that implements IDispatch from the class's type description, which the
// host hands out once per connection, and, when the interface's server library is registered
// on the client (its type library), the dual interface's early-bound methods as well.
//
// Arguments and results travel by value: texts, numbers, Booleans, byte arrays, Null and
// Empty, and recordsets as client-side recordsets with their fields' names, types and sizes.
// By-reference arguments are written back after the call. A failed call returns the host's
// HRESULT with its error info; a host that cannot be reached fails with
// RPC_S_SERVER_UNAVAILABLE, a connection lost during a call or a call past its deadline with
// RPC_S_CALL_FAILED. A proxy is called on the thread that created it (RPC_E_WRONG_THREAD
// elsewhere), over that thread's connection to the host, kept alive between calls.
#pragma once

#include <cstdint>

#include "platform/com/dispatch.h"
#include "platform/com/types.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

namespace remote {

using com::DISPID;
using com::HRESULT;
using com::REFCLSID;
using com::REFIID;
using com::VARIANT;

// What the early-bound side of a proxy calls. args: the method's parameters in declaration
// order, by-value ones as values of their declared type, by-reference ones as VT_BYREF
// pointing at the caller's storage; retval receives the result. Returns the method's own
// HRESULT, with error info set when it failed.
struct IRemoteCall : com::IUnknown {
  static constexpr com::IID iid = com::MakeGuid("0C9B4E27-5D3A-4F61-8E2B-7A1D6C93F405");
  virtual HRESULT CallMethod(DISPID id, VARIANT* args, std::uint32_t count, VARIANT* retval) = 0;

 protected:
  ~IRemoteCall() = default;
};

// The early-bound side of a proxy for interface iid, made by the server library that describes
// the interface: it holds a reference to `remote` and answers every other interface through it.
using DllGetInterfaceProxyFn = HRESULT (*)(REFIID iid, IRemoteCall* remote, void** ppv);

// Creates the class on its remote server, or S_FALSE when the class is served in process.
HRESULT ActivateRemote(REFCLSID clsid, REFIID riid, void** ppv);

// A host serves its classes in process: from this call on, this process ignores the
// redirections of the registry (which it may share with its clients), so it can never pass
// a call on to itself or to another host.
void ServeInProcessOnly();

// The number of connections this thread made to the server of the class so far, for tests
// that show a connection is reused; 0 when it has made none.
unsigned ThreadConnectsTo(REFCLSID clsid);

}  // namespace remote
