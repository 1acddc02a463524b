// Placeholder runtime: every entry point exists so that servers link; nothing is configured
// yet, so every class is created plain and there is never a context or a transaction.
#include "platform/complus/complus.h"

#include <pwd.h>
#include <unistd.h>

#include "platform/com/utf.h"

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
  auto lower = [](std::u16string_view v) {
    std::u16string r(v);
    for (char16_t& c : r) {
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return r;
  };
  const std::u16string l = lower(s);
  for (TxAttribute a : {TxAttribute::Disabled, TxAttribute::NotSupported, TxAttribute::Supported,
                        TxAttribute::Required, TxAttribute::RequiresNew}) {
    if (lower(ToString(a)) == l) return a;
  }
  return std::nullopt;
}

HRESULT GetObjectContext(IObjectContext** out) {
  if (!out) return com::E_POINTER;
  *out = nullptr;
  return com::CONTEXT_E_NOCONTEXT;
}

void CheckCreateIn(IObjectContext* ctx, std::u16string_view, REFIID, void** ppv) {
  if (ppv) *ppv = nullptr;
  com::check(ctx ? com::E_NOTIMPL : com::CONTEXT_E_NOCONTEXT);
}

CallerIdentityScope::CallerIdentityScope(std::u16string name) : previous_(t_identity) {
  t_identity = std::move(name);
}
CallerIdentityScope::~CallerIdentityScope() {
  t_identity = previous_;
}

std::u16string ProcessAccountName() {
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name) {
    return com::Utf8ToUtf16(pw->pw_name);
  }
  return com::Utf8ToUtf16(std::to_string(geteuid()));
}

HRESULT InstallClass(std::u16string_view, std::u16string_view) {
  return com::S_OK;
}
HRESULT UninstallClass(std::u16string_view) {
  return com::S_OK;
}
std::optional<CatalogEntry> FindConfiguredClass(REFCLSID) {
  return std::nullopt;
}
void SetTransactionTimeoutOverride(std::chrono::milliseconds) {}

std::shared_ptr<Transaction> CurrentTransaction() {
  return nullptr;
}

}  // namespace complus
