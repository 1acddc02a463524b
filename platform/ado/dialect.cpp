/*
 * Reads just enough SQL to turn a leading TOP into a LIMIT and to recognise a plain select from
 * one table. Tokenize splits the text into tokens that carry offsets, and Statement answers
 * questions about the tokens of the first statement, so words inside strings, comments or quoted
 * names are not taken for keywords. Results are cut from the original text at those offsets. A
 * statement of another shape comes back unchanged from TranslateTop and as nullopt from
 * ParseSingleTableSelect.
 */
#include "platform/ado/dialect.h"

#include <array>
#include <limits>
#include <vector>

#include "platform/ado/sql_lex.h"
#include "platform/base/utf.h"

namespace ado::dialect {
namespace {

// Quoted names are kept apart from words so that `[from]` is never mistaken for the keyword:
// IsWord accepts kWord alone.
enum class Kind { kWord, kNumber, kString, kQuotedName, kPunct };

// Offsets into the tokenized text, with end one past the last character. The text itself is not
// copied and must outlive its tokens' use.
struct Token {
  Kind kind;
  std::size_t begin;
  std::size_t end;
};

// Every code unit from 0x80 up counts, so non-ASCII names, including both halves of a surrogate
// pair, stay in one token.
bool IsWordChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u'_' || c == u'$' || c == u'@' || c == u'#' || c >= 0x80;
}
using sql_lex::IsDigit;
using sql_lex::IsSpace;
using sql_lex::SkipQuoted;

// Significant tokens only, at most `limit` of them; blanks and comments separate them.
std::vector<Token> Tokenize(std::u16string_view s, std::size_t limit) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size() && out.size() < limit) {
    char16_t c = s[i];
    if (IsSpace(c)) {
      ++i;
    } else if (c == u'-' && i + 1 < s.size() && s[i + 1] == u'-') {
      while (i < s.size() && s[i] != u'\n') ++i;
    } else if (c == u'/' && i + 1 < s.size() && s[i + 1] == u'*') {
      // An unclosed comment runs to the end of the text.
      std::size_t e = s.find(u"*/", i + 2);
      i = e == std::u16string_view::npos ? s.size() : e + 2;
    } else if (c == u'\'') {
      out.push_back({Kind::kString, i, SkipQuoted(s, i + 1, u'\'')});
      i = out.back().end;
    } else if ((c == u'N' || c == u'n' || c == u'X' || c == u'x') && i + 1 < s.size() &&
               s[i + 1] == u'\'') {
      // Tested before plain words; otherwise `N'abc'` would split into the word N and a separate
      // string.
      out.push_back({Kind::kString, i, SkipQuoted(s, i + 2, u'\'')});
      i = out.back().end;
    } else if (c == u'"' || c == u'`') {
      out.push_back({Kind::kQuotedName, i, SkipQuoted(s, i + 1, c)});
      i = out.back().end;
    } else if (c == u'[') {
      out.push_back({Kind::kQuotedName, i, SkipQuoted(s, i + 1, u']')});
      i = out.back().end;
    } else if (IsWordChar(c)) {
      std::size_t b = i;
      while (i < s.size() && IsWordChar(s[i])) ++i;
      // Only a run made wholly of digits is a number: `10` is one, `10a` is a word.
      bool digits = true;
      for (std::size_t k = b; k < i; ++k) digits = digits && IsDigit(s[k]);
      out.push_back({digits ? Kind::kNumber : Kind::kWord, b, i});
    } else {
      out.push_back({Kind::kPunct, i, i + 1});
      ++i;
    }
  }
  return out;
}

// Holds a view of the SQL, so the text must outlive the object. Lookups by word stop at the end of
// the first statement.
class Statement {
 public:
  // With a limit, only the first tokens: enough to look at how a statement begins.
  explicit Statement(std::u16string_view sql,
                     std::size_t limit = std::numeric_limits<std::size_t>::max())
      : sql_(sql), t_(Tokenize(sql, limit)) {
    // Only the first statement counts; a top-level ';' ends it.
    int depth = 0;
    for (std::size_t k = 0; k < t_.size(); ++k) {
      if (IsPunct(k, u'(')) ++depth;
      if (IsPunct(k, u')')) --depth;
      if (depth == 0 && IsPunct(k, u';')) {
        semicolon_ = k;
        break;
      }
    }
    // Without a ';' the statement spans all tokens, which also ensures that size() has a value to
    // return.
    if (!semicolon_) semicolon_ = t_.size();
  }

