// The schemas of both backends and the sample data, compiled in so that `init` works the same
// from the build tree and the install tree.
#pragma once

#include <string_view>

namespace orlinde::cli {

std::string_view SchemaSql();    // qcdoc/schema/sqlite.sql
std::string_view PgSchemaSql();  // qcdoc/schema/postgresql.sql
std::string_view SampleSql();    // tools/orlinde/sample.sql, for either backend

}  // namespace orlinde::cli
