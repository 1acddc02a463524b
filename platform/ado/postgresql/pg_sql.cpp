/*
 * Splits statement text into tokens by PostgreSQL's lexical rules and answers questions about it
 * without parsing the grammar. Lex is the one scanner: Tokenize collects its tokens for Statement,
 * which cuts the list at the first top-level semicolon, while Shape listens to Lex directly and so
 * reads tokens without storing them. Tokens are offsets into the caller's text, not copies, so
 * that text must outlive them. The select-list analysis and the search for an ORDER BY position
 * both track nesting depth, so words and commas inside subqueries and calls are passed over.
 * SpelledColumnNames then matches the analysed items with the server's column names.
 */
#include "platform/ado/postgresql/pg_sql.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/ado/sql_lex.h"
#include "platform/base/utf.h"

namespace ado::postgresql {
namespace {

// kMarker is a `?` still to be numbered, while kParam is a `$1` already in the text, which is
// copied unchanged. A kPunct token is one character long, so `::` arrives as two tokens.
enum class Kind { kWord, kNumber, kString, kQuotedName, kParam, kMarker, kPunct };

// A half-open range [begin, end) of UTF-16 units in the scanned text. Quotes and prefixes such as
// E or U& lie inside the range.
struct Token {
  Kind kind;
  std::size_t begin;
  std::size_t end;
};

// What the lexer needs to know of an ASCII character.
enum : std::uint8_t { kSpace = 1, kIdentStart = 2, kIdentChar = 4, kDigit = 8 };
// A character can have several bits: a digit continues a name but cannot start one, and so does
// `$`. That is why `a$b$` lexes as one name and never opens a dollar quote.
constexpr std::array<std::uint8_t, 128> kClass = [] {
  std::array<std::uint8_t, 128> t{};
  for (char16_t c : std::u16string_view(u" \t\r\n\f\v")) t[c] = kSpace;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kIdentStart | kIdentChar;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kIdentStart | kIdentChar;
  t['_'] = kIdentStart | kIdentChar;
  for (int c = '0'; c <= '9'; ++c) t[c] = kIdentChar | kDigit;
  t['$'] = kIdentChar;
  return t;
}();

// Every character from U+0080 on can start and continue a name.
std::uint8_t ClassOf(char16_t c) {
  // The bound check comes first because the table has entries for ASCII only.
  return c < 0x80 ? kClass[c] : kIdentStart | kIdentChar;
}
bool IsIdentStart(char16_t c) {
  return c >= 0x80 || (kClass[c] & kIdentStart) != 0;
}
bool IsIdentChar(char16_t c) {
  return c >= 0x80 || (kClass[c] & kIdentChar) != 0;
}
using sql_lex::IsDigit;
using sql_lex::SkipQuoted;

// The length of a dollar-quote delimiter ($$ or $tag$) at i, or 0.
std::size_t DollarTag(std::u16string_view s, std::size_t i) {
  std::size_t k = i + 1;
  if (k < s.size() && s[k] == u'$') return 2;
  // A tag starts like a name, so `$1` gives 0 here. For `$fn$` at i, k stops on the second `$` at
  // i + 3 and the result is 4, the length with both dollar signs.
  if (k >= s.size() || !IsIdentStart(s[k])) return 0;
  while (k < s.size() && IsIdentChar(s[k]) && s[k] != u'$') ++k;
  return k < s.size() && s[k] == u'$' ? k + 1 - i : 0;
}

// Calls on(kind, begin, end) for each token of s in order, while it returns true.
template <class On>
void Lex(std::u16string_view s, On&& on) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const char16_t c = s[i];
    const std::uint8_t cls = ClassOf(c);
    if (cls & kSpace) {
      ++i;
      continue;
    }
    // At the end of the text a NUL stands in for the next character, so the two-character tests
    // below simply fail.
    const char16_t next = i + 1 < n ? s[i + 1] : u'\0';
    Kind kind = Kind::kPunct;
    std::size_t e = i + 1;
    if (cls & kIdentStart) {
      // A name, unless a letter begins a string or a quoted name.
      if (next == u'\'' && (c == u'E' || c == u'e' || c == u'N' || c == u'n' || c == u'B' ||
                            c == u'b' || c == u'X' || c == u'x')) {
        kind = Kind::kString;
        // Only the E form passes true: there a backslash can escape the closing quote, and reading
        // it as an ordinary character would end the literal too early.
        e = SkipQuoted(s, i + 2, u'\'', c == u'E' || c == u'e');
      } else if ((c == u'U' || c == u'u') && next == u'&' && i + 2 < n &&
                 (s[i + 2] == u'\'' || s[i + 2] == u'"')) {
        kind = s[i + 2] == u'\'' ? Kind::kString : Kind::kQuotedName;
        e = SkipQuoted(s, i + 3, s[i + 2], false);
      } else {
        kind = Kind::kWord;
        while (e < n && IsIdentChar(s[e])) ++e;
      }
    } else if ((cls & kDigit) || (c == u'.' && IsDigit(next))) {
      // A sign is not part of the literal: `-5` is a punctuation token followed by a number.
      kind = Kind::kNumber;
      while (e < n && (IsDigit(s[e]) || s[e] == u'.')) ++e;
      if (e < n && (s[e] == u'e' || s[e] == u'E')) {
        std::size_t k = e + 1;
        if (k < n && (s[k] == u'+' || s[k] == u'-')) ++k;
        // The exponent is taken only when a digit follows it. `1e+5` is one number, but `1e` gives
        // the number `1` and then the word `e`.
        if (k < n && IsDigit(s[k])) {
          e = k;
          while (e < n && IsDigit(s[e])) ++e;
        }
      }
    } else if (c == u'-' && next == u'-') {
      while (i < n && s[i] != u'\n') ++i;
      // The scan stops on the newline itself, which the next turn skips as space. Comments yield
      // no token, so callers see the tokens around them as neighbours.
      continue;
    } else if (c == u'/' && next == u'*') {
      int depth = 1;  // PostgreSQL's block comments nest
      i += 2;
      while (i < n && depth > 0) {
        if (s[i] == u'/' && i + 1 < n && s[i + 1] == u'*') {
          ++depth, i += 2;
        } else if (s[i] == u'*' && i + 1 < n && s[i + 1] == u'/') {
          --depth, i += 2;
        } else {
          ++i;
        }
      }
      continue;
    } else if (c == u'\'') {
      kind = Kind::kString;
      e = SkipQuoted(s, i + 1, u'\'', false);
    } else if (c == u'"') {
      kind = Kind::kQuotedName;
      e = SkipQuoted(s, i + 1, u'"', false);
    } else if (c == u'$' && IsDigit(next)) {
      kind = Kind::kParam;
      while (e < n && IsDigit(s[e])) ++e;
    } else if (std::size_t tag = c == u'$' ? DollarTag(s, i) : 0; tag != 0) {
      kind = Kind::kString;
      // The body ends at the next copy of the very same delimiter, so `$a$ ... $$ ... $a$` is one
      // string. Without a closing copy the token runs to the end of the text, which keeps markers
      // inside it untouched.
      const std::size_t close = s.find(s.substr(i, tag), i + tag);
      e = close == std::u16string_view::npos ? n : close + tag;
    } else if (c == u'?') {
      kind = Kind::kMarker;
    }
    if (!on(kind, i, e)) return;
    i = e;
  }
}

