// Internals shared by the runtime's sources.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/complus/complus.h"

namespace complus::detail {

// Installs the activation hook once; every public entry point calls it, and so does a static
// initializer, so that configured classes are intercepted from the first creation on.
void EnsureInstalled();

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);

struct CatalogLookup {
  enum Status { NotConfigured, Configured, Invalid } status = NotConfigured;
  CatalogEntry entry{};
  std::u16string problem;  // for Invalid
};
CatalogLookup LookupClass(REFCLSID clsid);

std::chrono::milliseconds TransactionTimeout();

// The identity a new activity gets on this thread.
std::u16string CurrentCallerIdentity();

}  // namespace complus::detail
