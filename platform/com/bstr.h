// BSTR: length-prefixed, NUL-terminated UTF-16. A null BSTR is the empty string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/com/types.h"

namespace com {

using BSTR = char16_t*;

BSTR SysAllocString(const char16_t* s);
BSTR SysAllocStringLen(const char16_t* s, std::uint32_t len);  // s may be null: zero-filled
void SysFreeString(BSTR b);
// *b becomes a copy of s[0, len): written over where it is when it is no shorter, else in a
// block grown (in place where the allocator can). False (and *b unchanged) when out of memory.
bool SysReAllocStringLen(BSTR* b, const char16_t* s, std::uint32_t len);
std::uint32_t SysStringLen(BSTR b);      // in UTF-16 code units
std::uint32_t SysStringByteLen(BSTR b);  // in bytes
inline std::u16string_view BstrView(BSTR b) {
  return {b ? b : u"", SysStringLen(b)};
}

// A constant text laid out as a BSTR where it lives (a local of the calling method), for an
// in argument: no allocation. Valid while it lives; never to be freed or reallocated.
template <std::size_t N>
class LocalBstr {
 public:
  explicit LocalBstr(const char16_t (&s)[N]) {
    static_assert(N >= 1 && N < (1u << 30));
    bytes_ = static_cast<std::uint32_t>((N - 1) * sizeof(char16_t));
    std::char_traits<char16_t>::copy(chars_, s, N);
  }
  LocalBstr(const LocalBstr&) = delete;
  LocalBstr& operator=(const LocalBstr&) = delete;
  BSTR get() { return chars_; }

 private:
  std::uint32_t bytes_;  // the byte length, in the four bytes before the first character
  char16_t chars_[N];
};

// Owns one BSTR.
class Bstr {
 public:
  Bstr() = default;
  Bstr(std::u16string_view s);  // NOLINT(google-explicit-constructor)
  Bstr(const char16_t* s) : Bstr(std::u16string_view(s ? s : u"")) {}  // NOLINT
  static Bstr FromUtf8(std::string_view s);
  static Bstr Attach(BSTR b) {
    Bstr r;
    r.b_ = b;
    return r;
  }
  Bstr(const Bstr& o);
  Bstr(Bstr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  Bstr& operator=(Bstr o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~Bstr() { SysFreeString(b_); }

  BSTR get() const { return b_; }
  BSTR Detach() { return std::exchange(b_, nullptr); }
  BSTR Copy() const;  // a new BSTR for an out parameter
  // The same two accessors as Variant's, so a call site says which it means.
  // For an out parameter: frees the current value first.
  BSTR* out();
  // For an [in,out] parameter: the value goes in as it is, and the callee may replace it.
  BSTR* inout() { return &b_; }
  std::uint32_t length() const { return SysStringLen(b_); }
  bool empty() const { return length() == 0; }
  std::u16string_view view() const { return BstrView(b_); }
  std::u16string str() const { return std::u16string(view()); }
  std::string utf8() const;
  friend bool operator==(const Bstr& a, const Bstr& b) { return a.view() == b.view(); }

 private:
  BSTR b_ = nullptr;
};

}  // namespace com