// The tokens of s, or only its first `max`.
std::vector<Token> Tokenize(std::u16string_view s, std::size_t max = SIZE_MAX) {
  std::vector<Token> out;
  // The divisor is only a guess at token density to spare reallocations; `max` caps it so that a
  // short look at a long statement stays cheap.
  out.reserve(std::min(max, s.size() / 4 + 4));
  // Lex asks whether to go on only after it has delivered a token, so a limit of zero has to be
  // answered before it starts.
  if (max == 0) return out;
  Lex(s, [&](Kind k, std::size_t b, std::size_t e) {
    out.push_back({k, b, e});
    return out.size() < max;
  });
  return out;
}

// The tokens of the first statement, with helpers for words and nesting.
class Statement {
 public:
  explicit Statement(std::u16string_view sql, std::size_t max = SIZE_MAX)
      : Statement(sql, Tokenize(sql, max)) {}
  // The token list is kept whole, but size_ stops at the first semicolon outside parentheses, and
  // the word and name helpers treat anything from there on as absent. The view in sql_ is not
  // owned.
  Statement(std::u16string_view sql, std::vector<Token> tokens) : sql_(sql), t_(std::move(tokens)) {
    int depth = 0;
    size_ = t_.size();
    for (std::size_t k = 0; k < t_.size(); ++k) {
      if (IsPunct(k, u'(')) ++depth;
      if (IsPunct(k, u')')) --depth;
      if (depth == 0 && IsPunct(k, u';')) {
        size_ = k;
        break;
      }
    }
  }

