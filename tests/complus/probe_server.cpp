// The probe server: an in-process server of configurable test classes, built like any other
// server of the platform (self-registration, type library, interceptor factory).
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ado/ado.h"
#include "platform/com/activation.h"
#include "platform/com/error.h"
#include "platform/com/typeinfo.h"
#include "platform/com/utf.h"
#include "platform/complus/complus.h"
#include "platform/complus/server.h"
#include "platform/registry/registry.h"
#include "tests/complus/probe.h"

namespace probe {
namespace {

// Names this server as the source of the errors thrown below.
constexpr char16_t kSource[] = u"Orlinde.Test.Probe";

// One counter for the objects of all classes here. It is atomic because objects may be made on
// several threads at once; the first object gets 1.
std::atomic<LONG> g_serial{0};

// Empty text gives no parts at all, while an empty field between separators is kept: "a||b" gives
// "a", "" and "b", and "a|" gives "a" and "". Write with an empty list therefore opens no
// connection and goes straight to its votes.
std::vector<std::u16string> Split(std::u16string_view text, char16_t sep) {
  std::vector<std::u16string> parts;
  if (text.empty()) return parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(sep, start);
    // The second argument of substr is a length, so a found separator needs end - start, while
    // npos takes the rest. For "ab|c" the first round takes two characters from 0, the second
    // everything from 3.
    parts.emplace_back(text.substr(start, end == std::u16string_view::npos ? end : end - start));
    if (end == std::u16string_view::npos) return parts;
    start = end + 1;
  }
}

// Casts the votes one by one, in order, on the context of the object now running. Empty text asks
// for no context at all, so it succeeds even where there is none. A bad letter stops the run, but
// the votes before it stand: "CX" calls SetComplete and then returns E_INVALIDARG.
HRESULT Cast(std::u16string_view votes) {
  if (votes.empty()) return com::S_OK;
  com::ComPtr<complus::IObjectContext> ctx;
  if (HRESULT h = complus::GetObjectContext(&ctx); com::FAILED(h)) return h;
  for (char16_t v : votes) {
    // The default case leaves this value as it is, which is how an unknown letter becomes a
    // failure.
    HRESULT h = com::E_INVALIDARG;
    switch (v) {
      case u'C':
        h = ctx->SetComplete();
        break;
      case u'A':
        h = ctx->SetAbort();
        break;
      case u'E':
        h = ctx->EnableCommit();
        break;
      case u'D':
        h = ctx->DisableCommit();
        break;
      default:
        break;
    }
    if (com::FAILED(h)) return h;
  }
  return com::S_OK;
}

// Stands for a resource manager whose commit fails after the statements went well.
class FailingResource final : public complus::TransactionResource {
 public:
  // With this answer the resources commit one after another, so the place of this one in the order
  // of enlistment decides what has already been committed when Commit throws.
  bool CanPrepare() const override { return false; }
  void Prepare() override {}
  // The transaction tests look for this text in the error their caller gets.
  void Commit() override { throw com::Error(com::E_FAIL, kSource, u"the disk is full"); }
  void Rollback() noexcept override {}
};

// One implementation stands behind every class id of this server. It has no state but its serial
// number, so what differs between the classes comes from their descriptions and from the factory
// that DllGetClassObject picks, not from this code.
class ProbeObject final : public com::ComObject<ProbeObject, ITxProbe> {
 public:
  ProbeObject() : serial_(++g_serial) {}

  // Handles the entries from left to right and votes only after the last one. "db|!fail-commit"
  // with value 9 inserts 9 through db and then enlists the failing resource behind it. An error
  // thrown on the way skips the votes.
  HRESULT Write(BSTR connections, LONG value, BSTR votes) override {
    return com::Guard([&] {
      for (const std::u16string& cs : Split(com::BstrView(connections), u'|')) {
        if (cs == u"!fail-commit") {
          std::shared_ptr<complus::Transaction> tx = complus::CurrentTransaction();
          // The failing resource needs a transaction to join, so this entry works only in an
          // object that runs in one.
          if (!tx) throw com::Error(com::E_UNEXPECTED, kSource, u"no transaction");
          tx->Enlist("probe:fail-commit", std::make_shared<FailingResource>());
          continue;
        }
        // Each entry gets a connection of its own, closed before the next is opened. Naming one
        // database twice therefore tests two connections to it and leaves two rows.
        ado::Connection cn = ado::Connection::Create();
        cn.Open(cs);
        // The value is a LONG, so its text is digits with perhaps a minus sign and needs no
        // quoting in the statement.
        cn.Execute(u"INSERT INTO t (v) VALUES (" + com::Utf8ToUtf16(std::to_string(value)) + u")",
                   nullptr, ado::adCmdText | ado::adExecuteNoRecords);
        cn.Close();
      }
      return Cast(com::BstrView(votes));
    });
  }

