/*
 * Runs the component's clean-up frame, shared routines, right gates and public class inside the
 * object context of a call, and reports what happened to the calling test. A client reaches Probe
 * through ProbeInterceptor, which passes each call to the real object by way of its ObjectBinding.
 * Every Probe method marks the outer database first, then runs the code under test, so the fate of
 * the mark shows which vote won. For Frame, a plan string is parsed into fake recordsets, a
 * connection and a plain object, all writing to one shared Trace. The descriptors and exported
 * functions at the end let the same code be registered as two classes that differ in their
 * transaction setting.
 */
#include "component/messages.h"
#include "component/usage_log.h"
#include "tests/component/probe/probe.h"

#include <memory>
#include <string>
#include <vector>

#include "component/frame.h"
#include "component/qc_artqc.h"
#include "interfaces/sm_user.h"
#include "platform/ado/ado.h"
#include "platform/com/activation.h"
#include "platform/complus/server.h"
#include "shared/share_bus.h"

namespace orlinde {

// The gates are private to the class; the probe reaches them as a test peer.
class QC_ArtQcTestPeer {
 public:
  // Both forwarders hand the database string straight to the gate and return its plain answer, so
  // nothing is added between Gate and the code under test.
  static bool ReadRight(QC_ArtQc& o, BSTR db) { return o.ReadRight(db); }
  static bool EditRight(QC_ArtQc& o, BSTR db) { return o.EditRight(db); }
};

}  // namespace orlinde

namespace probe {
namespace {

using com::VARIANT;

// ---- Fake held objects that record what the frame does to them ------------------------
struct Trace {
  // Entries in the order they happened, joined by semicolons without a trailing one, such as
  // "rs1.State;rs1.Close;rs1.Release".
  std::u16string text;
  void Add(std::u16string_view name, std::u16string_view what) {
    if (!text.empty()) text += u';';
    text.append(name).append(u".").append(what);
  }
};

// What a fake should do wrong. The first two flags make a call fail; the third only sets the
// starting state, and get_State then succeeds and reports closed.
struct Faults {
  bool state = false;
  bool close = false;
  bool closed = false;  // already closed when the clean-up looks at it
};

// Leaves error info behind before returning the failure code, so the failure has a recognisable
// source and text: name "rs1" and what "close" give "rs1 close fault" from "Fake".
HRESULT Fault(std::u16string_view name, std::u16string_view what) {
  com::SetErrorInfo(u"Fake", std::u16string(name) + u" " + std::u16string(what) + u" fault");
  return com::E_FAIL;
}

// The late-binding half of the interface, which both ADO fakes must define to be concrete classes.
// The frame has no need of it.
#define PROBE_NOT_IMPLEMENTED_DISPATCH                                                           \
  HRESULT GetTypeInfoCount(std::uint32_t*) override {                                            \
    return com::E_NOTIMPL;                                                                       \
  }                                                                                              \
  HRESULT GetTypeInfo(std::uint32_t, com::LCID, com::ITypeInfo**) override {                     \
    return com::E_NOTIMPL;                                                                       \
  }                                                                                              \
  HRESULT GetIDsOfNames(com::REFIID, char16_t**, std::uint32_t, com::LCID, com::DISPID*)         \
      override {                                                                                 \
    return com::E_NOTIMPL;                                                                       \
  }                                                                                              \
  HRESULT Invoke(com::DISPID, com::REFIID, com::LCID, std::uint16_t, com::DISPPARAMS*, VARIANT*, \
                 com::EXCEPINFO*, std::uint32_t*) override {                                     \
    return com::E_NOTIMPL;                                                                       \
  }

// A recordset for which only get_State and Close do real work. The other methods answer E_NOTIMPL,
// so a frame that began to use one of them would get a failure instead of a made-up value.
class FakeRecordset final : public com::ComObject<FakeRecordset, ado::_Recordset> {
 public:
  FakeRecordset(std::u16string name, Faults faults, std::shared_ptr<Trace> trace)
      : name_(std::move(name)), faults_(faults), trace_(std::move(trace)), open_(!faults.closed) {}
  // Written from the destructor, so "Release" in the trace means that the last reference has gone,
  // not that some holder dropped its own.
  ~FakeRecordset() override { trace_->Add(name_, u"Release"); }