  std::size_t size() const { return size_; }
  const Token& operator[](std::size_t k) const { return t_[k]; }
  // Unlike the Is... helpers this does not check k, nor does operator[]; callers test the index
  // first.
  std::u16string_view Text(std::size_t k) const {
    return sql_.substr(t_[k].begin, t_[k].end - t_[k].begin);
  }
  bool IsWord(std::size_t k, std::u16string_view w) const {
    return k < size_ && t_[k].kind == Kind::kWord && base::EqualsAsciiNoCase(Text(k), w);
  }
  bool IsPunct(std::size_t k, char16_t c) const {
    // The bound is the whole token list rather than size_, because the constructor uses this to
    // find the semicolon that sets size_.
    return k < t_.size() && t_[k].kind == Kind::kPunct && sql_[t_[k].begin] == c;
  }
  bool IsName(std::size_t k) const {
    return k < size_ && (t_[k].kind == Kind::kWord || t_[k].kind == Kind::kQuotedName);
  }
  template <std::size_t N>
  bool IsAnyWord(std::size_t k, const std::array<std::u16string_view, N>& words) const {
    for (std::u16string_view w : words) {
      if (IsWord(k, w)) return true;
    }
    return false;
  }
  // The first select-list token after `Select [Distinct [On (...)] | All] [Top n]`, or
  // nullopt when the statement is no Select.
  std::optional<std::size_t> SelectListStart() const {
    if (!IsWord(0, u"select")) return std::nullopt;
    std::size_t k = 1;
    if (IsWord(k, u"all")) {
      ++k;
    } else if (IsWord(k, u"distinct")) {
      ++k;
      // The expressions in `Distinct On (a, b)` are not output columns. If the parenthesis is
      // never closed, k ends up past size(), which callers must accept as an empty list.
      if (IsWord(k, u"on") && IsPunct(k + 1, u'(')) k = Closing(k + 1) + 1;
    }
    // Both tokens are skipped only when a number follows, so a column that is itself called top is
    // still read as the first item.
    if (IsWord(k, u"top") && k + 1 < size_ && t_[k + 1].kind == Kind::kNumber) k += 2;
    return k;
  }
  // The index of the ')' that closes the '(' at k (or size()).
  std::size_t Closing(std::size_t k) const {
    int depth = 0;
    for (; k < size_; ++k) {
      if (IsPunct(k, u'(')) ++depth;
      if (IsPunct(k, u')') && --depth == 0) return k;
    }
    return size_;
  }

 private:
  std::u16string_view sql_;
  std::vector<Token> t_;
  std::size_t size_ = 0;
};

// Drops the outer quotes and turns each doubled quote into one: `"a""b"` becomes `a"b`. Starting
// from the first quote also drops a `U&` prefix. A name without quotes is returned as it stands,
// its case kept.
std::u16string UnquoteName(std::u16string_view t) {
  std::size_t open = t.find(u'"');
  if (open == std::u16string_view::npos) return std::u16string(t);
  std::u16string out;
  for (std::size_t i = open + 1; i + 1 < t.size(); ++i) {
    out += t[i];
    if (t[i] == u'"' && t[i + 1] == u'"') ++i;
  }
  return out;
}

