#include "tools/orlinde/com_text.h"

#include "platform/com/error.h"
#include "platform/com/utf.h"
#include "tools/orlinde/output.h"

namespace orlinde::cli {
namespace {

const char* KnownName(com::HRESULT hr) {
  switch (hr) {
    case com::E_NOTIMPL:
      return "not implemented";
    case com::E_NOINTERFACE:
      return "no such interface";
    case com::E_POINTER:
      return "invalid pointer";
    case com::E_FAIL:
      return "unspecified failure";
    case com::E_ACCESSDENIED:
      return "access denied";
    case com::E_OUTOFMEMORY:
      return "out of memory";
    case com::E_INVALIDARG:
      return "invalid argument";
    case com::REGDB_E_CLASSNOTREG:
      return "class not registered";
    case com::CO_E_CLASSSTRING:
      return "not a registered ProgID or class ID";
    case com::CO_E_DLLNOTFOUND:
      return "server library not found";
    case com::CO_E_ERRORINDLL:
      return "error in the server library";
    case com::CLASS_E_CLASSNOTAVAILABLE:
      return "class not available from this server";
    case com::CONTEXT_E_NOCONTEXT:
      return "no object context";
    case com::CONTEXT_E_ABORTED:
      return "the transaction was aborted";
    default:
      return "failed";
  }
}

}  // namespace

std::string DescribeFailure(com::HRESULT hr) {
  std::string text;
  com::ErrorRecord rec;
  if (com::GetErrorInfo(&rec) == com::S_OK && !rec.description.empty()) {
    text = com::Utf16ToUtf8(rec.description);
  } else {
    text = KnownName(hr);
  }
  return text + " (" + HexHresult(hr) + ")";
}

}  // namespace orlinde::cli