  // Tells the caller how the object sees its surroundings. Having no context is an answer here and
  // not an error: the flags stay 0, caller stays null, and the call succeeds as long as votes is
  // empty, since Cast needs a context for any letter.
  HRESULT Probe(BSTR votes, LONG* instance, LONG* inTransaction, LONG* hasContext,
                BSTR* caller) override {
    if (!instance || !inTransaction || !hasContext || !caller) return com::E_POINTER;
    *instance = serial_;
    *inTransaction = 0;
    *hasContext = 0;
    *caller = nullptr;
    com::ComPtr<complus::IObjectContext> ctx;
    if (com::SUCCEEDED(complus::GetObjectContext(&ctx)) && ctx) {
      *hasContext = 1;
      *inTransaction = ctx->IsInTransaction() ? 1 : 0;
      // A failure here returns before the votes are cast, with the instance number and both flags
      // already filled in.
      if (HRESULT h = ctx->GetOriginalCallerName(caller); com::FAILED(h)) return h;
    }
    return Cast(com::BstrView(votes));
  }

  // The caller owns the child it gets: Detach gives up the local reference without releasing it.
  // If Create throws, the result stays null, as it was set before the guarded part.
  HRESULT CreateChild(BSTR progId, LONG inContext, ITxProbe** child) override {
    if (!child) return com::E_POINTER;
    *child = nullptr;
    return com::Guard([&] {
      com::ComPtr<ITxProbe> p = Create(com::BstrView(progId), inContext != 0);
      *child = p.Detach();
      return com::S_OK;
    });
  }

  // Does the child's work and the object's own vote within a single call. The child's HRESULT goes
  // to childResult and does not fail this method, so with childVotes "A" and votes "C" the body
  // itself returns S_OK, and it is the commit afterwards that reports the abort to the outside
  // caller.
  HRESULT CallChild(BSTR progId, LONG inContext, BSTR connections, LONG value, BSTR childVotes,
                    BSTR votes, HRESULT* childResult) override {
    if (!childResult) return com::E_POINTER;
    return com::Guard([&] {
      com::ComPtr<complus::IObjectContext> mine;
      // Taken before the child exists, to be compared with the context found after the child's
      // call. It also makes the method fail at once for an object without a context.
      com::check(complus::GetObjectContext(&mine));
      com::ComPtr<ITxProbe> child = Create(com::BstrView(progId), inContext != 0);
      *childResult = child->Write(connections, value, childVotes);
      com::ComPtr<complus::IObjectContext> after;
      com::check(complus::GetObjectContext(&after));
      // While the child ran, its own context may have been the current one. The same pointer must
      // be current again now, or the votes below would be cast on the wrong context.
      if (after.get() != mine.get()) {
        throw com::Error(com::E_UNEXPECTED, kSource, u"the caller's context was not restored");
      }
      // Drops this method's reference to the child before the object casts its own votes.
      child.Reset();
      return Cast(com::BstrView(votes));
    });
  }

  // Blocks until count callers have arrived under one key, or fails after 30 seconds. The statics
  // are shared by all objects in the process, so different objects can meet. Arrivals are never
  // taken back, even after a timeout, so a key serves for one meeting only: with count 2, a third
  // caller finds 3 and passes at once.
  HRESULT Meet(BSTR key, LONG count) override {
    static std::mutex mutex;
    static std::condition_variable arrived;
    static std::map<std::u16string, LONG> present;
    std::unique_lock lock(mutex);
    const std::u16string k(com::BstrView(key));
    ++present[k];
    arrived.notify_all();
    // The wait gives up the mutex, which lets the others in to be counted. The condition is tested
    // before sleeping, so the last to arrive does not depend on a notification.
    const bool met =
        arrived.wait_for(lock, std::chrono::seconds(30), [&] { return present[k] >= count; });
    return met ? com::S_OK : com::E_FAIL;
  }