// Words that end a select list at the top level.
constexpr std::array<std::u16string_view, 14> kListEnd{
    u"from",   u"into",  u"where",     u"group",  u"having", u"order", u"limit",
    u"offset", u"union", u"intersect", u"except", u"window", u"for",   u"fetch"};

// Words after which a name continues an expression rather than giving an alias.
constexpr std::array<std::u16string_view, 16> kNotBeforeAlias{
    u"and", u"or",   u"not",  u"is",   u"like", u"ilike",    u"similar", u"between",
    u"in",  u"when", u"then", u"else", u"case", u"distinct", u"collate", u"escape"};

// Finds the name of one list item in tokens [b, e) by looking backwards from its last token.
// `t.Col` gives Col, `a + b` gives an empty name, `a + b Total` gives Total. An empty range gives
// an empty item, so its place in the list is still counted.
SelectItem Analyze(const Statement& st, std::size_t b, std::size_t e) {
  SelectItem item;
  if (b >= e) return item;
  const std::size_t last = e - 1;
  auto named = [&](std::size_t k) {
    item.name = UnquoteName(st.Text(k));
    item.quoted = st[k].kind == Kind::kQuotedName;
    return item;
  };
  // A star counts only when it is the whole item or follows a dot; the star in `count(*)` is
  // followed by a parenthesis and never comes last.
  if (st.IsPunct(last, u'*') && (last == b || st.IsPunct(last - 1, u'.'))) {
    item.star = true;
    return item;
  }
  if (!st.IsName(last)) return item;
  if (last > b) {
    if (st.IsWord(last - 1, u"as")) return named(last);
    const Kind before = st[last - 1].kind;
    // An alias without `As` is a name directly after something that can end a value. After an
    // operator or a dot the name belongs to the expression itself.
    const bool valueEnds = before == Kind::kWord || before == Kind::kQuotedName ||
                           before == Kind::kNumber || before == Kind::kString ||
                           before == Kind::kParam || st.IsPunct(last - 1, u')');
    // Words such as `is` look like names to the lexer; without this test `a is null` would be
    // given the alias null.
    if (valueEnds && !st.IsAnyWord(last - 1, kNotBeforeAlias)) return named(last);
  }
  // A plain column reference: name (. name)*
  for (std::size_t k = b; k <= last; ++k) {
    // Names must stand at even distances from b and dots at odd ones. In `a + b` the plus is at an
    // odd place, so the item stays unnamed.
    const bool wantName = (k - b) % 2 == 0;
    if (wantName ? !st.IsName(k) : !st.IsPunct(k, u'.')) return item;
  }
  return (last - b) % 2 == 0 ? named(last) : item;
}

}  // namespace

std::u16string FoldCase(std::u16string_view name) {
  std::u16string r(name);
  for (char16_t& c : r) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  return r;
}