  PROBE_NOT_IMPLEMENTED_DISPATCH
  HRESULT get_CursorLocation(ado::CursorLocationEnum*) override { return com::E_NOTIMPL; }
  HRESULT put_CursorLocation(ado::CursorLocationEnum) override { return com::E_NOTIMPL; }
  HRESULT Open(VARIANT, VARIANT, ado::CursorTypeEnum, ado::LockTypeEnum, ado::LONG) override {
    return com::E_NOTIMPL;
  }
  HRESULT get_ActiveConnection(VARIANT*) override { return com::E_NOTIMPL; }
  HRESULT putref_ActiveConnection(com::IDispatch*) override { return com::E_NOTIMPL; }
  HRESULT get_State(ado::LONG* out) override {
    // Recorded before the fault check, so a failed attempt also shows in the trace. The same order
    // is kept in Close.
    trace_->Add(name_, u"State");
    // On this path the out value is left untouched; the caller has only the HRESULT and the error
    // info to go by.
    if (faults_.state) return Fault(name_, u"state");
    *out = open_ ? ado::adStateOpen : ado::adStateClosed;
    return com::S_OK;
  }
  HRESULT get_BOF(VARIANT_BOOL*) override { return com::E_NOTIMPL; }
  HRESULT get_EOF(VARIANT_BOOL*) override { return com::E_NOTIMPL; }
  HRESULT get_RecordCount(ado::LONG*) override { return com::E_NOTIMPL; }
  HRESULT MoveFirst() override { return com::E_NOTIMPL; }
  HRESULT MoveNext() override { return com::E_NOTIMPL; }
  HRESULT MovePrevious() override { return com::E_NOTIMPL; }
  HRESULT MoveLast() override { return com::E_NOTIMPL; }
  HRESULT get_Fields(ado::Fields**) override { return com::E_NOTIMPL; }
  HRESULT AddNew() override { return com::E_NOTIMPL; }
  HRESULT Update() override { return com::E_NOTIMPL; }
  HRESULT Close() override {
    trace_->Add(name_, u"Close");
    // A faulted close returns before open_ is cleared, so the object still reports itself open
    // afterwards.
    if (faults_.close) return Fault(name_, u"close");
    open_ = false;
    return com::S_OK;
  }

 private:
  std::u16string name_;
  Faults faults_;
  std::shared_ptr<Trace> trace_;
  bool open_;
};

// The connection twin of FakeRecordset, with the same trace and fault rules. The plan's name for
// it is "cnn".
class FakeConnection final : public com::ComObject<FakeConnection, ado::_Connection> {
 public:
  FakeConnection(std::u16string name, Faults faults, std::shared_ptr<Trace> trace)
      : name_(std::move(name)), faults_(faults), trace_(std::move(trace)), open_(!faults.closed) {}
  ~FakeConnection() override { trace_->Add(name_, u"Release"); }

  PROBE_NOT_IMPLEMENTED_DISPATCH
  HRESULT Open(BSTR, BSTR, BSTR, ado::LONG) override { return com::E_NOTIMPL; }
  HRESULT Close() override {
    trace_->Add(name_, u"Close");
    if (faults_.close) return Fault(name_, u"close");
    open_ = false;
    return com::S_OK;
  }
  HRESULT get_State(ado::LONG* out) override {
    trace_->Add(name_, u"State");
    if (faults_.state) return Fault(name_, u"state");
    *out = open_ ? ado::adStateOpen : ado::adStateClosed;
    return com::S_OK;
  }
  HRESULT Execute(BSTR, VARIANT*, ado::LONG, ado::_Recordset**) override { return com::E_NOTIMPL; }

 private:
  std::u16string name_;
  Faults faults_;
  std::shared_ptr<Trace> trace_;
  bool open_;
};

// Has no state and nothing to close, so its release is the one event it can record.
class FakeObject final : public com::ComObject<FakeObject, com::IUnknown> {
 public:
  FakeObject(std::u16string name, std::shared_ptr<Trace> trace)
      : name_(std::move(name)), trace_(std::move(trace)) {}
  ~FakeObject() override { trace_->Add(name_, u"Release"); }