  // Keeps one connection open over two meetings, so that a test can act between the two
  // statements. With value 1 and key "k" it inserts 1, meets at "k.written", waits at "k.go" and
  // then inserts 2.
  HRESULT WriteAcross(BSTR connection, LONG value, BSTR key, BSTR votes) override {
    return com::Guard([&] {
      ado::Connection cn = ado::Connection::Create();
      cn.Open(com::BstrView(connection));
      auto insert = [&](LONG v) {
        cn.Execute(u"INSERT INTO t (v) VALUES (" + com::Utf8ToUtf16(std::to_string(v)) + u")",
                   nullptr, ado::adCmdText | ado::adExecuteNoRecords);
      };
      insert(value);
      // Two keys are needed because Meet never lowers its counts. With one key the second meeting
      // would find two arrivals already there and would not wait.
      for (const char16_t* step : {u".written", u".go"}) {
        com::Bstr at(std::u16string(com::BstrView(key)) + step);
        // A meeting that times out throws here, so the second row is not written without the other
        // side's consent.
        com::check(Meet(at.get(), 2));
      }
      insert(value + 1);
      cn.Close();
      return Cast(com::BstrView(votes));
    });
  }

  // Lets the context pointer outlive the call in which it was obtained. The caller receives a
  // counted reference and has to release it.
  HRESULT HandOutContext(com::IUnknown** context) override {
    if (!context) return com::E_POINTER;
    *context = nullptr;
    com::ComPtr<complus::IObjectContext> ctx;
    if (HRESULT h = complus::GetObjectContext(&ctx); com::FAILED(h)) return h;
    *context = ctx.Detach();
    return com::S_OK;
  }

  // Succeeds only if count callers are inside at the same time, each with its connection still
  // open. Were the calls run one after another, the first would wait out Meet's 30 seconds and
  // fail. The row count is stored before the meeting, so it is set even then.
  HRESULT ReadAndMeet(BSTR connection, BSTR key, LONG count, LONG* rows) override {
    if (!rows) return com::E_POINTER;
    return com::Guard([&] {
      ado::Connection cn = ado::Connection::Create();
      cn.Open(com::BstrView(connection));
      ado::Recordset rs = cn.Execute(u"SELECT COUNT(*) AS n FROM t");
      *rows = rs.Fields(u"n").Value().ToI4();
      rs.Close();
      com::check(Meet(key, count));
      cn.Close();
      return Cast(u"C");
    });
  }

  // Finds out whether two calls under one key were ever inside together. Looking both on entry and
  // on leaving lets the earlier caller notice one that came later. If the later one has already
  // left again, it saw a count of 2 on its own entry, so at least one of the two reports 1.
  HRESULT Occupy(BSTR key, LONG* overlaps) override {
    if (!overlaps) return com::E_POINTER;
    static std::mutex mutex;
    static std::map<std::u16string, int> inside;
    const std::u16string k(com::BstrView(key));
    bool overlapped = false;
    {
      std::lock_guard lock(mutex);
      overlapped = ++inside[k] > 1;
    }
    // Sleeps without the mutex. Holding it would keep the other callers out and hide the very
    // overlap being looked for.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
      std::lock_guard lock(mutex);
      overlapped = overlapped || inside[k] > 1;
      // Leaves only after the second look, so that the count compared with 1 still includes this
      // call.
      --inside[k];
    }
    *overlaps = overlapped ? 1 : 0;
    return com::S_OK;
  }

