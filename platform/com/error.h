// Per-thread error info and the thrown com::Error.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "platform/com/types.h"

namespace com {

// What a failing call leaves for its caller on this thread: SetErrorInfo replaces it,
// GetErrorInfo takes it (and clears it). Returns S_FALSE when there is none.
struct ErrorRecord {
  std::u16string source;
  std::u16string description;
};
void SetErrorInfo(std::u16string source, std::u16string description);
void ClearErrorInfo();
HRESULT GetErrorInfo(ErrorRecord* out);

// A fault: number (a failing HRESULT, or a small positive run-time error number), source
// and description. What() gives the UTF-8 description.
class Error : public std::exception {
 public:
  Error(std::int32_t number, std::u16string source, std::u16string description);
  std::int32_t number() const { return number_; }
  const std::u16string& source() const { return source_; }
  const std::u16string& description() const { return description_; }
  const char* what() const noexcept override { return what_.c_str(); }
  // The HRESULT this error leaves a COM method with: the number itself when it is a failing
  // HRESULT, 0x800A0000 | number for a run-time error.
  HRESULT hresult() const;
  // Sets this thread's error info from this error and returns hresult().
  HRESULT Report() const;

 private:
  std::int32_t number_;
  std::u16string source_;
  std::u16string description_;
  std::string what_;
};

// Run-time errors of the component's own code, with their classic numbers.
inline constexpr std::int32_t kErrInvalidArgument = 5;    // Invalid procedure call or argument
inline constexpr std::int32_t kErrOverflow = 6;           // Overflow
inline constexpr std::int32_t kErrOutOfMemory = 7;        // Out of memory
inline constexpr std::int32_t kErrTypeMismatch = 13;      // Type mismatch
inline constexpr std::int32_t kErrInternal = 51;          // Internal error
inline constexpr std::int32_t kErrObjectNotSet = 91;      // Object variable not set
inline constexpr std::int32_t kErrInvalidUseOfNull = 94;  // Invalid use of Null
Error RuntimeError(std::int32_t number, std::u16string source);  // classic description

// Throws com::Error for a failing hr, with the thread's error info when there is any
// (taken and cleared), otherwise a generic description of the code.
void Check(HRESULT h);
inline void check(HRESULT h) {
  if (FAILED(h)) Check(h);
}

// Sets error info whose description is e.what() read as UTF-8; returns E_FAIL.
HRESULT ReportException(const std::exception& e) noexcept;

// Runs f, turning a thrown com::Error into its HRESULT with error info set, and any other
// exception into E_FAIL (std::bad_alloc into E_OUTOFMEMORY). For COM method bodies.
template <class F>
HRESULT Guard(F&& f) noexcept {
  try {
    return f();
  } catch (const Error& e) {
    return e.Report();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::exception& e) {
    return ReportException(e);
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace com