 private:
  std::u16string name_;
  std::shared_ptr<Trace> trace_;
};

// ---- Plans ----------------------------------------------------------------------------
struct Plan {
  // Names of the objects to create. A name not listed leaves the matching holder empty when the
  // frame cleans up.
  std::vector<std::u16string> make;
  std::vector<std::u16string> faults;  // "rs1.state", "cnn.close", ...
  // Used when the plan has no exit part, so an empty plan is a successful run with no objects.
  std::u16string exit = u"succeed";

  // The match is exact, including case: "RS1" in the plan does not create rs1.
  bool Makes(std::u16string_view n) const {
    for (const auto& m : make)
      if (m == n) return true;
    return false;
  }
  // Collects the flags for one object by comparing whole entries. With "rs1.state,cnn.close",
  // asking for "cnn" sets close alone. Entries with an unknown name or suffix are ignored without
  // an error, so a misspelt fault leaves the object healthy.
  Faults FaultsOf(std::u16string_view n) const {
    Faults f;
    for (const auto& x : faults) {
      if (x == std::u16string(n) + u".state") f.state = true;
      if (x == std::u16string(n) + u".close") f.close = true;
      if (x == std::u16string(n) + u".closed") f.closed = true;
    }
    return f;
  }
};

// Cuts at each separator and drops empty parts: "rs1,,cnn" gives "rs1" and "cnn", and an empty
// text gives an empty list.
std::vector<std::u16string> Split(std::u16string_view s, char16_t sep) {
  std::vector<std::u16string> parts;
  std::size_t from = 0;
  while (from <= s.size()) {
    std::size_t at = s.find(sep, from);
    // The last part has no separator after it, so its end is the end of the text. Moving one past
    // that makes from larger than the size and ends the loop.
    if (at == std::u16string_view::npos) at = s.size();
    if (at > from) parts.emplace_back(s.substr(from, at - from));
    from = at + 1;
  }
  return parts;
}

// Turns "make=rs1,cnn;exit=fail" into two objects, no faults and a refusal. Order does not matter,
// unknown keys are ignored, and a repeated key replaces the earlier value.
Plan ParsePlan(std::u16string_view text) {
  Plan p;
  for (const std::u16string& part : Split(text, u';')) {
    const std::size_t eq = part.find(u'=');
    // A part without an equals sign has no value to take and is skipped.
    if (eq == std::u16string::npos) continue;
    const std::u16string key = part.substr(0, eq);
    const std::u16string value = part.substr(eq + 1);
    if (key == u"make") p.make = Split(value, u',');
    if (key == u"faults") p.faults = Split(value, u',');
    if (key == u"exit") p.exit = value;
  }
  return p;
}

// ---- Marker ---------------------------------------------------------------------------
void Mark(BSTR db) {
  // An empty name means no mark, so a method can be run without touching an outer database.
  if (com::SysStringLen(db) == 0) return;
  ado::Connection cnn = ado::Connection::Create();
  cnn.Open(orlinde::GetCnnString(com::BstrView(db)), u"", u"", -1);
  // The insert yields no rows, and the options say so, so no recordset has to be received or
  // closed.
  cnn.Execute(u"Insert Into ProbeMark (Note) Values ('mark')", nullptr,
              ado::adCmdText | ado::adExecuteNoRecords);
  // The mark's own connection is closed before the routine under test starts. The row still
  // depends on the outcome of the call's transaction.
  cnn.Close();
}

// Gives an empty pointer when there is no context: the result code is not looked at, and raw
// simply stays null. Callers must test for that before voting. Attach takes over the reference
// received, so none is added here.
com::ComPtr<complus::IObjectContext> CurrentContext() {
  complus::IObjectContext* raw = nullptr;
  complus::GetObjectContext(&raw);
  return com::ComPtr<complus::IObjectContext>::Attach(raw);
}

// ---- The probe ------------------------------------------------------------------------
class Probe final : public com::ComObject<Probe, com::DispatchImpl<_Probe>> {
 public:
  HRESULT Frame(std::int32_t kind, BSTR plan, BSTR db, BSTR* err, BSTR* trace,
                VARIANT_BOOL* result) override {
    return com::Guard([&] {
      // Done before the frame exists, so a failure to write the mark is not handled by the frame
      // and does not show in the trace.
      Mark(db);
      const Plan p = ParsePlan(com::BstrView(plan));
      // Shared because each fake writes to it from its destructor and may be destroyed after the
      // code that created it has ended.
      auto t = std::make_shared<Trace>();
      HRESULT h;
      {
        // These holders live in an inner block so that they are gone before the trace text is
        // copied out below. Without the block, releases that happen at the end of their scope
        // would be missing from the result.
        ado::Recordset rs1, rs2;
        ado::Connection cnn;
        com::ComPtr<com::IUnknown> obj;
        // Kind 0 selects the plain clean-up; every other number selects the tolerant one. The
        // frame is declared after the holders, so it is destroyed before them.
        orlinde::frame::Frame f(
            u"Probe.Frame",
            kind == 0 ? orlinde::frame::Cleanup::kPlain : orlinde::frame::Cleanup::kTolerant,
            result, err);
        // The four are handed over while still empty; the body below fills only those the plan
        // makes. The argument order is the clean-up order that tests compare with the trace.
        f.Holds(rs1, rs2, cnn, obj);
        h = f.Run([&] {
          auto recordset = [&](std::u16string_view n) {
            return ado::Recordset(
                com::MakeObject<FakeRecordset>(std::u16string(n), p.FaultsOf(n), t));
          };
          if (p.Makes(u"rs1")) rs1 = recordset(u"rs1");
          if (p.Makes(u"rs2")) rs2 = recordset(u"rs2");
          if (p.Makes(u"cnn")) {
            cnn = ado::Connection(com::MakeObject<FakeConnection>(u"cnn", p.FaultsOf(u"cnn"), t));
          }
          if (p.Makes(u"obj")) obj = com::MakeObject<FakeObject>(u"obj", t);
          // The three ways out of a routine: a refusal through Fail, a thrown error, or Succeed.
          // Objects are made before this choice, so each exit has the same things to clean up. An
          // exit word that is not known counts as success.
          if (p.exit == u"fail") return f.Fail(u"probe refusal");
          if (p.exit == u"fault") throw com::Error(1234, u"ProbeSrc", u"probe fault");
          return f.Succeed();
        });
      }
      *trace = com::Bstr(t->text).Detach();
      // Returned after the trace is stored, so a test can read the trace even when the frame gave
      // a failure code.
      return h;
    });
  }

