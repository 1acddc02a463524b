/*
 * Makes objects that live on an application server usable as local COM objects. ActivateRemote
 * finds the server of a class, has Describe fetch the type description over the thread's HostLink
 * and wraps both in a RemoteObject. Late-bound calls run through DispInvoke, a CallTarget and
 * ClassDescription::Invoker; early-bound ones come from a proxy made by the interface's library.
 * Both meet in CallMethod, whose Call encodes the arguments, exchanges them with the host and
 * spreads the answer over by-reference arguments, result and error info. Links are kept per
 * thread, so calls must stay on the creating thread.
 */
#include "platform/remote/proxy.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ado/ado.h"
#include "platform/com/activation.h"
#include "platform/com/error.h"
#include "platform/com/typeinfo.h"
#include "platform/com/utf.h"
#include "platform/registry/registry.h"
#include "platform/remote/recordsets.h"
#include "platform/remote/settings.h"
#include "platform/remote/transport.h"
#include "platform/wire/com_values.h"
#include "platform/wire/wire.h"

namespace remote {
namespace {

constexpr char16_t kSource[] = u"Orlinde.Remote";

HRESULT Fail(HRESULT h, std::u16string description) {
  com::SetErrorInfo(kSource, std::move(description));
  return h;
}

std::u16string U16(std::string_view s) {
  return com::Utf8ToUtf16(s);
}

// The class's interface as the host describes it, in the form IDispatch is served from. It
// owns every text and list the description's views point into.
class ClassDescription {
 public:
  // Built in order, because later descriptions point into earlier lists: the parameter lists
  // first, then the methods that refer to them, and the interface last. Nothing is added to
  // params_ or methods_ afterwards, so those views stay valid as long as this object.
  ClassDescription(wire::ClassShape shape) : shape_(std::move(shape)) {
    params_.reserve(shape_.methods.size());
    for (const auto& m : shape_.methods) {
      auto& list = params_.emplace_back();
      for (const auto& p : m.params) {
        list.push_back({Keep(p.name), p.vt, p.flags, Keep(p.iface)});
      }
    }
    for (std::size_t i = 0; i < shape_.methods.size(); ++i) {
      const auto& m = shape_.methods[i];
      com::ParamDesc ret{u"", m.retvalVt,
                         static_cast<std::uint8_t>(com::PARAMFLAG_FOUT | com::PARAMFLAG_FRETVAL),
                         Keep(m.retvalIface)};
      // VT_EMPTY marks a method without a result, so its return slot must not be flagged as an
      // output.
      if (m.retvalVt == com::VT_EMPTY) ret.flags = 0;
      methods_.push_back({Keep(m.name), m.dispid, params_[i], ret, &Invoker});
    }
    iface_.name = Keep(shape_.interfaceName);
    iface_.iid = com::ParseGuid(std::u16string_view(shape_.iid)).value_or(com::GUID_NULL);
    iface_.major = 1;
    iface_.minor = 0;
    iface_.flags = com::TYPEFLAG_FDUAL | com::TYPEFLAG_FOLEAUTOMATION;
    iface_.methods = methods_;
  }

  const com::InterfaceDesc& Interface() const { return iface_; }
  const wire::ClassShape& Shape() const { return shape_; }
  // methods_ and shape_.methods run in parallel: the index found in one picks the wire shape in
  // the other. Null for an ID the class does not have.
  const wire::MethodShape* Method(DISPID id) const {
    for (std::size_t i = 0; i < methods_.size(); ++i) {
      if (methods_[i].dispid == id) return &shape_.methods[i];
    }
    return nullptr;
  }

  // DispInvoke's way into the remote call: `self` is the CallTarget of the call.
  static HRESULT Invoker(com::IUnknown* self, VARIANT* args, VARIANT* retval);

 private:
  // A deque leaves its elements where they are when it grows at the end. In a vector, short
  // strings that hold their characters inside the object would move and leave earlier views
  // dangling.
  std::u16string_view Keep(const std::u16string& s) { return texts_.emplace_back(s); }

