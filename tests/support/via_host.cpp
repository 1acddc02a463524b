/*
 * Runs the calls of _QC_ArtQc in a separate server process. TestHost starts the tool and returns
 * once its health check answers; only then can ConnectQcArtQc build the proxy, whose constructor
 * already talks to the host to fetch the class description. Early-bound methods pack their
 * arguments as VARIANTs and go through Rows or Flag to Early, which calls Invoke; late-bound
 * callers enter at Invoke directly. Invoke posts the request and writes the outcome back into the
 * caller's variables. The calls of one proxy share one channel, guarded by a mutex.
 */
#include "tests/support/via_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/com/error.h"
#include "platform/com/utf.h"
#include "platform/wire/client.h"
#include "platform/wire/com_values.h"
#include "platform/wire/wire.h"

#ifndef ORLINDE_TOOL
// Used when the build defines no path. execve does not search PATH, so this bare name means a file
// in the working directory.
#define ORLINDE_TOOL "orlinde"
#endif

// POSIX leaves this declaration to the program. Passing it to execve gives the host the same
// environment variables as the test.
extern char** environ;

namespace orlinde::test {
namespace {

using com::VARIANT;

// Gives an empty string when the file cannot be opened, so it can be used while building an
// exception message.
std::string ReadLog(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Answers every call of _QC_ArtQc through the host: IDispatch from the host's description of
// the class, the dual interface's methods through the same late-bound call.
class RemoteQcArtQc final : public _QC_ArtQc {
 public:
  // Throws unless the host describes the class, because names and dispids are looked up in
  // methods_ and no call could be made without it.
  explicit RemoteQcArtQc(wire::ChannelOptions options) : channel_(std::move(options)) {
    wire::Reply r = channel_.Post("/v1/describe", R"({"progid":"Orlinde.QC_ArtQc"})");
    if (r.status != 200)
      throw std::runtime_error("the host does not describe the class: " + r.body);
    methods_ = wire::DecodeDescription(r.body);
  }

  HRESULT QueryInterface(com::REFIID riid, void** ppv) override {
    if (!ppv) return com::E_POINTER;
    // One pointer serves all three interfaces, since _QC_ArtQc derives from the other two.
    if (riid == com::IUnknown::iid || riid == com::IDispatch::iid || riid == _QC_ArtQc::iid) {
      *ppv = static_cast<_QC_ArtQc*>(this);
      AddRef();
      return com::S_OK;
    }
    *ppv = nullptr;
    return com::E_NOINTERFACE;
  }
  com::ULONG AddRef() override { return ++refs_; }
  com::ULONG Release() override {
    // The count is kept in a local because the object may be gone by the return. Each caller uses
    // the result of its own decrement, so exactly one sees 0.
    com::ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    // Zero tells clients that there is no type information, which leaves them GetIDsOfNames.
    if (count) *count = 0;
    return com::S_OK;
  }
  HRESULT GetTypeInfo(std::uint32_t, com::LCID, com::ITypeInfo**) override {
    return com::E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(com::REFIID, char16_t** names, std::uint32_t count, com::LCID,
                        com::DISPID* ids) override {
    // Resolves a single method name per call; a request that adds parameter names is refused.
    if (!names || !ids || count != 1) return com::E_INVALIDARG;
    const wire::MethodShape* m = wire::FindMethod(methods_, names[0]);
    ids[0] = m ? m->dispid : com::DISPID_UNKNOWN;
    return m ? com::S_OK : com::DISP_E_UNKNOWNNAME;
  }
  HRESULT Invoke(com::DISPID id, com::REFIID, com::LCID, std::uint16_t, com::DISPPARAMS* params,
                 VARIANT* result, com::EXCEPINFO* excep, std::uint32_t*) override {
    const wire::MethodShape* m = nullptr;
    for (const auto& s : methods_) {
      if (s.dispid == id) m = &s;
    }
    if (!m) return com::DISP_E_MEMBERNOTFOUND;
    if (!params) return com::E_INVALIDARG;
    try {
      wire::CallRequest request = wire::RequestFromArgs("Orlinde.QC_ArtQc", *m, *params);
      wire::Reply reply;
      {
        // The lock covers just the exchange. The request is built before it and the reply decoded
        // after it, so neither holds up another thread.
        std::lock_guard lock(mu_);
        reply = channel_.Post("/v1/call", wire::EncodeRequest(request));
      }
      // A status other than 200 means that the host did not carry out the exchange, so its reply
      // body becomes the error text. The outcome of the method itself arrives with status 200.
      if (reply.status != 200) {
        com::SetErrorInfo(u"orlinde serve", com::Utf8ToUtf16(reply.body));
        return com::E_FAIL;
      }
      return wire::ApplyOutcome(wire::DecodeOutcome(reply.body, *m), *m, params, result, excep);
    } catch (const std::exception& e) {
      // Callers of a COM interface expect an HRESULT, so the exception is turned into error info
      // here and does not leave the method.
      com::SetErrorInfo(u"orlinde serve", com::Utf8ToUtf16(e.what()));
      return com::E_FAIL;
    }
  }

  HRESULT BillList(std::int32_t id, BSTR db, BSTR* err, ado::_Recordset** result) override {
    // Arguments are listed in the order of the declaration, without the return value, which Rows
    // and Flag handle. The order must match the host's description of the method.
    return Rows(u"BillList", {I4(id), Text(db), Ref(err)}, result);
  }
  HRESULT GetAQLRst(BSTR db, BSTR* err, ado::_Recordset** result) override {
    return Rows(u"GetAQLRst", {Text(db), Ref(err)}, result);
  }
  HRESULT QcCateRst(BSTR db, BSTR* err, ado::_Recordset** result) override {
    return Rows(u"QcCateRst", {Text(db), Ref(err)}, result);
  }
  HRESULT AddNew(std::int32_t id, BSTR cate, ado::_Recordset* items, BSTR db, BSTR* err,
                 VARIANT_BOOL* result) override {
    return Flag(u"AddNew", {I4(id), Text(cate), Object(items), Text(db), Ref(err)}, result);
  }
  HRESULT Edit(std::int32_t id, BSTR cate, ado::_Recordset* items, BSTR db, BSTR* err,
               VARIANT_BOOL* result) override {
    return Flag(u"Edit", {I4(id), Text(cate), Object(items), Text(db), Ref(err)}, result);
  }
  HRESULT Delete(std::int32_t id, BSTR db, BSTR* err, VARIANT_BOOL* result) override {
    return Flag(u"Delete", {I4(id), Text(db), Ref(err)}, result);
  }
  HRESULT GetContent(std::int32_t id, BSTR* code, BSTR* name, BSTR* cateId, BSTR* cateName, BSTR db,
                     BSTR* err, ado::_Recordset** result) override {
    return Rows(u"GetContent",
                {I4(id), Ref(code), Ref(name), Ref(cateId), Ref(cateName), Text(db), Ref(err)},
                result);
  }
  HRESULT GetQcCate(std::int32_t id, BSTR* cate, BSTR db, BSTR* err,
                    VARIANT_BOOL* result) override {
    return Flag(u"GetQcCate", {I4(id), Ref(cate), Text(db), Ref(err)}, result);
  }
  HRESULT CheckRight(VARIANT_BOOL* read, VARIANT_BOOL* edit, BSTR db, BSTR* err,
                     VARIANT_BOOL* result) override {
    return Flag(u"CheckRight", {Ref(read), Ref(edit), Text(db), Ref(err)}, result);
  }
  HRESULT SetImage(VARIANT_BOOL clear, std::int32_t id, VARIANT image, BSTR db, BSTR* err,
                   VARIANT_BOOL* result) override {
    // The one boolean passed by value in this interface. It is copied as given, so a value other
    // than 0 or -1 is not normalised here.
    VARIANT b{};
    b.vt = com::VT_BOOL;
    b.boolVal = clear;
    return Flag(u"SetImage", {b, I4(id), image, Text(db), Ref(err)}, result);
  }
  HRESULT GetImage(std::int32_t id, VARIANT* image, BSTR db, BSTR* err,
                   VARIANT_BOOL* result) override {
    VARIANT r{};
    // A reference to the caller's own VARIANT, so the image is written there and not into the
    // result.
    r.vt = com::VT_BYREF | com::VT_VARIANT;
    r.pvarVal = image;
    return Flag(u"GetImage", {I4(id), r, Text(db), Ref(err)}, result);
  }

 private:
  // Private, so that the object can only end through Release.
  ~RemoteQcArtQc() = default;

  static VARIANT I4(std::int32_t v) {
    VARIANT r{};
    r.vt = com::VT_I4;
    r.lVal = v;
    return r;
  }
  static VARIANT Text(BSTR b) {
    VARIANT r{};
    r.vt = com::VT_BSTR;
    r.bstrVal = b;  // borrowed, as a by-value argument is
    return r;
  }
  // No AddRef: the reference is borrowed for the length of the call, and Early does not clear the
  // argument VARIANTs. A null recordset becomes a VT_DISPATCH holding null.
  static VARIANT Object(ado::_Recordset* rs) {
    VARIANT r{};
    r.vt = com::VT_DISPATCH;
    r.pdispVal = rs;
    return r;
  }
  static VARIANT Ref(BSTR* b) {
    VARIANT r{};
    r.vt = com::VT_BYREF | com::VT_BSTR;
    r.pbstrVal = b;
    return r;
  }
  static VARIANT Ref(VARIANT_BOOL* b) {
    VARIANT r{};
    r.vt = com::VT_BYREF | com::VT_BOOL;
    r.pboolVal = b;
    return r;
  }

  // The early-bound call as the late-bound one: a failed call's error info set on this thread.
  HRESULT Early(std::u16string_view name, std::vector<VARIANT> args, VARIANT* result) {
    const wire::MethodShape* m = wire::FindMethod(methods_, name);
    if (!m) return com::DISP_E_UNKNOWNNAME;
    // DISPPARAMS holds arguments last to first, so BillList's id, db, err is passed as err, db,
    // id. The vector must live until Invoke returns, because params points into it.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    com::DISPPARAMS params{reversed.data(), nullptr, static_cast<std::uint32_t>(reversed.size()),
                           0};
    com::EXCEPINFO excep{};
    HRESULT hr = Invoke(m->dispid, com::GUID_NULL, 0, com::DISPATCH_METHOD, &params, result, &excep,
                        nullptr);
    // Invoke reports a failing method as DISP_E_EXCEPTION with the details in excep. An
    // early-bound caller expects the method's own HRESULT, so scode takes its place and the texts
    // move to the error info.
    if (hr == com::DISP_E_EXCEPTION) {
      hr = excep.scode;
      com::SetErrorInfo(std::u16string(com::BstrView(excep.bstrSource)),
                        std::u16string(com::BstrView(excep.bstrDescription)));
    }
    // Whoever passes an EXCEPINFO to Invoke owns the strings it comes back with.
    com::SysFreeString(excep.bstrSource);
    com::SysFreeString(excep.bstrDescription);
    com::SysFreeString(excep.bstrHelpFile);
    return hr;
  }
  HRESULT Rows(std::u16string_view name, std::vector<VARIANT> args, ado::_Recordset** out) {
    if (!out) return com::E_POINTER;
    com::Variant r;
    HRESULT hr = Early(name, std::move(args), r.out());
    if (r.vt() == com::VT_DISPATCH && r.raw().pdispVal) {
      // QueryInterface gives the caller a reference of its own, independent of the one r holds.
      // Without an object in the result, *out is left as it was.
      r.raw().pdispVal->QueryInterface(ado::_Recordset::iid, reinterpret_cast<void**>(out));
    }
    return hr;
  }
  HRESULT Flag(std::u16string_view name, std::vector<VARIANT> args, VARIANT_BOOL* out) {
    if (!out) return com::E_POINTER;
    com::Variant r;
    HRESULT hr = Early(name, std::move(args), r.out());
    // Without a boolean in the result, *out keeps the value the caller gave it.
    if (r.vt() == com::VT_BOOL) *out = r.raw().boolVal;
    return hr;
  }

  // Starts at 1 for the creator; ConnectQcArtQc hands that reference to the ComPtr with Attach,
  // which adds none.
  std::atomic<com::ULONG> refs_{1};
  std::mutex mu_;  // one exchange at a time on the connection
  wire::Channel channel_;
  // Filled in the constructor and not changed afterwards, so it is read without the lock.
  std::vector<wire::MethodShape> methods_;
};

}  // namespace

bool ViaHostFromEnvironment() {
  const char* v = std::getenv("ORLINDE_TEST_VIA_HOST");
  if (!v || !*v) return false;
  if (std::string_view(v) == "unix") return true;
  // A misspelt value must stop the run; treated as "no", it would let the suites pass without
  // having used the host.
  throw std::runtime_error("ORLINDE_TEST_VIA_HOST must be \"unix\" or empty, not \"" +
                           std::string(v) + "\"");
}

TestHost::TestHost(const std::filesystem::path& dir, std::vector<std::string> extraArgs)
    : dir_(dir / "host") {
  std::filesystem::create_directories(dir_);
  socket_ = (dir_ / "orlinde.sock").string();
  const std::string log = (dir_ / "serve.log").string();
  std::vector<std::string> args{ORLINDE_TOOL, "serve", "--listen", "unix:" + socket_};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only stderr goes to the log, which is what the exceptions below quote.
    int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, 2);
    // execve wants a null-terminated array of pointers, here into args. If it fails, _exit ends
    // the child without running the test program's exit handlers, and the parent's loop reports
    // it.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execve(ORLINDE_TOOL, argv.data(), environ);
    ::_exit(127);
  }
  // 400 rounds with 25 ms of sleep give about 10 seconds, plus the time spent in the requests.
  for (int i = 0; i < 400; ++i) {
    int status = 0;
    // Checked before each request, so a host that ended early is reported at once with its log
    // instead of after all the rounds.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("orlinde serve ended: " + ReadLog(log));
    }
    // Until the host listens, a connection attempt ends in TransportError, which just means
    // another round.
    try {
      wire::ChannelOptions o;
      o.server = "unix:" + socket_;
      o.timeout = std::chrono::seconds(2);
      wire::Channel ch(o);
      if (ch.Get("/health").status == 200) return;
    } catch (const wire::TransportError&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  throw std::runtime_error("orlinde serve did not become ready: " + ReadLog(log));
}

TestHost::~TestHost() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Allows 600 times 50 ms, about 30 seconds, for an orderly end after SIGTERM. After that SIGKILL
  // ends the process, and the blocking waitpid collects it so that no zombie is left.
  for (int i = 0; i < 600; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

com::ComPtr<_QC_ArtQc> ConnectQcArtQc(const std::string& socket) {
  return ConnectQcArtQc("unix:" + socket, "", "", "");
}

com::ComPtr<_QC_ArtQc> ConnectQcArtQc(const std::string& server, const std::string& certFile,
                                      const std::string& keyFile, const std::string& caFile) {
  wire::ChannelOptions o;
  o.server = server;
  o.certFile = certFile;
  o.keyFile = keyFile;
  o.caFile = caFile;
  return com::ComPtr<_QC_ArtQc>::Attach(new RemoteQcArtQc(std::move(o)));
}

}  // namespace orlinde::test