  HRESULT GetUserLang(BSTR* lang, BSTR db, BSTR* err, VARIANT_BOOL* result) override {
    *result = com::VARIANT_FALSE;
    return com::Guard([&] {
      Mark(db);
      // The routine works on its own copy, so the caller's string is still intact if a fault
      // leaves the call before the exchange below.
      std::u16string code(com::BstrView(*lang));
      const bool ok = orlinde::GetUserLang(code, com::BstrView(db), err);
      // An in/out string belongs to the callee while it is being replaced: the old one is freed
      // here, and the new one is detached so that the caller owns it.
      com::SysFreeString(*lang);
      *lang = com::Bstr(code).Detach();
      *result = ok ? com::VARIANT_TRUE : com::VARIANT_FALSE;
      return com::S_OK;
    });
  }

  HRESULT MakeLog(BSTR desc, BSTR db, std::int32_t finalVote, BSTR* err,
                  VARIANT_BOOL* result) override {
    *result = com::VARIANT_FALSE;
    return com::Guard([&] {
      Mark(db);
      const bool ok = orlinde::MakeLog(com::BstrView(desc), com::BstrView(db), err);
      *result = ok ? com::VARIANT_TRUE : com::VARIANT_FALSE;
      // Cast after the routine's own vote, which it therefore replaces. This lets a test see
      // whether a later vote in the same context can change the outcome.
      if (finalVote != 0) {
        auto ctx = CurrentContext();
        if (!ctx) return com::CONTEXT_E_NOCONTEXT;
        // Only 1 commits; any other number except 0 aborts.
        com::check(finalVote == 1 ? ctx->SetComplete() : ctx->SetAbort());
      }
      return com::S_OK;
    });
  }