  // The first statement's tokens without its ';', whereas total() counts everything read. For
  // `select 1; x` they are 2 and 4.
  std::size_t size() const { return *semicolon_; }
  std::size_t total() const { return t_.size(); }
  const Token& operator[](std::size_t k) const { return t_[k]; }
  std::u16string_view Text(std::size_t k) const {
    return sql_.substr(t_[k].begin, t_[k].end - t_[k].begin);
  }
  bool IsWord(std::size_t k, std::u16string_view w) const {
    return k < size() && t_[k].kind == Kind::kWord && base::EqualsAsciiNoCase(Text(k), w);
  }
  // Bounded by all tokens and not by size(), because the constructor calls this before semicolon_
  // is set.
  bool IsPunct(std::size_t k, char16_t c) const {
    return k < t_.size() && t_[k].kind == Kind::kPunct && sql_[t_[k].begin] == c;
  }
  // Whether any top-level token from `from` on is one of the words.
  template <std::size_t N>
  bool TopLevelWord(std::size_t from, const std::array<std::u16string_view, N>& words) const {
    int depth = 0;
    for (std::size_t k = from; k < size(); ++k) {
      if (IsPunct(k, u'(')) ++depth;
      if (IsPunct(k, u')')) --depth;
      if (depth != 0) continue;
      for (std::u16string_view w : words) {
        if (IsWord(k, w)) return true;
      }
    }
    return false;
  }
  // Skips whatever stands in parentheses: in `select (select a from t) from u` a search for from
  // finds the second one.
  std::optional<std::size_t> TopLevelFind(std::size_t from, std::u16string_view word) const {
    int depth = 0;
    for (std::size_t k = from; k < size(); ++k) {
      if (IsPunct(k, u'(')) ++depth;
      if (IsPunct(k, u')')) --depth;
      if (depth == 0 && IsWord(k, word)) return k;
    }
    return std::nullopt;
  }

 private:
  std::u16string_view sql_;
  std::vector<Token> t_;
  std::optional<std::size_t> semicolon_;
};

// Words that join another select to the first. A LIMIT at the end would cap the combined result,
// not just the select that had the TOP.
constexpr std::array<std::u16string_view, 3> kCompound{u"union", u"intersect", u"except"};

// Strips the enclosing quotes and halves doubled closing ones: `[a]]b]` gives a]b. Text that does
// not begin with a quote is returned as it is.
std::u16string Unquote(std::u16string_view t) {
  if (t.empty()) return {};
  char16_t open = t.front();
  char16_t close = open == u'[' ? u']' : open;
  if (open != u'"' && open != u'[' && open != u'`') return std::u16string(t);
  std::u16string out;
  for (std::size_t i = 1; i + 1 < t.size(); ++i) {
    out += t[i];
    if (t[i] == close && i + 2 < t.size() && t[i + 1] == close) ++i;
  }
  return out;
}

// Keywords pass as well, since they are words too; callers must rule out those that cannot be
// names at that point.
bool IsName(const Statement& st, std::size_t k) {
  return k < st.size() && (st[k].kind == Kind::kWord || st[k].kind == Kind::kQuotedName);
}

// Whether a statement begins `Select [Distinct|All] Top <number>`, from its first four tokens:
// most statements are told apart without reading the rest of them.
bool BeginsWithTop(std::u16string_view sql) {
  Statement head(sql, 4);
  std::size_t k = 0;
  if (!head.IsWord(k, u"select")) return false;
  ++k;
  if (head.IsWord(k, u"distinct") || head.IsWord(k, u"all")) ++k;
  return head.IsWord(k, u"top") && k + 1 < head.total() && head[k + 1].kind == Kind::kNumber;
}

}  // namespace