  wire::ClassShape shape_;
  std::deque<std::u16string> texts_;
  std::vector<std::vector<com::ParamDesc>> params_;
  std::vector<com::MethodDesc> methods_;
  com::InterfaceDesc iface_{};
};

// Type information handed to clients keeps the description it points into alive.
class RemoteTypeInfo final : public com::ComObject<RemoteTypeInfo, com::ITypeInfo> {
 public:
  explicit RemoteTypeInfo(std::shared_ptr<const ClassDescription> d) : d_(std::move(d)) {}
  HRESULT GetInterfaceDesc(const com::InterfaceDesc** out) override {
    if (!out) return com::E_POINTER;
    *out = &d_->Interface();
    return com::S_OK;
  }
  HRESULT GetTypeLibDesc(const com::TypeLibDesc** out) override {
    if (!out) return com::E_POINTER;
    *out = nullptr;
    // Success with a null description: the host describes an interface, but no type library around
    // it.
    return com::S_OK;
  }

 private:
  std::shared_ptr<const ClassDescription> d_;
};

// What one thread knows of one host: the connection, and the class descriptions fetched on
// it, which stay valid while the connection does.
struct HostLink {
  std::shared_ptr<Connection> connection;
  unsigned descriptionsOf = 0;  // the connection count the cache belongs to
  std::map<std::u16string, std::shared_ptr<const ClassDescription>> descriptions;
};

// The map is thread_local, so it needs no lock. Links are shared because each RemoteObject keeps
// the one it was created with; objects of one thread with the same endpoint key use one connection
// and one description cache.
std::shared_ptr<HostLink> ThreadLink(const Endpoint& e) {
  thread_local std::map<std::string, std::shared_ptr<HostLink>> links;
  auto& link = links[e.Key()];
  if (!link) {
    link = std::make_shared<HostLink>();
    link->connection = ThreadConnection(e);
  }
  return link;
}

HRESULT FromTransport(const TransportError& e) {
  return Fail(e.hresult, e.description);
}

// An answer that is not a call's outcome: what the host said, as a failed call.
HRESULT FromStatus(const Endpoint& e, const Reply& r) {
  // At most 300 bytes of the body go into the message, without trailing line ends, so a long error
  // page does not flood the error text.
  std::string reason = r.body.substr(0, 300);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  std::string text = "The application server " + e.Display() + " answered " +
                     std::to_string(r.status) + (reason.empty() ? "" : ": " + reason);
  // The status picks the HRESULT: 401 and 403 are a denied access, 503 is a busy server, and the
  // rest, say 404 or 500, a failed call.
  if (r.status == 401 || r.status == 403) return Fail(com::E_ACCESSDENIED, U16(text));
  if (r.status == 503) return Fail(RPC_S_SERVER_TOO_BUSY, U16(text));
  return Fail(RPC_S_CALL_FAILED, U16(text));
}

std::string DescribeRequest(const std::u16string& className) {
  return wire::EncodeDescribeRequest(com::Utf16ToUtf8(className));
}

// The class as the host knows it, by the name the client created it with.
HRESULT Describe(HostLink& link, const RemoteClass& rc, const std::u16string& className,
                 Clock::time_point deadline, std::shared_ptr<const ClassDescription>* out) {
  Connection& c = *link.connection;
  // The cache counts only for the connection it was filled on. After a reconnect Connects() has
  // moved on and the class is asked for again, since the host may have changed in between.
  if (link.descriptionsOf == c.Connects()) {
    auto it = link.descriptions.find(className);
    if (it != link.descriptions.end()) {
      *out = it->second;
      return com::S_OK;
    }
  }
  Reply r;
  try {
    r = c.Exchange("POST", "/v1/describe", DescribeRequest(className), deadline);
  } catch (const TransportError& e) {
    // Activation sends nothing that runs: a host lost during it was never reached for a call.
    return Fail(RPC_S_SERVER_UNAVAILABLE, e.description);
  }
  if (r.status != 200) return FromStatus(rc.endpoint, r);
  try {
    if (!wire::IsClassDescription(r.body)) {
      // The host could not create the class: its outcome says why.
      wire::CallOutcome o = wire::DecodeOutcome(r.body, wire::MethodShape{});
      if (o.error) com::SetErrorInfo(o.error->source, o.error->description);
      // A success code without a description must still fail, because the caller goes on to use
      // the description.
      return com::FAILED(o.hresult) ? o.hresult : com::E_UNEXPECTED;
    }
    auto d = std::make_shared<const ClassDescription>(wire::DecodeClassShape(r.body));
    // Compared again because Exchange may itself have connected. On first use both counts are 0
    // and the map is empty; once the exchange has opened connection 1, the map is cleared, stamped
    // 1 and then filled, so the next lookup finds the class.
    if (link.descriptionsOf != c.Connects()) {
      link.descriptions.clear();
      link.descriptionsOf = c.Connects();
    }
    link.descriptions[className] = d;
    *out = std::move(d);
    return com::S_OK;
  } catch (const wire::DecodeError& e) {
    return Fail(RPC_S_CALL_FAILED, u"The application server " + U16(rc.endpoint.Display()) +
                                       u" described " + className + u" unreadably: " +
                                       U16(e.what()));
  }
}

class RemoteObject;

// The object DispInvoke calls the invoker on: the proxy and the method being invoked.
struct CallTarget final : com::IUnknown {
  // Not a counted reference: the target lives on Invoke's stack for one DispInvoke call, while
  // Invoke's caller holds the object. For the same reason AddRef and Release below count nothing.
  RemoteObject* object;
  DISPID id;
  std::uint32_t count;  // the method's parameters, as DispInvoke passes them
  CallTarget(RemoteObject* o, DISPID i, std::uint32_t n) : object(o), id(i), count(n) {}
  HRESULT QueryInterface(REFIID, void** ppv) override {
    if (ppv) *ppv = nullptr;
    return com::E_NOINTERFACE;
  }
  com::ULONG AddRef() override { return 1; }
  com::ULONG Release() override { return 1; }
};

// Writes a by-reference argument back from the host's answer.
HRESULT WriteBack(const wire::Value& v, const wire::ParamShape& p, VARIANT& arg) {
  com::Variant value;
  try {
    value = ToVariant(v, p.vt);
  } catch (const com::Error& e) {
    return e.Report();
  } catch (const wire::DecodeError& e) {
    return Fail(RPC_S_CALL_FAILED,
                u"The answer's " + p.name + u" does not fit its type: " + U16(e.what()));
  }
  // A by-value parameter, or a reference without storage, has nowhere to write to, so the value is
  // dropped.
  if (!(arg.vt & com::VT_BYREF) || !arg.byref) return com::S_OK;
  VARIANT& src = value.raw();
  // The typed cases check the answer's type before they touch the caller's variable, so a mismatch
  // leaves the old value in place. A string or object already there is released before the new one
  // replaces it.
  switch (arg.vt & com::VT_TYPEMASK) {
    case com::VT_VARIANT:
      com::VariantClear(arg.pvarVal);
      *arg.pvarVal = value.Detach();
      return com::S_OK;
    case com::VT_BSTR:
      if (src.vt != com::VT_BSTR) break;
      com::SysFreeString(*arg.pbstrVal);
      *arg.pbstrVal = src.bstrVal;
      // The string now belongs to the caller; src is emptied so that the destructor of value does
      // not free it too. The object case below does the same.
      com::VariantInit(&src);
      return com::S_OK;
    case com::VT_BOOL:
      if (src.vt != com::VT_BOOL) break;
      *arg.pboolVal = src.boolVal;
      return com::S_OK;
    case com::VT_I4:
      if (src.vt != com::VT_I4) break;
      *arg.plVal = src.lVal;
      return com::S_OK;
    case com::VT_DISPATCH:
      if (src.vt != com::VT_DISPATCH) break;
      if (*arg.ppdispVal) (*arg.ppdispVal)->Release();
      *arg.ppdispVal = src.pdispVal;
      com::VariantInit(&src);
      return com::S_OK;
    default:
      break;
  }
  return Fail(RPC_S_CALL_FAILED, u"The answer's " + p.name + u" does not fit its type");
}

// One reference count serves both bases. Counting is not bound to a thread, but Invoke and Call
// are held to owner_, the thread whose connection link_ uses.
class RemoteObject final : public com::IDispatch, public IRemoteCall {
 public:
  RemoteObject(RemoteClass rc, std::shared_ptr<HostLink> link,
               std::shared_ptr<const ClassDescription> desc, std::u16string className)
      : rc_(std::move(rc)),
        link_(std::move(link)),
        desc_(std::move(desc)),
        className_(std::move(className)),
        owner_(std::this_thread::get_id()) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return com::E_POINTER;
    *ppv = nullptr;
    if (riid == com::IUnknown::iid || riid == com::IDispatch::iid) {
      *ppv = static_cast<com::IDispatch*>(this);
    } else if (riid == IRemoteCall::iid) {
      *ppv = static_cast<IRemoteCall*>(this);
    } else if (riid == desc_->Interface().iid) {
      // Returned without the AddRef below: the pointer belongs to a separate early-bound proxy,
      // which has its own count and holds a reference to this object.
      return EarlyBound(riid, ppv);
    }
    if (!*ppv) return com::E_NOINTERFACE;
    AddRef();
    return com::S_OK;
  }
  com::ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  com::ULONG Release() override {
    // The acquire-release order lets the thread that deletes the object see what other threads
    // wrote before they released it.
    com::ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;  // reference-counted
    return n;
  }

  HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    if (!count) return com::E_POINTER;
    *count = 1;
    return com::S_OK;
  }
  HRESULT GetTypeInfo(std::uint32_t index, com::LCID, com::ITypeInfo** out) override {
    if (!out) return com::E_POINTER;
    *out = nullptr;
    if (index != 0) return com::E_INVALIDARG;
    *out = com::MakeObject<RemoteTypeInfo>(desc_).Detach();
    return com::S_OK;
  }
  HRESULT GetIDsOfNames(REFIID, char16_t** names, std::uint32_t count, com::LCID,
                        DISPID* ids) override {
    return com::DispGetIDsOfNames(desc_->Interface(), names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, com::LCID, std::uint16_t flags, com::DISPPARAMS* params,
                 VARIANT* result, com::EXCEPINFO* excep, std::uint32_t* argErr) override {
    // Refused before DispInvoke starts on the arguments. Call checks again because early-bound
    // calls reach it without passing here.
    if (HRESULT h = CheckThread(); com::FAILED(h)) return h;
    const com::MethodDesc* m = com::FindMethod(desc_->Interface(), id);
    // The invoker's signature has no argument count, so the target carries it; it is 0 for an ID
    // the description lacks.
    CallTarget target(this, id, m ? static_cast<std::uint32_t>(m->params.size()) : 0);
    return com::DispInvoke(&target, desc_->Interface(), id, flags, params, result, excep, argErr);
  }

  HRESULT CallMethod(DISPID id, VARIANT* args, std::uint32_t count, VARIANT* retval) override;
  HRESULT Call(DISPID id, VARIANT* args, std::uint32_t count, VARIANT* retval);

 private:
  ~RemoteObject() = default;

  HRESULT CheckThread() const {
    if (std::this_thread::get_id() == owner_) return com::S_OK;
    return Fail(RPC_E_WRONG_THREAD, u"The proxy of " + className_ +
                                        u" is called on a thread other than the one that "
                                        u"created it");
  }

  HRESULT EarlyBound(REFIID riid, void** ppv);

  RemoteClass rc_;
  std::shared_ptr<HostLink> link_;
  std::shared_ptr<const ClassDescription> desc_;
  std::u16string className_;
  std::thread::id owner_;
  std::atomic<com::ULONG> refs_{1};
};

HRESULT ClassDescription::Invoker(com::IUnknown* self, VARIANT* args, VARIANT* retval) {
  auto* t = static_cast<CallTarget*>(self);
  return static_cast<IRemoteCall*>(t->object)->CallMethod(t->id, args, t->count, retval);
}

HRESULT RemoteObject::CallMethod(DISPID id, VARIANT* args, std::uint32_t count, VARIANT* retval) {
  // Nothing may leave a COM method as an exception.
  return com::Guard([&] { return Call(id, args, count, retval); });
}

HRESULT RemoteObject::Call(DISPID id, VARIANT* args, std::uint32_t count, VARIANT* retval) {
  if (HRESULT h = CheckThread(); com::FAILED(h)) return h;
  const wire::MethodShape* m = desc_->Method(id);
  if (!m) return com::DISP_E_MEMBERNOTFOUND;
  const std::size_t n = m->params.size();
  // The list must be complete: for a method with three parameters, two arguments are refused
  // before anything is sent.
  if (count != n) return com::DISP_E_BADPARAMCOUNT;
  if (n && !args) return com::E_POINTER;
  // Set early, so that the caller can clear it after a later failure without freeing garbage.
  if (retval) com::VariantInit(retval);

  wire::CallRequest request;
  request.progId = com::Utf16ToUtf8(className_);
  request.method = com::Utf16ToUtf8(m->name);
  std::string body;
  for (std::size_t i = 0; i < n; ++i) {
    try {
      request.params.emplace_back(m->params[i].name, wire::ReadValue(args[i]));
    } catch (const com::Error& e) {
      // Nothing is sent: a value that cannot be read cannot travel.
      return Fail(com::E_INVALIDARG, u"The argument " + m->params[i].name +
                                         u" cannot be passed to the application server: " +
                                         e.description());
    } catch (const std::exception&) {
      return Fail(com::E_INVALIDARG, u"The argument " + m->params[i].name +
                                         u" cannot be passed to the application server");
    }
  }
  try {
    body = wire::EncodeRequest(request);
  } catch (const std::bad_alloc&) {
    return com::E_OUTOFMEMORY;
  }
  // The body now holds the values; dropping the read copies keeps large ones from sitting in
  // memory twice during the exchange.
  request.params.clear();

  // The answer is read as it arrives: its rows are made while the rest is still on its way.
  Reply reply;
  wire::CallOutcome o;
  try {
    // Each call gets the full rc_.deadline, counted from here and not from the start of encoding.
    // The reader fills o while Exchange runs, and o is used only after the status check below.
    reply = link_->connection->Exchange("POST", "/v1/call", body, Clock::now() + rc_.deadline,
                                        [&](const wire::ReadMore& more, std::uint64_t length) {
                                          o = wire::DecodeOutcomeForClient(
                                              more, static_cast<std::size_t>(length), *m);
                                        });
  } catch (const TransportError& e) {
    // Unlike in Describe, the transport's own code is kept: it tells a host that was never reached
    // from a connection lost when the method may already have run.
    return FromTransport(e);
  } catch (const wire::DecodeError& e) {
    return Fail(RPC_S_CALL_FAILED, u"The application server " + U16(rc_.endpoint.Display()) +
                                       u" gave an unreadable answer: " + U16(e.what()));
  }
  if (reply.status != 200) return FromStatus(rc_.endpoint, reply);

  // By-reference arguments come back whatever the outcome, as the in-process call leaves
  // what the method wrote before it failed.
  for (const auto& [name, value] : o.out) {
    for (std::size_t i = 0; i < n; ++i) {
      // Matched by name, so the host may list the outputs in its own order or leave some out; a
      // name that no parameter has is passed over.
      if (m->params[i].name != name) continue;
      if (HRESULT h = WriteBack(value, m->params[i], args[i]); com::FAILED(h)) return h;
    }
  }
  if (com::FAILED(o.hresult)) {
    HRESULT h = o.hresult;
    // For example, DISP_E_EXCEPTION with the number E_ACCESSDENIED returns E_ACCESSDENIED. A
    // number that is not a failure, such as 0, leaves DISP_E_EXCEPTION in place, so a failed call
    // cannot turn into a success.
    if (o.error) {
      // A late-bound failure reports the method's own HRESULT as the error's number.
      if (h == com::DISP_E_EXCEPTION && com::FAILED(o.error->number)) h = o.error->number;
      com::SetErrorInfo(o.error->source, o.error->description);
    }
    return h;
  }
  if (retval && m->retvalVt != com::VT_EMPTY) {
    try {
      *retval = ToVariant(o.result, m->retvalVt).Detach();
    } catch (const com::Error& e) {
      return e.Report();
    }
  }
  // Success codes other than S_OK, such as S_FALSE, reach the caller unchanged.
  return o.hresult;
}

// The interface's library as the client registry names it: Interface\{iid}\TypeLib, then
// TypeLib\{libid}\<version>\0\linux.
HRESULT InterfaceLibrary(REFIID iid, std::string* path) {
  const std::u16string key = u"Interface\\" + com::FormatGuidW(iid) + u"\\TypeLib";
  std::u16string libid, version;
  if (reg::GetString(reg::HKEY_CLASSES_ROOT, key, u"", &libid) != reg::ERROR_SUCCESS ||
      reg::GetString(reg::HKEY_CLASSES_ROOT, key, u"Version", &version) != reg::ERROR_SUCCESS) {
    return com::E_NOINTERFACE;
  }
  unsigned major = 0, minor = 0;
  // The value is read as two decimal numbers, while the key below is spelled in hexadecimal:
  // "1.10" is looked up under "1.a". Text without both numbers counts as no library.
  if (std::sscanf(com::Utf16ToUtf8(version).c_str(), "%u.%u", &major, &minor) != 2) {
    return com::E_NOINTERFACE;
  }
  char ver[32];
  std::snprintf(ver, sizeof ver, "%x.%x", major, minor);
  std::u16string file;
  if (reg::GetString(reg::HKEY_CLASSES_ROOT,
                     u"TypeLib\\" + libid + u"\\" + U16(ver) + u"\\0\\linux", u"",
                     &file) != reg::ERROR_SUCCESS) {
    return com::E_NOINTERFACE;
  }
  *path = com::Utf16ToUtf8(file);
  return com::S_OK;
}

HRESULT RemoteObject::EarlyBound(REFIID riid, void** ppv) {
  std::string path;
  if (HRESULT h = InterfaceLibrary(riid, &path); com::FAILED(h)) return h;
  void* fn = nullptr;
  if (com::FAILED(com::GetServerEntry(path, "DllGetInterfaceProxy", &fn)) || !fn) {
    // A missing library only means that there is no early binding on this client. IDispatch still
    // works, so the lookup must not leave error info behind.
    com::ClearErrorInfo();
    return com::E_NOINTERFACE;
  }
  // The new proxy gets this object as its IRemoteCall, so early-bound calls enter at CallMethod
  // and skip Invoke and DispInvoke.
  return reinterpret_cast<DllGetInterfaceProxyFn>(fn)(riid, static_cast<IRemoteCall*>(this), ppv);
}

}  // namespace