  HRESULT Gate(std::int32_t which, BSTR db, VARIANT_BOOL* result) override {
    *result = com::VARIANT_FALSE;
    return com::Guard([&] {
      Mark(db);
      // Made directly instead of through activation, so the gate runs in the context of this call
      // and its vote is this call's vote. CallInner takes the other way and activates the class.
      auto qc = com::MakeObject<orlinde::QC_ArtQc>();
      const bool ok = which == 0 ? orlinde::QC_ArtQcTestPeer::ReadRight(*qc, db)
                                 : orlinde::QC_ArtQcTestPeer::EditRight(*qc, db);
      *result = ok ? com::VARIANT_TRUE : com::VARIANT_FALSE;
      return com::S_OK;
    });
  }

  HRESULT CallInner(BSTR method, BSTR db, BSTR innerDb, BSTR* err, VARIANT_BOOL* result) override {
    *result = com::VARIANT_FALSE;
    return com::Guard([&] {
      Mark(db);
      auto ctx = CurrentContext();
      if (!ctx) return com::CONTEXT_E_NOCONTEXT;
      // Activated through the context, so the inner object joins this call's transaction but votes
      // for itself. The probe's later SetComplete then shows whether an inner vote to abort still
      // decides the outcome.
      auto qc = complus::CreateInstanceIn<orlinde::_QC_ArtQc>(ctx.get(), orlinde::kProgId);
      const std::u16string_view m = com::BstrView(method);
      VARIANT_BOOL b = com::VARIANT_FALSE;
      if (m == u"GetAQLRst") {
        ado::_Recordset* rs = nullptr;
        // A failing call leaves the method here, before the probe votes. SessionInTx differs: it
        // keeps the code and votes anyway.
        com::check(qc->GetAQLRst(innerDb, err, &rs));
        b = rs ? com::VARIANT_TRUE : com::VARIANT_FALSE;
        // Only the presence of a recordset is reported. The raw pointer carries a reference that
        // must be given back here.
        if (rs) rs->Release();
      } else if (m == u"Delete") {
        com::check(qc->Delete(1, innerDb, err, &b));
      } else if (m == u"CheckRight") {
        VARIANT_BOOL read = com::VARIANT_FALSE, edit = com::VARIANT_FALSE;
        com::check(qc->CheckRight(&read, &edit, innerDb, err, &b));
      } else {
        // Leaves before the vote, so an unknown method name casts none. The mark has already been
        // written by then.
        return com::E_INVALIDARG;
      }
      // The inner object is let go before the probe casts its own vote.
      qc.Reset();
      *result = b;
      com::check(ctx->SetComplete());
      return com::S_OK;
    });
  }

