#include "platform/com/bstr.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "platform/com/bstr_unwritten.h"
#include "platform/com/utf.h"

namespace com {
namespace {

// The byte length sits in the four bytes before the first character, as callers of the
// classic layout expect.
constexpr std::size_t kPrefix = sizeof(std::uint32_t);

std::uint32_t* Header(BSTR b) {
  return reinterpret_cast<std::uint32_t*>(reinterpret_cast<char*>(b) - kPrefix);
}

// The string's layout written into a block large enough for it: prefix, `len` characters from
// `s` (zeros without one, nothing with `unwritten`), terminator.
BSTR Fill(void* block, const char16_t* s, std::uint32_t len, bool unwritten = false) {
  const std::size_t bytes = std::size_t{len} * 2;
  *static_cast<std::uint32_t*>(block) = static_cast<std::uint32_t>(bytes);
  auto* chars = reinterpret_cast<char16_t*>(static_cast<char*>(block) + kPrefix);
  if (s) {
    std::memcpy(chars, s, bytes);
  } else if (!unwritten) {
    std::memset(chars, 0, bytes);
  }
  chars[len] = u'\0';
  return chars;
}

void* Block(std::uint32_t len) {
  // The byte length must fit the 32-bit prefix.
  if (len > (std::numeric_limits<std::uint32_t>::max() - kPrefix - 2) / 2) return nullptr;
  return std::malloc(kPrefix + std::size_t{len} * 2 + sizeof(char16_t));
}

}  // namespace

BSTR SysAllocStringLen(const char16_t* s, std::uint32_t len) {
  void* block = Block(len);
  if (!block) return nullptr;
  return Fill(block, s, len);
}

namespace detail {
BSTR AllocUnwrittenString(std::uint32_t len) {
  void* block = Block(len);
  if (!block) return nullptr;
  return Fill(block, nullptr, len, true);
}
}  // namespace detail

BSTR SysAllocString(const char16_t* s) {
  if (!s) return nullptr;
  return SysAllocStringLen(s, static_cast<std::uint32_t>(std::char_traits<char16_t>::length(s)));
}

void SysFreeString(BSTR b) {
  if (b) std::free(Header(b));
}

bool SysReAllocStringLen(BSTR* b, const char16_t* s, std::uint32_t len) {
  if (!b) return false;
  const std::uint32_t old = SysStringLen(*b);
  // A source inside the old string would move with its block.
  if (!*b || (s && s >= *b && s <= *b + old)) {
    BSTR fresh = SysAllocStringLen(s, len);
    if (!fresh) return false;
    SysFreeString(*b);
    *b = fresh;
    return true;
  }
  if (len > (std::numeric_limits<std::uint32_t>::max() - kPrefix - 2) / 2) return false;
  const std::size_t bytes = std::size_t{len} * 2;
  // Its block is freed by its address alone, so a shorter string can stay in a longer block.
  void* block =
      len <= old ? Header(*b) : std::realloc(Header(*b), kPrefix + bytes + sizeof(char16_t));
  if (!block) return false;
  *b = Fill(block, s, len);
  return true;
}

std::uint32_t SysStringByteLen(BSTR b) {
  return b ? *Header(b) : 0;
}
std::uint32_t SysStringLen(BSTR b) {
  return SysStringByteLen(b) / 2;
}

Bstr::Bstr(std::u16string_view s) {
  b_ = SysAllocStringLen(s.data(), static_cast<std::uint32_t>(s.size()));
  if (!b_) throw std::bad_alloc();
}

Bstr Bstr::FromUtf8(std::string_view s) {
  return Bstr(Utf8ToUtf16(s));
}

Bstr::Bstr(const Bstr& o) {
  if (o.b_) {
    b_ = SysAllocStringLen(o.b_, o.length());
    if (!b_) throw std::bad_alloc();
  }
}

BSTR Bstr::Copy() const {
  // An out parameter gets a real (possibly empty) string, not a null, so callers that
  // dereference it stay safe.
  BSTR r = SysAllocStringLen(b_, length());
  if (!r) throw std::bad_alloc();
  return r;
}

BSTR* Bstr::out() {
  SysFreeString(std::exchange(b_, nullptr));
  return &b_;
}

std::string Bstr::utf8() const {
  return Utf16ToUtf8(view());
}

}  // namespace com
