// Transaction attributes and the identity of the original caller.
#include "platform/complus/complus.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/com/utf.h"
#include "platform/complus/runtime.h"

namespace complus {

namespace {
thread_local std::optional<std::u16string> t_identity;
}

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
  return u"NotSupported";
}

std::optional<TxAttribute> ParseTxAttribute(std::u16string_view s) {
  for (TxAttribute a : {TxAttribute::Disabled, TxAttribute::NotSupported, TxAttribute::Supported,
                        TxAttribute::Required, TxAttribute::RequiresNew}) {
    if (com::EqualsAsciiNoCase(ToString(a), s)) return a;
  }
  return std::nullopt;
}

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

}  // namespace complus
