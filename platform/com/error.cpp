/*
 * Carries error details across calls that can return nothing but an HRESULT. The failing side
 * stores a source and description in a per-thread record and returns a code; the calling side
 * passes that code to Check, which takes the record and throws an Error built from it, or falls
 * back on the text tables below. Reading the record empties it, so a description serves one
 * failure. Small positive run-time numbers travel as 0x800A.... codes and are turned back on
 * arrival.
 */
#include "platform/com/error.h"

#include <cstdio>
#include <optional>

#include "platform/com/utf.h"

namespace com {
namespace {

// One slot per thread: a later SetErrorInfo replaces what is there, and a failure reported on one
// thread can't be read on another.
thread_local std::optional<ErrorRecord> t_error;

struct Described {
  std::int32_t number;
  const char16_t* text;
};

// The classic run-time error texts this system raises or may meet.
constexpr Described kRuntimeTexts[] = {
    {3, u"Return without GoSub"},
    {kErrInvalidArgument, u"Invalid procedure call or argument"},
    {kErrOverflow, u"Overflow"},
    {kErrOutOfMemory, u"Out of memory"},
    {9, u"Subscript out of range"},
    {11, u"Division by zero"},
    {kErrTypeMismatch, u"Type mismatch"},
    {kErrObjectNotSet, u"Object variable or With block variable not set"},
    {kErrInvalidUseOfNull, u"Invalid use of Null"},
    {424, u"Object required"},
    {429, u"ActiveX component can't create object"},
    {438, u"Object doesn't support this property or method"},
    {440, u"Automation error"},
};

struct HrText {
  HRESULT hr;
  const char16_t* text;
};

constexpr HrText kHresultTexts[] = {
    {E_NOTIMPL, u"Not implemented"},
    {E_NOINTERFACE, u"No such interface supported"},
    {E_POINTER, u"Invalid pointer"},
    {E_FAIL, u"Unspecified error"},
    {E_UNEXPECTED, u"Catastrophic failure"},
    {E_ACCESSDENIED, u"Access is denied"},
    {E_OUTOFMEMORY, u"Out of memory"},
    {E_INVALIDARG, u"The parameter is incorrect"},
    {CLASS_E_NOAGGREGATION, u"Class does not support aggregation"},
    {CLASS_E_CLASSNOTAVAILABLE, u"ClassFactory cannot supply requested class"},
    {REGDB_E_CLASSNOTREG, u"Class not registered"},
    {CO_E_CLASSSTRING, u"Invalid class string"},
    {CO_E_DLLNOTFOUND, u"DLL for class not found"},
    {CO_E_ERRORINDLL, u"Error in the DLL"},
    {DISP_E_UNKNOWNINTERFACE, u"Unknown interface"},
    {DISP_E_MEMBERNOTFOUND, u"Member not found"},
    {DISP_E_PARAMNOTFOUND, u"Parameter not found"},
    {DISP_E_TYPEMISMATCH, u"Type mismatch"},
    {DISP_E_UNKNOWNNAME, u"Unknown name"},
    {DISP_E_BADVARTYPE, u"Bad variable type"},
    {DISP_E_EXCEPTION, u"Exception occurred"},
    {DISP_E_BADINDEX, u"Invalid index"},
    {DISP_E_ARRAYISLOCKED, u"Memory is locked"},
    {DISP_E_OVERFLOW, u"Out of present range"},
    {DISP_E_BADPARAMCOUNT, u"Invalid number of parameters"},
    {TYPE_E_ELEMENTNOTFOUND, u"Element not found"},
    {CONTEXT_E_ABORTED, u"The root transaction wanted to commit, but transaction aborted"},
    {CONTEXT_E_NOCONTEXT, u"There is no MTS object context"},
    {CONTEXT_E_TMNOTAVAILABLE, u"The transaction manager is not available"},
};

std::u16string RuntimeText(std::int32_t number) {
  for (const auto& d : kRuntimeTexts) {
    if (d.number == number) return d.text;
  }
  return u"Application-defined or object-defined error";
}

std::u16string HresultText(HRESULT h) {
  for (const auto& d : kHresultTexts) {
    if (d.hr == h) return d.text;
  }
  // The longest result is 27 characters and a NUL, so 40 is enough.
  char buf[40];
  std::snprintf(buf, sizeof buf, "Automation error 0x%08X", static_cast<unsigned>(h));
  return Utf8ToUtf16(buf);
}

// A run-time error raised as an HRESULT (0x800A....) comes back as its small number.
bool IsRuntimeHresult(HRESULT h) {
  // For 0x800A000B the upper half matches, and the lower half, 0x000B, is run-time error 11,
  // "Division by zero".
  return (static_cast<std::uint32_t>(h) & 0xFFFF0000u) == 0x800A0000u;
}

}  // namespace

void SetErrorInfo(std::u16string source, std::u16string description) {
  t_error = ErrorRecord{std::move(source), std::move(description)};
}

void ClearErrorInfo() {
  t_error.reset();
}

// An empty record gives S_FALSE, which is also a success code, so callers compare with S_OK. A
// null out discards the record.
HRESULT GetErrorInfo(ErrorRecord* out) {
  if (!t_error) return S_FALSE;
  if (out) *out = std::move(*t_error);
  // Moving the value out leaves the optional engaged; without the reset the next call would return
  // a hollow record.
  t_error.reset();
  return S_OK;
}

// what_ is converted from the member, since the parameter has been moved from by then;
// description_ must therefore stay declared before what_ in the class.
Error::Error(std::int32_t number, std::u16string source, std::u16string description)
    : number_(number),
      source_(std::move(source)),
      description_(std::move(description)),
      what_(Utf16ToUtf8(description_)) {}

// A negative number already is a failed HRESULT. Zero becomes E_FAIL, as it would otherwise read
// as success.
HRESULT Error::hresult() const {
  if (number_ < 0) return number_;
  if (number_ == 0) return E_FAIL;
  return HResultFromRuntimeError(number_);
}

HRESULT Error::Report() const {
  SetErrorInfo(source_, description_);
  return hresult();
}

Error RuntimeError(std::int32_t number, std::u16string source) {
  return Error(number, std::move(source), RuntimeText(number));
}

// Success leaves the record alone. On failure whatever record the thread holds is used, even one
// from an earlier call, which is why CallByName clears it before Invoke.
void Check(HRESULT h) {
  if (SUCCEEDED(h)) return;
  std::int32_t number = IsRuntimeHresult(h) ? (h & 0xFFFF) : h;
  ErrorRecord rec;
  if (GetErrorInfo(&rec) == S_OK) {
    throw Error(number, std::move(rec.source), std::move(rec.description));
  }
  throw Error(number, u"", IsRuntimeHresult(h) ? RuntimeText(number) : HresultText(h));
}

HRESULT ReportException(const std::exception& e) noexcept {
  try {
    // Converting the text can throw; the record then stays as it was and the caller still gets
    // E_FAIL.
    SetErrorInfo(u"", Utf8ToUtf16(e.what()));
  } catch (...) {
  }
  return E_FAIL;
}

}  // namespace com