  // Shows what a call in progress sees when a registry value changes under it, and what a child
  // created afterwards gets. The caller owns both returned strings.
  HRESULT ReadAcrossChange(BSTR key, BSTR name, BSTR newValue, BSTR progId, BSTR* before,
                           BSTR* after, LONG* childInTransaction) override {
    if (!before || !after || !childInTransaction) return com::E_POINTER;
    return com::Guard([&] {
      const std::u16string k(com::BstrView(key)), n(com::BstrView(name));
      std::u16string text;
      // The result is not looked at, so a value that cannot be read does not end the call.
      reg::GetString(reg::HKEY_CLASSES_ROOT, k, n, &text);
      *before = com::Bstr(text).Detach();
      reg::LSTATUS written = reg::ERROR_SUCCESS;
      // The change is made on another thread because the question is what this thread sees in the
      // middle of its call. Joining at once puts the write before the second read and keeps the
      // locals captured by reference alive for the thread.
      std::thread([&] {
        written = reg::SetString(reg::HKEY_CLASSES_ROOT, k, n, com::BstrView(newValue));
        std::u16string seen;
        if (written == reg::ERROR_SUCCESS &&
            reg::GetString(reg::HKEY_CLASSES_ROOT, k, n, &seen) == reg::ERROR_SUCCESS &&
            seen != com::BstrView(newValue)) {
          written = reg::ERROR_BADDB;  // that thread must read the file as it is now
        }
      }).join();
      if (written != reg::ERROR_SUCCESS) return com::E_FAIL;
      // Without this, a second read that fails could pass off the first text as the new one.
      text.clear();
      reg::GetString(reg::HKEY_CLASSES_ROOT, k, n, &text);
      *after = com::Bstr(text).Detach();
      com::ComPtr<ITxProbe> child = Create(com::BstrView(progId), true);
      LONG instance = 0, hasContext = 0;
      com::Bstr caller;
      // The null votes count as empty text, so the child only reports and leaves the outcome
      // alone.
      com::check(child->Probe(nullptr, &instance, childInTransaction, &hasContext, caller.out()));
      return com::S_OK;
    });
  }

 private:
  // A child made through the context may share the caller's transaction, depending on its class;
  // one made plainly is independent. The first way throws if no context is current.
  static com::ComPtr<ITxProbe> Create(std::u16string_view progId, bool inContext) {
    if (!inContext) return com::CreateInstance<ITxProbe>(progId);
    com::ComPtr<complus::IObjectContext> ctx;
    com::check(complus::GetObjectContext(&ctx));
    return complus::CreateInstanceIn<ITxProbe>(ctx.get(), progId);
  }

  // Lets a caller tell whether two calls reached the same object or a fresh one.
  const LONG serial_;
};

// Stands between the caller and a ProbeObject. Every method hands its arguments unchanged to the
// binding, which supplies the instance for that call, so no object pointer may be kept here
// between calls. The lambdas capture by reference, which holds because Call returns the method's
// result and so has finished with them. A method added to ITxProbe needs its forwarder here too.
class ProbeInterceptor final : public com::ComObject<ProbeInterceptor, ITxProbe> {
 public:
  explicit ProbeInterceptor(std::shared_ptr<complus::ObjectBinding> binding)
      : binding_(std::move(binding)) {}

  HRESULT Write(BSTR connections, LONG value, BSTR votes) override {
    return binding_->Call<ITxProbe>(
        [&](ITxProbe* p) { return p->Write(connections, value, votes); });
  }
  HRESULT Probe(BSTR votes, LONG* instance, LONG* inTransaction, LONG* hasContext,
                BSTR* caller) override {
    return binding_->Call<ITxProbe>(
        [&](ITxProbe* p) { return p->Probe(votes, instance, inTransaction, hasContext, caller); });
  }
  HRESULT CreateChild(BSTR progId, LONG inContext, ITxProbe** child) override {
    return binding_->Call<ITxProbe>(
        [&](ITxProbe* p) { return p->CreateChild(progId, inContext, child); });
  }
  HRESULT CallChild(BSTR progId, LONG inContext, BSTR connections, LONG value, BSTR childVotes,
                    BSTR votes, HRESULT* childResult) override {
    return binding_->Call<ITxProbe>([&](ITxProbe* p) {
      return p->CallChild(progId, inContext, connections, value, childVotes, votes, childResult);
    });
  }
  HRESULT Meet(BSTR key, LONG count) override {
    return binding_->Call<ITxProbe>([&](ITxProbe* p) { return p->Meet(key, count); });
  }
  HRESULT WriteAcross(BSTR connection, LONG value, BSTR key, BSTR votes) override {
    return binding_->Call<ITxProbe>(
        [&](ITxProbe* p) { return p->WriteAcross(connection, value, key, votes); });
  }
  HRESULT HandOutContext(com::IUnknown** context) override {
    return binding_->Call<ITxProbe>([&](ITxProbe* p) { return p->HandOutContext(context); });
  }
  HRESULT Occupy(BSTR key, LONG* overlaps) override {
    return binding_->Call<ITxProbe>([&](ITxProbe* p) { return p->Occupy(key, overlaps); });
  }
  HRESULT ReadAndMeet(BSTR connection, BSTR key, LONG count, LONG* rows) override {
    return binding_->Call<ITxProbe>(
        [&](ITxProbe* p) { return p->ReadAndMeet(connection, key, count, rows); });
  }
  HRESULT ReadAcrossChange(BSTR key, BSTR name, BSTR newValue, BSTR progId, BSTR* before,
                           BSTR* after, LONG* childInTransaction) override {
    return binding_->Call<ITxProbe>([&](ITxProbe* p) {
      return p->ReadAcrossChange(key, name, newValue, progId, before, after, childInTransaction);
    });
  }