// `select top 5 a from t order by a;` becomes `select a from t order by a LIMIT 5;`.
std::u16string TranslateTop(std::u16string_view sql) {
  if (!BeginsWithTop(sql)) return std::u16string(sql);
  Statement st(sql);
  std::size_t k = 0;
  if (!st.IsWord(k, u"select")) return std::u16string(sql);
  ++k;
  if (st.IsWord(k, u"distinct") || st.IsWord(k, u"all")) ++k;
  if (!st.IsWord(k, u"top") || k + 2 >= st.size() || st[k + 1].kind != Kind::kNumber) {
    return std::u16string(sql);
  }
  const std::size_t top = k;
  const std::size_t rest = k + 2;
  // These forms keep their TOP: a percentage, a WITH after the number, compound selects and
  // statements that already have a limit.
  if (st.IsWord(rest, u"percent") || st.IsWord(rest, u"with") || st.TopLevelWord(rest, kCompound) ||
      st.TopLevelFind(rest, u"limit")) {
    return std::u16string(sql);
  }
  // At least one token follows the number, as checked above, so last is never before rest.
  const std::size_t last = st.size() - 1;
  std::u16string out;
  out.reserve(sql.size() + 16);
  out.append(sql.substr(0, st[top].begin));
  out.append(sql.substr(st[rest].begin, st[last].end - st[rest].begin));
  out.append(u" LIMIT ");
  out.append(st.Text(top + 1));
  // The ';' and any closing comment go after the LIMIT, so a trailing `-- note` cannot swallow it.
  out.append(sql.substr(st[last].end));
  return out;
}

// For `select a, b from dbo.[My T] x where a = 1` this gives schema dbo, tableName My T, table
// `dbo.[My T]` and qualifier x, with selectListAt 7 and fromAt 12.
std::optional<SingleTableSelect> ParseSingleTableSelect(std::u16string_view sql) {
  Statement st(sql);
  // Nothing may follow the statement but its ';'.
  if (st.size() + 1 < st.total()) return std::nullopt;
  std::size_t k = 0;
  if (!st.IsWord(k, u"select")) return std::nullopt;
  ++k;
  if (st.IsWord(k, u"all")) ++k;
  if (st.IsWord(k, u"distinct") || st.IsWord(k, u"top")) return std::nullopt;
  const std::size_t list = k;
  std::optional<std::size_t> from = st.TopLevelFind(list, u"from");
  // When from comes straight after select, the select list is empty.
  if (!from || *from == list) return std::nullopt;
  static constexpr std::array<std::u16string_view, 14> kNotSingle{
      u"join",  u"group", u"having", u"union", u"intersect", u"except",  u"window",
      u"inner", u"left",  u"right",  u"full",  u"cross",     u"natural", u"values"};
  // The search begins at from, so words in the select list do not count; after it, one of them at
  // top level is enough to refuse.
  if (st.TopLevelWord(*from, kNotSingle)) return std::nullopt;

  SingleTableSelect r;
  // Character offsets into sql, not token indexes.
  r.selectListAt = st[list].begin;
  r.fromAt = st[*from].begin;
  k = *from + 1;
  if (!IsName(st, k)) return std::nullopt;
  std::size_t tableBegin = k;
  // One schema part at most. With `a.b.c` the second dot is left over, and the last check refuses
  // it.
  if (st.IsPunct(k + 1, u'.') && IsName(st, k + 2)) {
    r.schema = Unquote(st.Text(k));
    k += 2;
  }
  r.tableName = Unquote(st.Text(k));
  r.table = std::u16string(sql.substr(st[tableBegin].begin, st[k].end - st[tableBegin].begin));
  // Stands unless an alias follows. Both are kept as written, quotes included, while tableName and
  // schema are unquoted.
  r.qualifier = r.table;
  ++k;
  static constexpr std::array<std::u16string_view, 4> kClauses{u"where", u"order", u"limit",
                                                               u"offset"};
  auto isClause = [&](std::size_t i) {
    for (std::u16string_view w : kClauses) {
      if (st.IsWord(i, w)) return true;
    }
    return false;
  };
  if (st.IsWord(k, u"as")) {
    if (!IsName(st, k + 1)) return std::nullopt;
    r.qualifier = std::u16string(st.Text(k + 1));
    k += 2;
  } else if (IsName(st, k) && !isClause(k)) {
    // An alias without AS. The clause test keeps `from t where` from taking where as the alias.
    r.qualifier = std::u16string(st.Text(k));
    ++k;
  }
  if (k < st.size() && !isClause(k)) return std::nullopt;  // a comma, a second table, ...
  return r;
}

// Always encloses the name and doubles inner quotes, so `a"b` becomes `"a""b"`.
std::u16string QuoteIdentifier(std::u16string_view name) {
  std::u16string out = u"\"";
  for (char16_t c : name) {
    if (c == u'"') out += u'"';
    out += c;
  }
  out += u'"';
  return out;
}

}  // namespace ado::dialect
