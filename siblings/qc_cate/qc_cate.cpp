// Istrimon.QC_Cate: lists the QC categories of an ERP database. Transaction attribute
// Supported, so that it joins its creator's transaction when there is one.
#include "interfaces/qc_cate.h"

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/text.h"
#include "platform/ado/ado.h"
#include "platform/com/activation.h"
#include "platform/com/error.h"
#include "platform/com/method_list.h"
#include "platform/com/unknown.h"
#include "platform/com/utf.h"
#include "platform/com/variant.h"
#include "platform/complus/complus.h"
#include "platform/complus/server.h"
#include "platform/eventlog/eventlog.h"
#include "shared/share_bus.h"

namespace istrimon {
namespace {

// Serves the QC categories of one database as a COM object and describes that object to the
// runtime. GetCateList opens the connection from the shared registry settings, reads the rows into
// a client-side recordset, cuts it loose from the connection and votes on the transaction. A fault
// in that work becomes one text, which goes to the event log and to the caller. The static
// descriptors lead from library to class to interface, and the exported entry points hand them out
// or register them.
constexpr std::u16string_view kLabel = u"Istrimon.GetCateList";
// The same database settings as every ERP component: one registry key per database.
constexpr char16_t kEventSource[] = u"Istrimon";
// Replaces a string the caller owns. The old one is freed, so *out must hold null or a valid BSTR
// on entry.
void Assign(BSTR* out, std::u16string_view text) {
  com::SysFreeString(*out);
  *out = com::SysAllocStringLen(text.data(), static_cast<std::uint32_t>(text.size()));
}

// Closes what is still open; nothing here may stop the vote that follows.
void CleanUp(ado::Recordset& rst, ado::Connection& cnn) noexcept {
  // Each object has its own try, so that a recordset that fails to close does not keep the
  // connection from being closed.
  try {
    if (rst && rst.State() == ado::adStateOpen) rst.Close();
  } catch (...) {
  }
  rst.Release();
  try {
    if (cnn && cnn.State() == ado::adStateOpen) cnn.Close();
  } catch (...) {
  }
  cnn.Release();
}

class QC_Cate final : public com::ComObject<QC_Cate, com::DispatchImpl<_QC_Cate>> {
 public:
  COM_RESERVED_SLOTS(ISTRIMON_QC_CATE_METHODS)