namespace {

// `name` in ASCII lower case starts with `prefix` (lower case).
bool StartsNoCase(std::u16string_view name, std::u16string_view prefix) {
  return name.size() >= prefix.size() &&
         base::EqualsAsciiNoCase(name.substr(0, prefix.size()), prefix);
}

// `sql` with its markers numbered $1, $2, ...; `markers` gets their count.
std::u16string WithNumberedMarkers(std::u16string_view sql, const std::vector<Token>& tokens,
                                   std::size_t& markers) {
  std::u16string text;
  text.reserve(sql.size() + 8);
  std::size_t copied = 0;
  for (const Token& t : tokens) {
    // Every other token, and the space and comments between tokens, goes over unchanged with the
    // next append, as `copied` moves only past markers.
    if (t.kind != Kind::kMarker) continue;
    text.append(sql.substr(copied, t.begin - copied));
    text += u'$';
    // `markers` is incremented from whatever it held, so the caller must pass it as zero for
    // numbering to start at $1.
    const std::string n = std::to_string(++markers);
    text.append(n.begin(), n.end());
    copied = t.end;
  }
  text.append(sql.substr(copied));
  return text;
}

// Works from word tokens alone, so a state word inside a string literal or a quoted name has no
// effect. An unquoted column called temp does clear `plain`, which errs towards treating the
// session as changed.
NumberedStatement NumberTokens(std::u16string_view sql, const std::vector<Token>& tokens) {
  static constexpr std::array<std::u16string_view, 15> kPlainFirst{
      u"select", u"insert", u"update", u"delete",   u"with",  u"values",    u"table",  u"begin",
      u"start",  u"commit", u"end",    u"rollback", u"abort", u"savepoint", u"release"};
  static constexpr std::array<std::u16string_view, 4> kStateWords{u"temp", u"temporary",
                                                                  u"set_config", u"setseed"};
  auto any = [](std::u16string_view word, const auto& words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::u16string_view w) { return base::EqualsAsciiNoCase(word, w); });
  };
  NumberedStatement r;
  r.plain = !tokens.empty() && tokens[0].kind == Kind::kWord;
  r.single = r.plain;  // a first word, so far
  // The last token is left out of the loop, so `Select 1;` is single and `Select 1; Select 2` is
  // not. A comment after the semicolon yields no token and changes nothing.
  for (std::size_t k = 0; k + 1 < tokens.size() && r.single; ++k) {
    r.single = !(tokens[k].kind == Kind::kPunct && sql[tokens[k].begin] == u';');
  }
  for (std::size_t k = 0; k < tokens.size() && r.plain; ++k) {
    const Token& t = tokens[k];
    if (t.kind != Kind::kWord) continue;
    const std::u16string_view word = sql.substr(t.begin, t.end - t.begin);
    if (k == 0) {
      r.plain = any(word, kPlainFirst);
    } else if (any(word, kStateWords) || StartsNoCase(word, u"pg_advisory") ||
               StartsNoCase(word, u"pg_try_advisory")) {
      // For example `Select * Into Temp x From t` starts with a permitted word but is not plain
      // because of Temp.
      r.plain = false;
    }
  }
  r.text = WithNumberedMarkers(sql, tokens, r.markers);
  return r;
}

// Cuts the list at top-level commas and stops at the first word of kListEnd. An item's position in
// the result is its position in the statement, which SpelledColumnNames relies on.
std::vector<SelectItem> SelectItems(const Statement& st) {
  std::vector<SelectItem> items;
  std::optional<std::size_t> start = st.SelectListStart();
  if (!start) return items;
  int depth = 0;
  std::size_t begin = *start;
  std::size_t k = begin;
  for (; k < st.size(); ++k) {
    if (st.IsPunct(k, u'(') || st.IsPunct(k, u'[')) ++depth;
    if (st.IsPunct(k, u')') || st.IsPunct(k, u']')) --depth;
    // Square brackets count too, so the comma in `array[1, 2]` and the From in `extract(year from
    // d)` do not split or end the list.
    if (depth != 0) continue;
    if (st.IsAnyWord(k, kListEnd)) break;
    if (st.IsPunct(k, u',')) {
      items.push_back(Analyze(st, begin, k));
      begin = k + 1;
    }
  }
  // The last item has no comma after it. Once a comma has been seen, an empty remainder is still
  // added to keep the count; with no comma, an empty list gives no items.
  if (k > begin || !items.empty()) items.push_back(Analyze(st, begin, k));
  return items;
}

}  // namespace

NumberedStatement NumberMarkers(std::u16string_view sql) {
  return NumberTokens(sql, Tokenize(sql));
}

ExaminedStatement Examine(std::u16string_view sql) {
  std::vector<Token> tokens = Tokenize(sql);
  ExaminedStatement out;
  out.numbered = NumberTokens(sql, tokens);
  // The tokens are moved here, so the numbering above must have finished with them. Both results
  // come from one scan.
  out.items = SelectItems(Statement(sql, std::move(tokens)));
  return out;
}

namespace {

// Whether every unit is below U+0080, four at a time.
bool IsAscii(std::u16string_view s) {
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 4 <= s.size(); i += 4) {
    // Copying into the integer avoids an unaligned read through a cast pointer.
    std::uint64_t four;
    std::memcpy(&four, s.data() + i, sizeof four);
    any |= four;
  }
  for (; i < s.size(); ++i) any |= s[i];
  // The mask has the same 0xFF80 in each 16-bit lane, so the byte order does not matter and the
  // leftover units, which fall into the lowest lane, are tested by it as well.
  return (any & 0xFF80FF80FF80FF80u) == 0;
}

}  // namespace

