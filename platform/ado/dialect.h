// The few rewrites the component's SQL Server statements need on backends that speak the
// common dialect, and the shape check of statements that give updatable rows. Shared by every
// backend; text inside string literals, quoted identifiers and comments is never touched.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ado::dialect {

// `Select [Distinct|All] Top n <rest>` becomes `Select [Distinct|All] <rest> LIMIT n`, the
// LIMIT placed after the last token of the statement (before a trailing ';' or comment).
// Everything else, including any other statement, comes back byte for byte. Forms this
// rewrite cannot express exactly (Top (n), Percent, With Ties, a compound Select, a Select
// that already has a LIMIT) are left alone, so the backend reports them.
std::u16string TranslateTop(std::u16string_view sql);

// A `Select <columns> From <table> [alias] [Where ...] [Order By ...] [Limit ...]` over one
// table, with no Distinct, join, grouping or compound: the statements whose rows can be
// written back one at a time.
struct SingleTableSelect {
  std::u16string table;      // as written, quotes included (e.g. QC_ArtQcDetail, [My T])
  std::u16string tableName;  // unquoted
  std::u16string schema;     // unquoted schema qualifier, empty if none
  std::u16string qualifier;  // what names the table inside the statement: alias or table
  std::size_t selectListAt;  // offset of the first token of the select list
  std::size_t fromAt;        // offset of its From
};
std::optional<SingleTableSelect> ParseSingleTableSelect(std::u16string_view sql);

// An identifier in double quotes, inner double quotes doubled.
std::u16string QuoteIdentifier(std::u16string_view name);

}  // namespace ado::dialect