  HRESULT SessionInTx(BSTR op, BSTR db, BSTR innerDb, BSTR* err, VARIANT_BOOL* result) override {
    *result = com::VARIANT_FALSE;
    return com::Guard([&] {
      Mark(db);
      auto ctx = CurrentContext();
      if (!ctx) return com::CONTEXT_E_NOCONTEXT;
      auto user = complus::CreateInstanceIn<felvaro::_SM_User>(ctx.get(), felvaro::kProgId);
      const std::u16string_view o = com::BstrView(op);
      VARIANT_BOOL b = com::VARIANT_FALSE;
      // Receives the text the session component returns and frees it at the end of the call; tests
      // see only the answer flag, err and the HRESULT.
      com::Bstr out;
      // Stays in place for an unknown op, which still goes on to the vote and returns this code at
      // the end.
      HRESULT h = com::E_INVALIDARG;
      if (o == u"QueryRights") {
        const com::Bstr codes(u"QC1301,QC1302");
        h = user->QueryRights(codes.get(), out.out(), innerDb, err, &b);
      } else if (o == u"QueryUserLang") {
        h = user->QueryUserLang(out.out(), innerDb, err, &b);
      }
      user.Reset();
      *result = b;
      // The probe itself would commit; only the session component's vote can doom it.
      com::check(ctx->SetComplete());
      return h;
    });
  }
};

// What clients hold in place of a Probe. Each method repeats its arguments unchanged inside a call
// through the binding, which supplies the object to run on. A method added to _Probe needs a
// forwarder here as well as an implementation in Probe.
class ProbeInterceptor final : public com::ComObject<ProbeInterceptor, com::DispatchImpl<_Probe>> {
 public:
  explicit ProbeInterceptor(std::shared_ptr<complus::ObjectBinding> b) : b_(std::move(b)) {}
  HRESULT Frame(std::int32_t kind, BSTR plan, BSTR db, BSTR* err, BSTR* trace,
                VARIANT_BOOL* result) override {
    return b_->Call<_Probe>(
        [&](_Probe* o) { return o->Frame(kind, plan, db, err, trace, result); });
  }
  HRESULT GetUserLang(BSTR* lang, BSTR db, BSTR* err, VARIANT_BOOL* result) override {
    return b_->Call<_Probe>([&](_Probe* o) { return o->GetUserLang(lang, db, err, result); });
  }
  HRESULT MakeLog(BSTR desc, BSTR db, std::int32_t finalVote, BSTR* err,
                  VARIANT_BOOL* result) override {
    return b_->Call<_Probe>(
        [&](_Probe* o) { return o->MakeLog(desc, db, finalVote, err, result); });
  }
  HRESULT Gate(std::int32_t which, BSTR db, VARIANT_BOOL* result) override {
    return b_->Call<_Probe>([&](_Probe* o) { return o->Gate(which, db, result); });
  }
  HRESULT CallInner(BSTR method, BSTR db, BSTR innerDb, BSTR* err, VARIANT_BOOL* result) override {
    return b_->Call<_Probe>(
        [&](_Probe* o) { return o->CallInner(method, db, innerDb, err, result); });
  }
  HRESULT SessionInTx(BSTR op, BSTR db, BSTR innerDb, BSTR* err, VARIANT_BOOL* result) override {
    return b_->Call<_Probe>(
        [&](_Probe* o) { return o->SessionInTx(op, db, innerDb, err, result); });
  }

 private:
  std::shared_ptr<complus::ObjectBinding> b_;
};

// ---- Type description -----------------------------------------------------------------
constexpr std::uint8_t kIn = com::PARAMFLAG_FIN;
constexpr std::uint8_t kInOut = com::PARAMFLAG_FIN | com::PARAMFLAG_FOUT;
// The result shared by all six methods: the last parameter of each signature, described as a
// return value and so left out of the parameter tables below.
constexpr com::ParamDesc kRetBool{u"", com::VT_BOOL, com::PARAMFLAG_FOUT | com::PARAMFLAG_FRETVAL};

// Tests call the probe early-bound; late-bound calls are not offered.
HRESULT NotLateBound(com::IUnknown*, VARIANT*, VARIANT*) {
  return com::E_NOTIMPL;
}

// Order and types must follow the signature of Frame in probe.h, since nothing here checks one
// against the other.
constexpr com::ParamDesc kFrameParams[] = {{u"kind", com::VT_I4, kIn},
                                           {u"plan", com::VT_BSTR, kIn},
                                           {u"db", com::VT_BSTR, kIn},
                                           {u"err", com::VT_BSTR, kInOut},
                                           {u"trace", com::VT_BSTR, kInOut}};
constexpr com::ParamDesc kLangParams[] = {
    {u"lang", com::VT_BSTR, kInOut}, {u"db", com::VT_BSTR, kIn}, {u"err", com::VT_BSTR, kInOut}};
constexpr com::ParamDesc kMakeLogParams[] = {{u"desc", com::VT_BSTR, kIn},
                                             {u"db", com::VT_BSTR, kIn},
                                             {u"finalVote", com::VT_I4, kIn},
                                             {u"err", com::VT_BSTR, kInOut}};
constexpr com::ParamDesc kGateParams[] = {{u"which", com::VT_I4, kIn}, {u"db", com::VT_BSTR, kIn}};
// Serves both CallInner and SessionInTx, whose parameters have the same types in the same order.
constexpr com::ParamDesc kInnerParams[] = {{u"method", com::VT_BSTR, kIn},
                                           {u"db", com::VT_BSTR, kIn},
                                           {u"innerDb", com::VT_BSTR, kIn},
                                           {u"err", com::VT_BSTR, kInOut}};

// The numbers are the dispatch ids, given in the order in which _Probe declares its methods.
constexpr com::MethodDesc kMethods[] = {
    {u"Frame", 1, kFrameParams, kRetBool, &NotLateBound},
    {u"GetUserLang", 2, kLangParams, kRetBool, &NotLateBound},
    {u"MakeLog", 3, kMakeLogParams, kRetBool, &NotLateBound},
    {u"Gate", 4, kGateParams, kRetBool, &NotLateBound},
    {u"CallInner", 5, kInnerParams, kRetBool, &NotLateBound},
    {u"SessionInTx", 6, kInnerParams, kRetBool, &NotLateBound},
};

const com::InterfaceDesc kInterface{
    u"_Probe", kIidProbe, 1, 0, com::TYPEFLAG_FDUAL | com::TYPEFLAG_FOLEAUTOMATION, kMethods};
// The transaction setting is attached to the class, not to the code. These two entries are what
// makes Probe and ProbeNoTx behave differently, as both have the same interface and
// implementation.
constexpr com::CustomData kRequired[] = {{com::kTxRequired, 0}};
constexpr com::CustomData kNotSupported[] = {{com::kTxNotSupported, 0}};
const com::CoClassDesc kProbeClass{
    u"Probe",  kClsidProbe,     1, 0, com::TYPEFLAG_FCANCREATE, &kInterface,
    kRequired, u"Orlinde.Probe"};
const com::CoClassDesc kProbeNoTxClass{
    u"ProbeNoTx",  kClsidProbeNoTx,     1, 0, com::TYPEFLAG_FCANCREATE, &kInterface,
    kNotSupported, u"Orlinde.ProbeNoTx"};
const com::InterfaceDesc* const kInterfaces[] = {&kInterface};
const com::CoClassDesc* const kClasses[] = {&kProbeClass, &kProbeNoTxClass};
constexpr std::u16string_view kImports[] = {u"stdole2"};
const com::TypeLibDesc kLibrary{u"OrlindeProbe", kLibId,   1,           0,        0x409,
                                u"test probe",   kImports, kInterfaces, kClasses, {}};

}  // namespace

const com::InterfaceDesc& _Probe::Desc() {
  return kInterface;
}
const com::TypeLibDesc* _Probe::Lib() {
  return &kLibrary;
}

}  // namespace probe