 private:
  std::shared_ptr<complus::ObjectBinding> binding_;
};

using Factory = complus::ClassFactory<ProbeObject, ProbeInterceptor>;

// A factory that makes plain objects only, as a server written without the runtime in mind.
class PlainFactory final : public com::ComObject<PlainFactory, com::IClassFactory> {
 public:
  // QueryInterface takes a reference of its own for the caller. The temporary then drops the first
  // one, so an object asked for an interface it lacks is destroyed here and the result stays null.
  HRESULT CreateInstance(com::IUnknown* outer, com::REFIID riid, void** ppv) override {
    if (!ppv) return com::E_POINTER;
    *ppv = nullptr;
    if (outer) return com::CLASS_E_NOAGGREGATION;
    return com::MakeObject<ProbeObject>()->QueryInterface(riid, ppv);
  }
  // Nothing is counted, as DllCanUnloadNow refuses to unload in any case.
  HRESULT LockServer(int) override { return com::S_OK; }
};

const com::InterfaceDesc kInterface{u"ITxProbe", ITxProbe::iid, 1, 0, 0, {}, u"IUnknown"};

// A class states its transaction attribute through one entry of custom data. kNoneClass has an
// empty list instead.
constexpr std::array<com::CustomData, 1> kRequiredData{{{com::kTxRequired, 0}}};
constexpr std::array<com::CustomData, 1> kRequiresNewData{{{com::kTxRequiresNew, 0}}};
constexpr std::array<com::CustomData, 1> kSupportedData{{{com::kTxSupported, 0}}};
constexpr std::array<com::CustomData, 1> kNotSupportedData{{{com::kTxNotSupported, 0}}};

constexpr com::CLSID kClsidRequired = com::MakeGuid("B7E1C9A2-5D34-4F8E-9A61-2C7D0E4B8F20");
constexpr com::CLSID kClsidRequiresNew = com::MakeGuid("B7E1C9A2-5D34-4F8E-9A61-2C7D0E4B8F21");
constexpr com::CLSID kClsidSupported = com::MakeGuid("B7E1C9A2-5D34-4F8E-9A61-2C7D0E4B8F22");
constexpr com::CLSID kClsidNotSupported = com::MakeGuid("B7E1C9A2-5D34-4F8E-9A61-2C7D0E4B8F23");
constexpr com::CLSID kClsidNone = com::MakeGuid("B7E1C9A2-5D34-4F8E-9A61-2C7D0E4B8F24");
constexpr com::CLSID kClsidPlain = com::MakeGuid("B7E1C9A2-5D34-4F8E-9A61-2C7D0E4B8F25");
constexpr com::CLSID kClsidNoInterceptor = com::MakeGuid("B7E1C9A2-5D34-4F8E-9A61-2C7D0E4B8F26");

const com::CoClassDesc kRequiredClass{
    u"TxRequired", kClsidRequired, 1,         0,      com::TYPEFLAG_FCANCREATE,
    &kInterface,   kRequiredData,  kRequired, u"Both"};