// Lexes once to note where numbers and markers are, then builds both texts from those spans.
// `Select a From t Where b = ? And c = 7` gives `... b = $1 And c = 7` in `numbered`, while
// `shape` keeps the `?` and has U+FFFF for the 7.
void Shape(std::u16string_view sql, ShapedStatement& out) {
  constexpr char16_t kNumberMark = u'\uFFFF';
  // Clearing keeps the strings' storage for the next call, and leaves `shape` empty for the early
  // return further down.
  out.shape.clear();
  out.numbered.clear();
  out.markers = 0;
  out.top = false;
  // Where the number literals and the markers are; most texts have a few of either.
  struct Span {
    std::size_t begin;
    std::size_t end;
    bool number;
  };
  // The first 32 spans need no heap allocation.
  Span local[32];
  std::vector<Span> more;
  std::size_t spans = 0;
  bool numbers = false;
  // Select [Distinct|All] Top n, read from the first tokens as HasTop reads them.
  int step = 0;  // of the Top pattern: -1 once it cannot match
  auto word = [&](std::size_t b, std::size_t e, std::u16string_view w) {
    return base::EqualsAsciiNoCase(sql.substr(b, e - b), w);
  };
  // One look at every unit first: a text all ASCII, as most are, holds no U+FFFF and is its own
  // UTF-8.
  const bool ascii = IsAscii(sql);
  Lex(sql, [&](Kind k, std::size_t b, std::size_t e) {
    if (step >= 0) {
      const bool isWord = k == Kind::kWord;
      if (step == 0) {
        step = isWord && word(b, e, u"select") ? 1 : -1;
      } else if (step == 1 && isWord && (word(b, e, u"distinct") || word(b, e, u"all"))) {
        step = 2;
      } else if (step <= 2) {
        // Reached from step 1 or 2: the next word must be Top. Step 3 then waits for a number, and
        // either outcome sets step to -1 so that later tokens skip this test. The result has to
        // agree with HasTop.
        step = isWord && word(b, e, u"top") ? 3 : -1;
      } else {
        out.top = k == Kind::kNumber;
        step = -1;
      }
    }
    if (k != Kind::kNumber && k != Kind::kMarker) return true;
    numbers = numbers || k == Kind::kNumber;
    const Span span{b, e, k == Kind::kNumber};
    if (spans < std::size(local)) {
      local[spans] = span;
    } else {
      // On the first overflow the spans already noted are copied over, so `more` then holds the
      // complete list and can replace `local`.
      if (more.empty()) more.assign(local, local + spans);
      more.push_back(span);
    }
    ++spans;
    return true;
  });
  const Span* all = more.empty() ? local : more.data();
  // The numbered text in UTF-8, as the platform's converter writes it: at most three bytes a
  // unit, and room for each marker's number.
  out.numbered.resize((ascii ? sql.size() : sql.size() * 3) + spans * 24);
  char* p = out.numbered.data();
  std::size_t copied = 0;
  auto copy = [&](std::size_t to) {
    char* q = p;
    if (ascii) {
      const char16_t* from = sql.data() + copied;
      const char16_t* const end = sql.data() + to;
      while (from != end) *q++ = static_cast<char>(*from++);
    } else {
      for (std::size_t i = copied; i < to; ++i) q = base::PutUtf8(sql, i, q);
    }
    p = q;
  };
  for (std::size_t k = 0; k < spans; ++k) {
    if (all[k].number) continue;
    copy(all[k].begin);
    *p++ = '$';
    const std::string n = std::to_string(++out.markers);
    p = std::copy(n.begin(), n.end(), p);
    copied = all[k].end;
  }
  copy(sql.size());
  // Cuts the string from its upper bound to the bytes really written.
  out.numbered.resize(static_cast<std::size_t>(p - out.numbered.data()));
  // A U+FFFF of the text's own could be taken for a replaced number, giving two different
  // statements one key, so such a text gets no shape. An ASCII text needs no search.
  if (!numbers || (!ascii && sql.find(kNumberMark) != std::u16string_view::npos)) return;
  out.shape.reserve(sql.size());
  copied = 0;
  for (std::size_t k = 0; k < spans; ++k) {
    if (!all[k].number) continue;
    out.shape.append(sql.substr(copied, all[k].begin - copied));
    out.shape += kNumberMark;
    copied = all[k].end;
  }
  out.shape.append(sql.substr(copied));
}

