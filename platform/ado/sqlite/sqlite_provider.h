// The embedded backend: each catalog is a SQLite database file in the Data Source directory.
//
// Connection-string keys: Data Source (the directory), Initial Catalog (the file <name>.db in
// it; a plain name only: no path separator, "..", NUL, control character or leading '.').
// A missing file is an error; no database is ever created here. User ID and Password are
// accepted and not used: access is the file's permissions.
#pragma once

#include "platform/ado/provider.h"

namespace ado::sqlite {

provider::Provider& EmbeddedProvider();

// Whether `catalog` names a file directly inside the data source directory.
bool IsPlainCatalogName(std::u16string_view catalog);

}  // namespace ado::sqlite
