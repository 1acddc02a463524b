// Transaction attributes and the identity of the original caller.
#include "platform/complus/complus.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/utf.h"
#include "platform/complus/runtime.h"

namespace complus {

namespace {
// Empty means that no scope is active, which differs from a scope whose name is an empty string.
thread_local std::optional<std::u16string> t_identity;
}

// InstallClass stores these words and ParseTxAttribute matches against them, so changing one makes
// existing entries that use it unreadable.
std::u16string_view ToString(TxAttribute a) {
  switch (a) {
    case TxAttribute::Disabled:
      return u"Disabled";
    case TxAttribute::NotSupported:
      return u"NotSupported";
    case TxAttribute::Supported:
      return u"Supported";
    case TxAttribute::Required:
      return u"Required";
    case TxAttribute::RequiresNew:
      return u"RequiresNew";
  }
  // Reached only by a value outside the enumeration.
  return u"NotSupported";
}

std::optional<TxAttribute> ParseTxAttribute(std::u16string_view s) {
  for (TxAttribute a : {TxAttribute::Disabled, TxAttribute::NotSupported, TxAttribute::Supported,
                        TxAttribute::Required, TxAttribute::RequiresNew}) {
    if (com::EqualsAsciiNoCase(ToString(a), s)) return a;
  }
  return std::nullopt;
}

// Saves the outer identity before replacing it, so scopes nest. They must end on the thread that
// created them, in reverse order, because the destructor writes that thread's variable.
CallerIdentityScope::CallerIdentityScope(std::u16string name) : previous_(t_identity) {
  detail::EnsureInstalled();
  t_identity = std::move(name);
}
CallerIdentityScope::~CallerIdentityScope() {
  t_identity = previous_;
}

std::u16string ProcessAccountName() {
  const uid_t uid = geteuid();
  std::vector<char> buffer(4096);
  passwd pw{};
  passwd* found = nullptr;
  // ERANGE means the buffer was too small. It doubles from 4096 bytes to at most 1 MiB, eight
  // times; after that the number below serves as the name.
  while (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // An account without a name (a container's bare uid) is known by its number.
  if (found && found->pw_name && *found->pw_name) return com::Utf8ToUtf16(found->pw_name);
  return com::Utf8ToUtf16(std::to_string(uid));
}

namespace detail {
std::u16string CurrentCallerIdentity() {
  return t_identity ? *t_identity : ProcessAccountName();
}
}  // namespace detail

namespace detail {

SavedArgument::SavedArgument(com::BSTR* p) : kind_(p ? Kind::kText : Kind::kNone), where_(p) {}
SavedArgument::SavedArgument(com::VARIANT_BOOL* p)
    : kind_(p ? Kind::kBool : Kind::kNone), where_(p) {}
// Initialized even for a null argument, so that the destructor can clear it whether or not Capture
// ran.
SavedArgument::SavedArgument(com::VARIANT* p) : kind_(p ? Kind::kVariant : Kind::kNone), where_(p) {
  com::VariantInit(&variant_);
}
SavedArgument::SavedArgument(com::IUnknown** p)
    : kind_(p ? Kind::kInterface : Kind::kNone), where_(p) {}

// Only the first call saves anything: a later one would take an attempt's output for the caller's
// value.
void SavedArgument::Capture() {
  if (captured_) return;
  captured_ = true;
  switch (kind_) {
    case Kind::kNone:
      return;
    case Kind::kText: {
      auto* p = static_cast<com::BSTR*>(where_);
      // Both the address and a copy of the text are kept, since Restore needs the two to tell
      // whether the argument changed.
      original_ = *p;
      if (*p) text_ = com::SysAllocStringLen(*p, com::SysStringLen(*p));
      return;
    }
    case Kind::kBool:
      flag_ = *static_cast<com::VARIANT_BOOL*>(where_);
      return;
    case Kind::kVariant:
      com::VariantCopy(&variant_, static_cast<com::VARIANT*>(where_));
      return;
    case Kind::kInterface:
      pointer_ = *static_cast<com::IUnknown**>(where_);
      return;
  }
}

SavedArgument::~SavedArgument() {
  // Most arguments were never captured: nothing of theirs to free.
  if (text_) com::SysFreeString(text_);
  if (kind_ == Kind::kVariant) com::VariantClear(&variant_);
}

// May run after each failed attempt: the saved value stays in place, and only copies of a text or
// VARIANT are handed out.
void SavedArgument::Restore() noexcept {
  if (!captured_) return;
  switch (kind_) {
    case Kind::kNone:
      return;
    case Kind::kText: {
      auto* p = static_cast<com::BSTR*>(where_);
      const std::uint32_t n = com::SysStringLen(text_);
      // The address is compared first, so a null and an empty string, both of length 0, still
      // count as different.
      if (*p == original_ && com::SysStringLen(*p) == n &&
          (n == 0 || std::char_traits<char16_t>::compare(*p, text_, n) == 0)) {
        return;  // untouched
      }
      // The attempt replaced the caller's text (freeing it, as an in/out argument's callee
      // does; the new one may even have its address): a copy of it goes back in.
      com::SysFreeString(*p);
      *p = text_ ? com::SysAllocStringLen(text_, com::SysStringLen(text_)) : nullptr;
      // The argument now holds a new string. Without this, the next Restore would compare against
      // the old address and replace an untouched text.
      original_ = *p;
      return;
    }
    case Kind::kBool:
      *static_cast<com::VARIANT_BOOL*>(where_) = flag_;
      return;
    case Kind::kVariant: {
      auto* p = static_cast<com::VARIANT*>(where_);
      com::VariantClear(p);
      com::VariantCopy(p, &variant_);
      return;
    }
    case Kind::kInterface: {
      auto* p = static_cast<com::IUnknown**>(where_);
      // An unchanged pointer carries no new reference, and releasing it would drop the caller's
      // own.
      if (*p == pointer_) return;
      if (*p) (*p)->Release();
      *p = pointer_;
      return;
    }
  }
}

// Works without Capture, since it needs no saved value. Run applies it to the last argument, and
// kinds other than Boolean are left alone.
void SavedArgument::SetFalse() noexcept {
  if (kind_ == Kind::kBool) *static_cast<com::VARIANT_BOOL*>(where_) = 0;
}

}  // namespace detail

}  // namespace complus
