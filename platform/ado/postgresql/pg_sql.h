// Statement text as PostgreSQL needs it, after the shared dialect rewrites: numbered parameter
// markers, the spelling of result column names, and the place where an ORDER BY can go.
// PostgreSQL lexes differently from the common dialect (E'' escapes, dollar quoting, nested
// comments, no bracketed names), so these functions use their own small lexer; text inside
// string literals, quoted identifiers and comments is never touched.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ado::postgresql {

// `?` markers become $1, $2, ... in order. `markers` is how many there were. `plain`: the
// statement is a Select, Insert, Update, Delete (possibly under With), Values or transaction
// control that names no temporary object and none of the functions that keep session state
// (advisory locks, set_config, setseed) -- what it leaves behind on the connection, if
// anything, comes only from what it runs indirectly. `single`: one statement that starts with
// a word, with no ';' but a last one: what the server's simple protocol would run as one.
struct NumberedStatement {
  std::u16string text;
  std::size_t markers = 0;
  bool plain = false;
  bool single = false;
};
NumberedStatement NumberMarkers(std::u16string_view sql);

// One item of a Select's list as written: its alias, or the column name for a plain column
// reference (`t.Col` gives Col), unquoted; empty for an expression without an alias. `star`
// for `*` and `t.*`.
struct SelectItem {
  std::u16string name;
  bool quoted = false;
  bool star = false;
};
// The items of the first Select's list; empty when the statement is no Select.
std::vector<SelectItem> SelectList(std::u16string_view sql);

// NumberMarkers and SelectList of one text, read once.
struct ExaminedStatement {
  NumberedStatement numbered;
  std::vector<SelectItem> items;
};
ExaminedStatement Examine(std::u16string_view sql);

// Statements that differ only in the values of their number literals lex alike: the same
// markers, plainness, singleness and select list. `shape` is the key they share, the text with
// each number literal as U+FFFF; empty when the text has no number literal or holds U+FFFF
// itself. `numbered` and `markers` are NumberMarkers' of this text, the text in UTF-8 as the
// platform's converter writes it; `top` is HasTop's. One pass over the text.
struct ShapedStatement {
  std::u16string shape;
  std::string numbered;
  std::size_t markers = 0;
  bool top = false;
};
ShapedStatement Shape(std::u16string_view sql);
// The same into `out`, whose storage is reused.
void Shape(std::u16string_view sql, ShapedStatement& out);

// The names to show for result columns whose server names are `server`: the statement's
// spelling where the server folded an unquoted name to lower case, else the server's name.
std::vector<std::u16string> SpelledColumnNames(const std::vector<SelectItem>& items,
                                               const std::vector<std::u16string>& server);

// For `Select ... From ...` with no top-level Order By, Limit, Offset, Fetch, For, grouping
// or compound: the offset just after the statement's last token (before a trailing ';' or
// comment), where ` ORDER BY ...` can be inserted. Nullopt for any other statement.
std::optional<std::size_t> UnorderedSelectEnd(std::u16string_view sql);

// Whether the statement is `Select [Distinct|All] Top n ...`.
bool HasTop(std::u16string_view sql);

// ASCII lower case, as PostgreSQL folds an unquoted identifier.
std::u16string FoldCase(std::u16string_view name);

}  // namespace ado::postgresql