const com::CoClassDesc kRequiresNewClass{
    u"TxRequiresNew", kClsidRequiresNew, 1,      0, com::TYPEFLAG_FCANCREATE, &kInterface,
    kRequiresNewData, kRequiresNew,      u"Both"};
const com::CoClassDesc kSupportedClass{
    u"TxSupported", kClsidSupported, 1,          0,      com::TYPEFLAG_FCANCREATE,
    &kInterface,    kSupportedData,  kSupported, u"Both"};
const com::CoClassDesc kNotSupportedClass{
    u"TxNotSupported", kClsidNotSupported, 1,      0, com::TYPEFLAG_FCANCREATE, &kInterface,
    kNotSupportedData, kNotSupported,      u"Both"};
const com::CoClassDesc kNoneClass{
    u"TxNone", kClsidNone, 1, 0, com::TYPEFLAG_FCANCREATE, &kInterface, {}, kNoAttribute, u"Both"};
const com::CoClassDesc kPlainClass{
    u"Plain",    kClsidPlain,   1,      0,      com::TYPEFLAG_FCANCREATE,
    &kInterface, kRequiredData, kPlain, u"Both"};
// Declares the same attribute as kRequiredClass, but DllGetClassObject gives it a PlainFactory, so
// the declaration asks for something its factory has no interceptor to provide.
const com::CoClassDesc kNoInterceptorClass{
    u"NoInterceptor", kClsidNoInterceptor, 1,      0, com::TYPEFLAG_FCANCREATE, &kInterface,
    kRequiredData,    kNoInterceptor,      u"Both"};

const std::array<const com::InterfaceDesc*, 1> kInterfaces{&kInterface};
// Serves both the type library, and with it registration, and the lookup in DllGetClassObject. A
// new class has to be added here and the array size raised.
const std::array<const com::CoClassDesc*, 7> kClasses{
    &kRequiredClass, &kRequiresNewClass, &kNotSupportedClass, &kSupportedClass,
    &kNoneClass,     &kPlainClass,       &kNoInterceptorClass};

const com::TypeLibDesc kLib{u"OrlindeTxProbe",
                            com::MakeGuid("B7E1C9A2-5D34-4F8E-9A61-2C7D0E4B8F30"),
                            1,
                            0,
                            0x409,
                            u"Object-context probes",
                            {},
                            kInterfaces,
                            kClasses,
                            {}};

}  // namespace
}  // namespace probe

// C linkage keeps the names unmangled and default visibility exports them, so that a loader can
// find the entry points by name.
#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

PROBE_EXPORT com::HRESULT DllGetClassObject(com::REFCLSID clsid, com::REFIID riid, void** ppv) {
  if (!ppv) return com::E_POINTER;
  *ppv = nullptr;
  return com::Guard([&] {
    // Must come before the loop: this class is in kClasses too, and the loop would give it the
    // factory with the interceptor.
    if (clsid == probe::kClsidNoInterceptor) {
      return com::MakeObject<probe::PlainFactory>()->QueryInterface(riid, ppv);
    }
    for (const com::CoClassDesc* c : probe::kClasses) {
      if (c->clsid == clsid) return com::MakeObject<probe::Factory>()->QueryInterface(riid, ppv);
    }
    return com::CLASS_E_CLASSNOTAVAILABLE;
  });
}

PROBE_EXPORT com::HRESULT DllRegisterServer() {
  return com::Guard([] {
    // The address of a function in this library leads to the library's own path, not to that of
    // the program that loaded it.
    return com::RegisterTypeLibServer(
        probe::kLib, com::ModulePath(reinterpret_cast<const void*>(&DllRegisterServer)));
  });
}

PROBE_EXPORT com::HRESULT DllUnregisterServer() {
  return com::Guard([] { return com::UnregisterTypeLibServer(probe::kLib); });
}

PROBE_EXPORT com::HRESULT DllCanUnloadNow() {
  // Always asks to stay loaded, so no count of living objects or locks has to be kept.
  return com::S_FALSE;
}

PROBE_EXPORT const com::TypeLibDesc* DllGetTypeLibDesc() {
  return &probe::kLib;
}