HRESULT ActivateRemote(REFCLSID clsid, REFIID riid, void** ppv) {
  std::optional<RemoteClass> rc;
  if (HRESULT h = FindRemoteClass(clsid, &rc); com::FAILED(h)) return h;
  // S_FALSE means the class is served in process. A settings lookup that failed has already
  // returned its error above, so it does not pass for a local class.
  if (!rc) return com::S_FALSE;
  // The host knows the class by the name the client registry gives it.
  std::u16string className = com::FormatGuidW(clsid);
  {
    com::BSTR progId = nullptr;
    // Without a ProgID the class goes by its GUID text. That is no failure of the creation, so
    // error info from the lookup is cleared below.
    if (com::SUCCEEDED(com::ProgIDFromCLSID(clsid, &progId))) className = com::BstrView(progId);
    com::SysFreeString(progId);
    com::ClearErrorInfo();
  }
  auto link = ThreadLink(rc->endpoint);
  std::shared_ptr<const ClassDescription> desc;
  // Fetched before the object exists, because QueryInterface and the calls rely on the
  // description. The deadline covers this exchange; later calls get their own.
  if (HRESULT h = Describe(*link, *rc, className, Clock::now() + rc->deadline, &desc);
      com::FAILED(h)) {
    return h;
  }
  // Created holding one reference, which the query below takes over or drops.
  auto* obj = new RemoteObject(std::move(*rc), std::move(link), std::move(desc), className);
  HRESULT h = obj->QueryInterface(riid, ppv);
  // After a successful query its reference keeps the object alive, for the dual interface through
  // the early-bound proxy. After a failed one this release is the last and deletes the object.
  static_cast<com::IDispatch*>(obj)->Release();
  return h;
}

void ServeInProcessOnly() {
  // Takes out the activator installed at load, so it must run before the first creation that has
  // to stay in process.
  com::SetRemoteActivator(nullptr);
}

unsigned ThreadConnectsTo(REFCLSID clsid) {
  std::optional<RemoteClass> rc;
  // Also 0 for a class served in process and for settings that cannot be read, so 0 alone does not
  // show that a class is remote but not yet connected.
  if (com::FAILED(FindRemoteClass(clsid, &rc)) || !rc) return 0;
  return ThreadConnection(rc->endpoint)->Connects();
}

namespace {
// Installed when the platform library loads, so that the first creation already looks.
const bool kInstalled = [] {
  com::SetRemoteActivator(&ActivateRemote);
  // The constant exists so that its initializer runs at load; its value carries no information.
  return true;
}();
}  // namespace

}  // namespace remote