  HRESULT GetCateList(BSTR vstrDB, BSTR* vstrErr, com::IDispatch** result) override {
    if (!vstrErr || !result) return com::E_POINTER;
    *result = nullptr;
    com::ComPtr<complus::IObjectContext> ctx;
    (void)complus::GetObjectContext(&ctx);  // none when used outside the runtime
    // Declared outside the try, so that CleanUp can reach whatever was open when a step failed.
    ado::Recordset rst;
    ado::Connection cnn;
    // The handlers only fill this in; reporting, clean-up and the abort vote then run once, in the
    // same order, for each kind of exception.
    com::Error fault(0, u"", u"");
    try {
      cnn = ado::Connection::Create();
      orlinde::OpenConnection(cnn, com::BstrView(vstrDB), kEventSource);
      rst = ado::Recordset::Create();
      // Must be set before Open. The rows then live in the client's memory, which is what lets the
      // recordset outlast its connection.
      rst.SetCursorLocation(ado::adUseClient);
      rst.Open(u"Select ID, Name From QC_Cate Order By ID", cnn);
      // Has to come before cnn.Close, because ADO closes the recordsets still attached to a
      // connection along with it.
      rst.Disconnect();
      cnn.Close();
      cnn.Release();
      // Voted while rst still owns the recordset: if the vote fails, *result stays null and
      // CleanUp releases the rows.
      if (ctx) com::check(ctx->SetComplete());
      *result = rst.Detach();
      return com::S_OK;
    } catch (const com::Error& e) {
      fault = e;
    } catch (const std::exception& e) {
      fault = com::Error(com::E_FAIL, std::u16string(kLabel), com::Utf8ToUtf16(e.what()));
    } catch (...) {
      // Nothing may leave a COM method as an exception.
      fault = com::Error(com::E_FAIL, std::u16string(kLabel), u"Unexpected failure.");
    }
    // Number, description, source, label: an unknown exception reads "-2147467259-Unexpected
    // failure.-Istrimon.GetCateList-Istrimon.GetCateList".
    std::u16string text = base::Decimal(fault.number()) + u"-" + fault.description() + u"-" +
                          fault.source() + u"-" + std::u16string(kLabel);
    (void)eventlog::ReportEvent(kEventSource, eventlog::EVENTLOG_ERROR_TYPE, 1, text);
    CleanUp(rst, cnn);
    // A failed listing still returns S_OK, so callers must look at *result and the text. The text
    // is stored before the vote, so it is in place even if SetAbort fails.
    return com::Guard([&] {
      Assign(vstrErr, text);
      if (ctx) com::check(ctx->SetAbort());
      return com::S_OK;
    });
  }
};

// Stands in for a configured QC_Cate: each call runs in the object's context.
COMPLUS_INTERCEPTOR(QC_CateInterceptor, _QC_Cate, ISTRIMON_QC_CATE_METHODS);

COM_DESCRIBE_METHODS(Methods, _QC_Cate, ISTRIMON_QC_CATE_METHODS);

const com::InterfaceDesc kInterface{u"_QC_Cate",
                                    kIidQC_Cate,
                                    1,
                                    0,
                                    com::TYPEFLAG_FHIDDEN | com::TYPEFLAG_FDUAL |
                                        com::TYPEFLAG_FNONEXTENSIBLE | com::TYPEFLAG_FOLEAUTOMATION,
                                    Methods::methods};

constexpr std::array<com::CustomData, 1> kTxAttribute{{{com::kTxSupported, 0}}};

// Ties the class to its interface, transaction attribute and ProgID. The descriptors refer to one
// another by address, so they must live as long as the library.
const com::CoClassDesc kClass{
    u"QC_Cate",  kClsidQC_Cate, 1,       0,           com::TYPEFLAG_FCANCREATE,
    &kInterface, kTxAttribute,  kProgId, u"Apartment"};

constexpr std::array<std::u16string_view, 2> kImports{u"stdole2", u"ADODB 2.5"};
const std::array<const com::InterfaceDesc*, 1> kInterfaces{&kInterface};
const std::array<const com::CoClassDesc*, 1> kClasses{&kClass};

const com::TypeLibDesc kLib{u"Istrimon",    kLibId,   1,           0,        0x409,
                            u"QC_质检类别", kImports, kInterfaces, kClasses, {}};

using Factory = complus::ClassFactory<QC_Cate, QC_CateInterceptor>;

}  // namespace

const com::InterfaceDesc& _QC_Cate::Desc() {
  return kInterface;
}
const com::TypeLibDesc* _QC_Cate::Lib() {
  return &kLib;
}

}  // namespace istrimon

#define ISTRIMON_EXPORT extern "C" __attribute__((visibility("default")))

ISTRIMON_EXPORT com::HRESULT DllGetClassObject(com::REFCLSID clsid, com::REFIID riid, void** ppv) {
  if (!ppv) return com::E_POINTER;
  *ppv = nullptr;
  if (!(clsid == istrimon::kClsidQC_Cate)) return com::CLASS_E_CLASSNOTAVAILABLE;
  // The local pointer lets go of the factory on return, so the reference QueryInterface stores in
  // ppv is what keeps it alive.
  return com::Guard(
      [&] { return com::MakeObject<istrimon::Factory>()->QueryInterface(riid, ppv); });
}

ISTRIMON_EXPORT com::HRESULT DllRegisterServer() {
  // The function's own address leads to the path of this library rather than that of the host
  // program.
  return com::RegisterTypeLibServer(
      istrimon::kLib, com::ModulePath(reinterpret_cast<const void*>(&DllRegisterServer)));
}

ISTRIMON_EXPORT com::HRESULT DllUnregisterServer() {
  return com::UnregisterTypeLibServer(istrimon::kLib);
}

// Stays loaded once loaded, like the other servers of the ERP.
ISTRIMON_EXPORT com::HRESULT DllCanUnloadNow() {
  return com::S_FALSE;
}

ISTRIMON_EXPORT const com::TypeLibDesc* DllGetTypeLibDesc() {
  return &istrimon::kLib;
}