// C linkage keeps the names unmangled so that a loader can find them by name, and default
// visibility exports them even if the library is built with hidden symbols.
#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

PROBE_EXPORT com::HRESULT DllGetClassObject(com::REFCLSID clsid, com::REFIID riid, void** ppv) {
  if (!ppv) return com::E_POINTER;
  *ppv = nullptr;
  // Both class ids pass and get the same kind of factory, because the same Probe code serves both.
  if (clsid != probe::kClsidProbe && clsid != probe::kClsidProbeNoTx) {
    return com::CLASS_E_CLASSNOTAVAILABLE;
  }
  // The factory is held by a temporary that ends with this statement. A successful QueryInterface
  // adds the caller's reference, which keeps it alive; if the interface is refused, the factory is
  // destroyed and the failure code is returned.
  return com::MakeObject<complus::ClassFactory<probe::Probe, probe::ProbeInterceptor>>()
      ->QueryInterface(riid, ppv);
}
PROBE_EXPORT com::HRESULT DllRegisterServer() {
  // The address of a function in this library is used to find the path of the file it was loaded
  // from, which is the path to register.
  return com::RegisterTypeLibServer(
      *probe::_Probe::Lib(), com::ModulePath(reinterpret_cast<const void*>(&DllRegisterServer)));
}
PROBE_EXPORT com::HRESULT DllUnregisterServer() {
  return com::UnregisterTypeLibServer(*probe::_Probe::Lib());
}
PROBE_EXPORT com::HRESULT DllCanUnloadNow() {
  // Refuses unloading at all times, so pointers to the static descriptors handed out by this
  // library stay valid.
  return com::S_FALSE;
}
// Gives the description directly as a C++ object, so a caller must be built with the same
// definition of TypeLibDesc. The object is static and must not be freed.
PROBE_EXPORT const com::TypeLibDesc* DllGetTypeLibDesc() {
  return probe::_Probe::Lib();
}
