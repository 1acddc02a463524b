// The built-in backends, by the name a registry entry under Providers gives them.
#include "platform/ado/postgresql/pg_provider.h"
#include "platform/ado/provider.h"
#include "platform/ado/sqlite/sqlite_provider.h"
#include "platform/com/utf.h"

namespace ado::provider {

Provider* FindBuiltInProvider(std::u16string_view name) {
  // Function-local, so the table is complete however static initialization is ordered.
  static Provider* const kBuiltIns[] = {&sqlite::EmbeddedProvider(), &postgresql::ServerProvider()};
  for (Provider* p : kBuiltIns) {
    if (com::EqualsAsciiNoCase(name, p->Name())) return p;
  }
  return nullptr;
}

}  // namespace ado::provider
