// Internals shared by the runtime's sources.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/complus/complus.h"

namespace complus::detail {

// Installs the activation hook once. A static initializer of the library calls it, so that
// configured classes are intercepted from the first creation on; the entry points that lead
// to a creation call it too, which costs nothing once it is done.
void EnsureInstalled();

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);

struct CatalogLookup {
  enum Status { NotConfigured, Configured, Invalid } status = NotConfigured;
  // Shared with every context of the class made from the same reading: never changed.
  std::shared_ptr<const CatalogEntry> entry;  // for Configured
  std::u16string problem;                     // for Invalid
};
CatalogLookup LookupClass(REFCLSID clsid);

std::chrono::milliseconds TransactionTimeout();
// How often a root call whose transaction failed for contention is run again:
// HKLM\Software\Orlinde\Catalog "TransactionRetries", default 3 (0: never).
int TransactionRetries();

// The identity a new activity gets on this thread.
std::u16string CurrentCallerIdentity();

}  // namespace complus::detail