ShapedStatement Shape(std::u16string_view sql) {
  ShapedStatement out;
  Shape(sql, out);
  return out;
}

std::vector<SelectItem> SelectList(std::u16string_view sql) {
  return SelectItems(Statement(sql));
}

std::vector<std::u16string> SpelledColumnNames(const std::vector<SelectItem>& items,
                                               const std::vector<std::u16string>& server) {
  // Position can be trusted only when the counts agree and no star stands for an unknown number of
  // columns. The equal sizes also make items[i] valid in the loop below.
  bool aligned = items.size() == server.size();
  for (const SelectItem& it : items) aligned = aligned && !it.star;
  auto matches = [](const SelectItem& it, const std::u16string& s) {
    if (it.star || it.name.empty()) return false;
    // A quoted name reached the server as written and must match exactly; an unquoted one was
    // folded there, so it is folded here before comparing.
    return it.quoted ? it.name == s : FoldCase(it.name) == s;
  };
  std::vector<std::u16string> out;
  out.reserve(server.size());
  for (std::size_t i = 0; i < server.size(); ++i) {
    const SelectItem* chosen = nullptr;
    // The item in the same place goes first so that repeated names keep their own spelling: `a.ID,
    // b.Id` against id, id gives ID and Id. Otherwise the first matching item wins.
    if (aligned && matches(items[i], server[i])) {
      chosen = &items[i];
    } else {
      for (const SelectItem& it : items) {
        if (matches(it, server[i])) {
          chosen = &it;
          break;
        }
      }
    }
    out.push_back(chosen ? chosen->name : server[i]);
  }
  return out;
}

// Every test applies at parenthesis depth zero, so an Order By inside a subquery does not
// disqualify the outer Select.
std::optional<std::size_t> UnorderedSelectEnd(std::u16string_view sql) {
  Statement st(sql);
  std::optional<std::size_t> start = st.SelectListStart();
  // Also rejects a start past the end, which an unclosed `Distinct On (` produces, so the last
  // token read below exists.
  if (!start || *start >= st.size()) return std::nullopt;
  static constexpr std::array<std::u16string_view, 12> kOrdered{
      u"order",  u"limit",     u"offset", u"fetch", u"for",    u"group",
      u"having", u"intersect", u"except", u"union", u"window", u"into"};
  int depth = 0;
  bool from = false;
  for (std::size_t k = *start; k < st.size(); ++k) {
    if (st.IsPunct(k, u'(')) ++depth;
    if (st.IsPunct(k, u')')) --depth;
    if (depth != 0) continue;
    if (st.IsAnyWord(k, kOrdered)) return std::nullopt;
    from = from || st.IsWord(k, u"from");
  }
  if (!from) return std::nullopt;
  // For `Select a From t ; -- x` this is 15, right after the t, since the token list stops before
  // the semicolon.
  return st[st.size() - 1].end;
}

bool HasTop(std::u16string_view sql) {
  // Four tokens are enough for the longest form, `Select Distinct Top n`, so the rest of a long
  // statement is never lexed.
  Statement st(sql, 4);  // Select [Distinct|All] Top n
  std::size_t k = 1;
  if (!st.IsWord(0, u"select")) return false;
  if (st.IsWord(k, u"distinct") || st.IsWord(k, u"all")) ++k;
  return st.IsWord(k, u"top") && k + 1 < st.size() && st[k + 1].kind == Kind::kNumber;
}

}  // namespace ado::postgresql
