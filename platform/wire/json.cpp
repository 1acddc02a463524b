/*
 * Turns calls, answers, recordsets and class descriptions into JSON text and back. Descriptions
 * and input tables are read through an nlohmann tree, while answers go through AnswerReader, a
 * one-pass reader that can take its text in pieces and pass recordset cells to a RowSink.
 * DecodeRequest tries AnswerReader first and falls back to the tree, so the two have to agree on
 * what a request means. Writing goes mostly through JsonWriter, whose calls must follow document
 * order, since it appends to one buffer that it may hand on piece by piece. Input that is refused
 * surfaces as DecodeError.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "platform/base/utf.h"
#include "platform/com/utf.h"
#include "platform/wire/json_writer.h"
#include "platform/wire/wire.h"

namespace wire {
namespace {

// Members keep the order they were written in.
using Json = nlohmann::ordered_json;
using OrderedJson = nlohmann::ordered_json;

// Deeper documents are no request or recordset of ours; the limit keeps the parser's and the
// value's recursion far from the stack's end.
constexpr int kMaxDepth = 64;

std::string Utf8(std::u16string_view s) {
  return com::Utf16ToUtf8(s);
}

// Compact output (indent -1) with non-ASCII characters left as they are. Bytes that are not UTF-8
// become U+FFFD; with the library's default handler the dump would throw instead.
std::string Dump(const OrderedJson& j) {
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the tag.
std::string Reason(const nlohmann::json::exception& e) {
  std::string what = e.what();
  // The first "] " is the end of the tag. A message without one is kept whole.
  if (auto pos = what.find("] "); pos != std::string::npos) what.erase(0, pos + 2);
  return what;
}

// Deeper than kMaxDepth: one pass over the text, outside strings.
bool TooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // The character after a backslash cannot end the string, so it is stepped over: in "a\"["
        // the bracket is still text and must not count.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // 64 open brackets pass and the 65th is refused at once, without looking at the rest.
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      // A closing bracket too many makes the depth negative, which hides later nesting here; the
      // parser stops at that same bracket, so it never gets to the nesting.
      --depth;
    }
  }
  return false;
}

Json Parse(std::string_view text) {
  // Has to come before the parse: afterwards the deep tree would already have been built.
  if (TooDeep(text)) {
    throw DecodeError("invalid JSON: nested deeper than " + std::to_string(kMaxDepth));
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {  // also a number out of range
    throw DecodeError("invalid JSON: " + Reason(e));
  }
}

std::optional<std::int64_t> IntegerOf(const Json& j);

// "field_types" of a recordset, one [TYPE, SIZE] per field.
std::vector<FieldType> TypesOf(const Json& list, std::size_t fields, const std::string& where) {
  std::vector<FieldType> types;
  if (!list.is_array() || list.size() != fields) {
    throw DecodeError(where + ": \"field_types\" has one [TYPE, SIZE] per field");
  }
  for (const auto& ft : list) {
    // Both stay unset unless the entry is a pair, so a wrong shape and a number that is no integer
    // end in the same refusal below.
    std::optional<std::int64_t> type, size;
    if (ft.is_array() && ft.size() == 2) {
      type = IntegerOf(ft[0]);
      size = IntegerOf(ft[1]);
    }
    // These bounds are what lets the casts below keep the numbers unchanged.
    if (!type || !size || *type < 0 || *type > 0xFFFF || *size < 0 || *size > INT32_MAX) {
      throw DecodeError(where + ": a field type is [TYPE, SIZE]");
    }
    types.push_back({static_cast<std::int32_t>(*type), static_cast<std::int32_t>(*size)});
  }
  return types;
}

// The value must be a string: get_ref throws the library's type error for anything else, and that
// is not a DecodeError. Callers test the type first.
std::u16string Utf16(const Json& s) {
  return com::Utf8ToUtf16(s.get_ref<const std::string&>());
}

// ASCII case folding, for names that compare without regard to case.
std::u16string Folded(std::u16string_view s) {
  // Only A to Z change, so "ID" and "Id" fold alike while "Ä" and "ä" stay different.
  std::u16string f(s);
  for (char16_t& c : f) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
  }
  return f;
}

// Cells of an input table hold text or nothing, so every scalar but null is turned into text.
// `row` and `column` count from 0 and are reported from 1.
Cell TableCell(const Json& v, std::size_t row, std::size_t column) {
  switch (v.type()) {
    case Json::value_t::null:
      return std::nullopt;
    case Json::value_t::string:
      return Utf16(v);
    case Json::value_t::boolean:
      return v.get<bool>() ? std::u16string(u"True") : std::u16string(u"False");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // The text is the library's rendering of the parsed number, not the characters that were
      // sent: 1.50 becomes "1.5".
      return com::Utf8ToUtf16(v.dump());
    default:
      throw DecodeError("row " + std::to_string(row + 1) + ", field " + std::to_string(column + 1) +
                        ": a cell is a string, a number, true, false or null");
  }
}

TableData TableOf(const Json& doc, const std::string& where) {
  if (!doc.is_object()) throw DecodeError(where + ": expected an object with fields and rows");
  // An unknown member is refused rather than ignored, so a misspelt one is noticed. record_count
  // is let through without its value being read; ToTable takes the count from the rows.
  for (const auto& [key, value] : doc.items()) {
    if (key != "fields" && key != "rows" && key != "record_count" && key != "field_types") {
      throw DecodeError(where + ": unknown member \"" + key +
                        "\" (expected fields, rows and optionally record_count, field_types)");
    }
  }
  auto fields = doc.find("fields");
  auto rows = doc.find("rows");
  if (fields == doc.end() || !fields->is_array()) {
    throw DecodeError(where + ": \"fields\" must be an array of field names");
  }
  if (rows == doc.end() || !rows->is_array()) {
    throw DecodeError(where + ": \"rows\" must be an array of rows");
  }
  TableData table;
  table.fields.reserve(fields->size());
  for (const auto& name : *fields) {
    if (!name.is_string()) throw DecodeError(where + ": a field name must be a string");
    table.fields.push_back(Utf16(name));
  }
  // Checks the names before any row is read, so a table without fields, which would accept only
  // empty rows, never gets that far.
  CheckFieldNames(table.fields, where);
  if (auto types = doc.find("field_types"); types != doc.end()) {
    table.types = TypesOf(*types, table.fields.size(), where);
  }
  table.rows.reserve(rows->size());
  for (std::size_t r = 0; r < rows->size(); ++r) {
    const auto& row = (*rows)[r];
    // Every row must be as wide as the field list; code that takes a cell by its field's index
    // relies on it.
    if (!row.is_array() || row.size() != table.fields.size()) {
      throw DecodeError(where + ": row " + std::to_string(r + 1) + " must be an array of " +
                        std::to_string(table.fields.size()) + " cells");
    }
    std::vector<Cell> cells;
    cells.reserve(row.size());
    for (std::size_t c = 0; c < row.size(); ++c) cells.push_back(TableCell(row[c], r, c));
    table.rows.push_back(std::move(cells));
  }
  return table;
}

// Says nothing about members that are absent: an empty object passes, and it is for the caller to
// report what it misses.
bool HasOnly(const Json& obj, std::initializer_list<const char*> keys) {
  for (const auto& [key, value] : obj.items()) {
    bool known = false;
    for (const char* k : keys) known = known || key == k;
    if (!known) return false;
  }
  return true;
}

std::optional<std::int64_t> IntegerOf(const Json& j) {
  // is_number_integer() holds for unsigned numbers too.
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    // The library keeps a non-negative number as unsigned 64-bit, so 9223372036854775808 (one past
    // the signed maximum) arrives here and gives nullopt instead of wrapping to a negative value.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
  }
  if (j.is_number_integer()) return j.get<std::int64_t>();
  return std::nullopt;
}

// A value in one of the printed forms. `tableCells`: a recordset's cells are read as the
// input rules read them (text or Null), as a caller's recordset holds only those.
Value ValueOf(const Json& j, const std::string& where) {
  switch (j.type()) {
    case Json::value_t::null:
      return Value::Null();
    case Json::value_t::boolean:
      // True is -1, the value COM's VARIANT_TRUE has, so the integer can be told from an ordinary
      // 1.
      return Value::Bool(j.get<bool>() ? -1 : 0);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      auto i = IntegerOf(j);
      if (!i) throw DecodeError(where + ": the integer is out of range");
      return Value::Integer(*i);
    }
    case Json::value_t::number_float:
      return Value::Real(j.get<double>());
    case Json::value_t::string:
      return Value::Text(Utf16(j));
    case Json::value_t::object: {
      // contains() has to be asked first: operator[] on a const object is undefined for a key that
      // is not there. The size test keeps an object with further members from passing as one of
      // the special forms.
      if (j.size() == 1 && j.contains("empty") && j["empty"] == true) return Value::Empty();
      if (j.size() == 1 && j.contains("bytes_base64") && j["bytes_base64"].is_string()) {
        auto bytes = Base64Decode(j["bytes_base64"].get_ref<const std::string&>());
        if (!bytes) throw DecodeError(where + ": bytes_base64 is not Base64");
        return Value::Bytes(std::move(*bytes));
      }
      if (j.size() == 1 && j.contains("object") && j["object"] == true) return Value::Object();
      if (j.size() == 1 && j.contains("error_code")) {
        auto code = IntegerOf(j["error_code"]);
        if (!code) throw DecodeError(where + ": error_code must be an integer");
        return Value::ErrorCode(*code);
      }
      // Either member is enough to treat the object as a recordset, so that TableOf gives the
      // refusal and names the member that is missing or wrong.
      if (j.contains("fields") || j.contains("rows"))
        return Value::Recordset(ToTable(TableOf(j, where)));
      throw DecodeError(where +
                        ": an object value is {\"empty\":true}, {\"bytes_base64\":…} or a "
                        "recordset {\"fields\":…,\"rows\":…}");
    }
    default:
      throw DecodeError(where + ": an array is not a value");
  }
}

// Decides what a JSON null means for a declared type: no object for these two, Null for the
// others.
bool ObjectTyped(std::uint16_t vt) {
  return vt == 9 || vt == 13;  // VT_DISPATCH, VT_UNKNOWN
}

std::string TextOf(const Json& j, const char* member, const std::string& where) {
  auto it = j.find(member);
  if (it == j.end() || !it->is_string()) {
    throw DecodeError(where + ": \"" + member + "\" must be a string");
  }
  return it->get<std::string>();
}

// Answers read in one pass straight into their values, without a tree in between: a
// recordset's cells are the bulk of a large answer. The same grammar as the parser's
// (RFC 8259, UTF-8, at most kMaxDepth levels) and the same meaning as the tree's readers.
class AnswerReader {
  // A scalar that may be missing (std::optional's scalars draw GCC 12's false
  // maybe-uninitialized warnings here).
  template <class T>
  struct Maybe {
    bool has = false;
    T value{};
    // Assigning an empty optional also puts the value back to T{}, so nothing of an earlier
    // duplicate member stays behind.
    Maybe& operator=(std::optional<T> o) {
      has = o.has_value();
      value = o.value_or(T{});
      return *this;
    }
    explicit operator bool() const { return has; }
    const T& operator*() const { return value; }
    void reset() { has = false; }
  };

 public:
  // A null `sinks` makes recordset rows be kept as Values. The text is not copied, and `sinks` is
  // kept as a pointer, so both must outlive the reader.
  AnswerReader(std::string_view text, const std::function<std::unique_ptr<RowSink>()>* sinks)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        size_(text.size()),
        sinks_(sinks) {}
  // The text as `more` gives it, piece by piece; `size`, when not 0, is about its length.
  AnswerReader(const ReadMore& more, std::size_t size,
               const std::function<std::unique_ptr<RowSink>()>* sinks)
      : begin_(nullptr), p_(nullptr), end_(nullptr), size_(size), sinks_(sinks), more_(&more) {}

  // Members may come in any order, so each is stored as it is met and the checks that need several
  // of them wait until the object is closed. A member given twice counts with its last value, and
  // unknown members are read over.
  CallOutcome Outcome(const MethodShape& method) {
    CallOutcome o;
    bool hasHresult = false;
    std::optional<Value> result;
    Maybe<std::int32_t> number;  // the error's
    std::vector<std::pair<std::string, Value>> out;
    bool outSeen = false;
    if (Peek() != '{') Fail("answer: expected an object");
    Object(1, [&](const std::string& key) {
      if (key == "hresult") {
        o.hresult = Int32(Number(), "answer: hresult");
        hasHresult = true;
      } else if (key == "return") {
        // The declared type is needed while reading, because the null of a missing object and that
        // of a Null look the same in the text. The depth passed to Answer is that of the enclosing
        // container, here the answer object itself.
        result = Answer(ObjectTyped(method.retvalVt), "answer: return", 1);
      } else if (key == "out") {
        if (Peek() != '{') Fail("answer: \"out\" must be an object");
        outSeen = true;
        out.clear();
        Object(2, [&](const std::string& name) {
          const ParamShape* p = nullptr;
          for (const auto& s : method.params) {
            if (Utf8(s.name) == name) p = &s;
          }
          if (!p) return Skip(3);  // not one of the method's
          Value v = Answer(ObjectTyped(p->vt), "answer: " + name, 2);
          // A repeated name replaces the earlier value, so each name is held once when the list is
          // put in order below.
          auto same =
              std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == name; });
          if (same != out.end()) {
            same->second = std::move(v);
          } else {
            out.emplace_back(name, std::move(v));
          }
        });
      } else if (key == "error") {
        // An explicit null means the same as no error member, and it also withdraws an error read
        // earlier.
        if (Peek() == 'n') {
          Literal("null");
          o.error.reset();
          return;
        }
        if (Peek() != '{') Fail("answer: \"error\" must be an object");
        ErrorDetail d;
        number.reset();
        std::optional<std::u16string> source, description;
        Object(2, [&](const std::string& k) {
          if (k == "number") {
            number = std::optional<std::int32_t>(Int32(Number(), "answer: error number"));
          } else if ((k == "source" || k == "description") && Peek() == '"') {
            (k == "source" ? source : description) = String();
          } else if (k == "source" || k == "description") {
            // A source or description of another type is still read to its end, since the member
            // loop expects to stand after the value. Leaving it unset brings the refusal below.
            Skip(3);
            (k == "source" ? source : description).reset();
          } else {
            Skip(3);
          }
        });
        // Both texts are required in an error, while its number may be missing.
        if (!source) Fail("answer: \"source\" must be a string");
        if (!description) Fail("answer: \"description\" must be a string");
        d.source = std::move(*source);
        d.description = std::move(*description);
        o.error = std::move(d);
      } else {
        Skip(2);
      }
    });
    SkipWs();
    // A second value after the answer is an error, not something left for a next read: an answer
    // takes the whole text.
    if (p_ != end_) Fail("invalid JSON: text after the answer");
    if (!hasHresult) Fail("answer: no hresult");
    o.result = result ? std::move(*result) : Value::Empty();
    // Done only now because hresult may follow the error in the text. An error without a number
    // takes the call's HRESULT.
    if (o.error) o.error->number = number ? *number : o.hresult;
    if (outSeen) {
      // In the method's order, as the in-process call lists them.
      for (const auto& p : method.params) {
        const std::string name = Utf8(p.name);
        for (auto& [n, v] : out) {
          if (n == name) {
            o.out.emplace_back(p.name, std::move(v));
            break;
          }
        }
      }
    }
    bool hasByRef = false;
    for (const auto& p : method.params) hasByRef = hasByRef || (p.flags & 2);  // PARAMFLAG_FOUT
    // A call that ran lists its by-reference parameters even when it failed. An error without any
    // of them, for a method that has some, is therefore taken as a call that never reached the
    // method.
    o.invoked = !(o.error && hasByRef && o.out.empty());
    return o;
  }

  // A request of the usual shape read in one pass, a picture's Base64 text without a copy:
  // progid, method and params once each, distinct parameter names, and values that are null,
  // booleans, integers, texts or one of {"empty":true}, {"object":true}, {"bytes_base64":…},
  // {"error_code":N}. Anything else, or anything wrong, gives nullopt: the tree's reader then
  // reads it or refuses it with its reasons, so both ways give one result.
  std::optional<CallRequest> UsualRequest() {
    try {
      CallRequest r;
      bool progId = false, method = false, params = false, usual = true;
      if (Peek() != '{') return std::nullopt;
      Object(1, [&](const std::string& key) {
        // Once the request is found unusual the values are only skipped, as Object needs each one
        // consumed. The final test then gives nullopt.
        if (!usual) return Skip(2);
        if ((key == "progid" && !progId) || (key == "method" && !method)) {
          if (Peek() != '"') {
            // Marks the request unusual instead of throwing, so that the tree's reader gives the
            // reason for a progid or method that is no string.
            usual = false;
            return Skip(2);
          }
          (key == "progid" ? r.progId : r.method) = Utf8String();
          (key == "progid" ? progId : method) = true;
        } else if (key == "params" && !params && Peek() == '{') {
          params = true;
          Object(2, [&](const std::string& name) {
            std::optional<Value> v;
            // A method takes a few parameters; past that the names' check below would cost
            // their square, on top of the tree's own.
            if (usual && r.params.size() < 64) v = UsualValue();
            if (!v) {
              usual = false;
              return Skip(3);
            }
            std::u16string wide = com::Utf8ToUtf16(name);
            // Two equal names are left to the tree, which has its own way with duplicates. The
            // comparison is exact, case included.
            for (const auto& [n, ignored] : r.params) usual = usual && n != wide;
            // An empty name goes to the tree too, which refuses it with its own message.
            usual = usual && !name.empty();
            r.params.emplace_back(std::move(wide), std::move(*v));
          });
        } else {
          usual = false;
          Skip(2);
        }
      });
      SkipWs();
      // Trailing text and empty names of class or method also give nullopt, as the tree's reader
      // has a message for each.
      if (!usual || p_ != end_ || r.progId.empty() || r.method.empty()) return std::nullopt;
      return r;
    } catch (const DecodeError&) {
      return std::nullopt;
    }
  }

 private:
  // A parameter's value of the usual kinds (above), else nullopt with the value unread.
  std::optional<Value> UsualValue() {
    switch (Peek()) {
      case 'n':
      case 't':
      case 'f':
      case '"':
        return Answer(false, {}, 0);  // as an answer's: Null, the booleans, the text
      case '{':
        return UsualObject();
      case '[':
        return std::nullopt;
      default: {
        const char* start = p_;
        Num n = Number();
        // A number with a fraction, an exponent or too many digits is put back unread, for the
        // caller to skip and the tree to judge.
        if (auto i = IntegerOf(n)) return Value::Integer(*i);
        p_ = start;
        return std::nullopt;
      }
    }
  }
  std::optional<Value> UsualObject() {
    // Peek in UsualValue has already stepped over white space, so this is the opening brace, and
    // going back to it leaves the whole object unread.
    const char* start = p_;
    Expect('{');
    if (Peek() != '"') return Rewind(start);
    const std::string key = Utf8String();
    Expect(':');
    std::optional<Value> v;
    if ((key == "empty" || key == "object") && Peek() == 't') {
      Literal("true");
      v = key == "empty" ? Value::Empty() : Value::Object();
    } else if (key == "bytes_base64" && Peek() == '"') {
      bool escaped = false;
      const std::string_view raw = RawString(escaped);
      // A text with escapes, such as "\/" for a slash, would have to be unescaped into a copy
      // first. It is left to the tree.
      if (escaped) return Rewind(start);
      auto bytes = Base64Decode(raw);
      if (!bytes) return Rewind(start);
      v = Value::Bytes(std::move(*bytes));
    } else if (key == "error_code" && Peek() != '"') {
      // Number throws on a value that is no number. UsualRequest catches that, so it too ends at
      // the tree.
      auto code = IntegerOf(Number());
      if (!code) return Rewind(start);
      v = Value::ErrorCode(*code);
    } else {
      return Rewind(start);
    }
    // A second member means none of the one-member forms, so the object is given back whole.
    if (Peek() != '}') return Rewind(start);
    ++p_;
    return v;
  }
  std::optional<Value> Rewind(const char* to) {
    p_ = to;
    return std::nullopt;
  }

  // A parsed number in both shapes: `magnitude` counts only while `integral` is true, `real` only
  // when it is false. The sign is kept apart so that the full range of either sign can be checked
  // before converting.
  struct Num {
    bool integral = false;
    bool negative = false;
    std::uint64_t magnitude = 0;  // integral: |value| when it fits
    bool fits = false;
    double real = 0;
  };

  [[noreturn]] void Fail(const std::string& why) const { throw DecodeError(why); }
  [[noreturn]] void Syntax(const char* what) const {
    throw DecodeError("invalid JSON: " + std::string(what) + " at byte " +
                      std::to_string(offset()));
  }
  // The position in the whole text, from 0. Adding base_ keeps it right after earlier pieces have
  // left the buffer, so messages name the same byte however the text arrived.
  std::size_t offset() const { return base_ + static_cast<std::size_t>(p_ - begin_); }

  // Reads on when the text comes in pieces: false at its end. The text from p_ on (or from
  // mark_, a token begun) stays; what is before it may be dropped.
  bool More() {
    // ended_ keeps the source from being asked again once it has returned 0.
    if (!more_ || ended_) return false;
    constexpr std::size_t kPiece = 64u << 10;
    // With a token open everything from its first byte is kept, otherwise only what is unread.
    // Views and pointers taken earlier may be invalid after this call, apart from the members
    // adjusted below.
    const char* keep = mark_ ? mark_ : p_;
    const auto kept = static_cast<std::size_t>(end_ - keep);
    const auto dropped = static_cast<std::size_t>(keep - begin_);
    const auto at = static_cast<std::size_t>(p_ - keep);
    if (cap_ - static_cast<std::size_t>(end_ - begin_) < kPiece) {
      // Moved to the front when that frees half the buffer at least, else into a larger one:
      // a long token is not moved again for every piece.
      if (dropped < cap_ / 2 || cap_ - kept < kPiece) {
        std::size_t grown = std::max(kept + kPiece, 2 * cap_);
        // Doubling stops at what the announced size still needs: with 128 KiB full of one token
        // and about 200 KiB announced, the new buffer has 200 KiB and not 256. A size that proves
        // too small does no harm, as room for kept text and one piece is always given.
        if (size_ > base_ + dropped) {
          grown = std::min(grown, std::max(kept + kPiece, size_ - base_ - dropped));
        }
        auto fresh = std::make_unique_for_overwrite<char[]>(grown);
        if (kept) std::memcpy(fresh.get(), keep, kept);
        buf_ = std::move(fresh);
        cap_ = grown;
      } else if (kept) {
        std::memmove(buf_.get(), keep, kept);
      }
      // What leaves the buffer is added to base_ before p_ is set anew, so offset() gives the same
      // number as before the move.
      base_ += dropped;
      begin_ = buf_.get();
      p_ = begin_ + at;
      // When a token is open it is what `keep` pointed at, so it now starts the buffer.
      if (mark_) mark_ = begin_;
      end_ = begin_ + kept;
    }
    // The cast is valid because end_ lies in buf_, which this object owns and may write. At least
    // kPiece bytes are free here, by either path above.
    const std::size_t n =
        (*more_)(const_cast<char*>(end_), cap_ - static_cast<std::size_t>(end_ - begin_));
    if (n == 0) {
      ended_ = true;
      return false;
    }
    end_ += n;
    return true;
  }
  // May fetch a piece and so move the buffer: a caller must not hold its own pointer into the text
  // across it.
  bool AtEnd() { return p_ == end_ && !More(); }

  void SkipWs() {
    for (;;) {
      while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
      if (p_ != end_ || !More()) return;
    }
  }
  char Peek() {
    SkipWs();
    // Every caller needs at least one more character, so the end of the text is an error here. It
    // also means the returned byte can be read at p_ without another test.
    if (p_ == end_) Syntax("unexpected end");
    return *p_;
  }
  void Expect(char c) {
    if (Peek() != c) Syntax("unexpected character");
    ++p_;
  }
  void Literal(std::string_view word) {
    SkipWs();
    // A word can be cut by a piece's end, as "tr" and "ue", so it is compared only when enough
    // bytes are there or the text has ended.
    while (static_cast<std::size_t>(end_ - p_) < word.size() && More()) {
    }
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      Syntax("unexpected character");
    }
    p_ += word.size();
  }

  // {"key": value, …}: `member` reads each value; depth counts the object itself.
  template <class F>
  void Object(int depth, F&& member) {
    // Tested before going in, so that nested values cannot drive the recursion past the limit.
    if (depth > kMaxDepth) Fail("invalid JSON: nested deeper than " + std::to_string(kMaxDepth));
    Expect('{');
    if (Peek() == '}') {
      ++p_;
      return;
    }
    std::string key;
    for (;;) {
      // Also refuses a comma before the closing brace: after a comma a name has to follow.
      if (Peek() != '"') Syntax("expected a member name");
      key = Utf8String();
      Expect(':');
      // The callback must consume exactly one value. If it returned without reading, the value
      // itself would be met where a comma or brace is due.
      member(key);
      const char c = Peek();
      ++p_;
      if (c == '}') return;
      if (c != ',') Syntax("expected ',' or '}'");
    }
  }
  template <class F>
  void Array(int depth, F&& element) {
    if (depth > kMaxDepth) Fail("invalid JSON: nested deeper than " + std::to_string(kMaxDepth));
    Expect('[');
    if (Peek() == ']') {
      ++p_;
      return;
    }
    for (;;) {
      // As with Object, the callback has to read one element. The readers used here fail on a
      // closing bracket, which is how "[1,]" is refused.
      element();
      const char c = Peek();
      ++p_;
      if (c == ']') return;
      if (c != ',') Syntax("expected ',' or ']'");
    }
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  unsigned Escape4() {
    // Tests against the buffer's end without reading on, because p_ is inside a string that has
    // already been read whole. Reaching its closing quote fails as a bad digit.
    if (end_ - p_ < 4) Syntax("bad \\u escape");
    unsigned u = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = Hex(p_[i]);
      if (h < 0) Syntax("bad \\u escape");
      u = u << 4 | static_cast<unsigned>(h);
    }
    p_ += 4;
    return u;
  }

  // Whether any of the eight bytes is a quote, a backslash or below 0x20.
  static bool Special(std::uint64_t w) {
    // Subtracting sets a byte's high bit when it was below the limit: 0x1F - 0x20 gives 0xFF.
    // Masking with ~w drops bytes that had the bit already, so 0xC3 is not flagged. The xor turns
    // a quote or a backslash into zero, which the same trick finds. A borrow can only mark bytes
    // above a real hit, so the answer for the whole word stays right.
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    const auto zero = [&](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    return ((w - kOnes * 0x20) & ~w & kHigh) | zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\'));
  }

  std::u16string String() {
    std::u16string s;
    StringInto(s);
    return s;
  }
  // The string's text between its quotes, as it stands; `escaped` tells whether it holds
  // escapes.
  std::string_view RawString(bool& escaped) {
    bool ascii;
    return RawString(escaped, ascii);
  }
  // The same, telling too whether every byte of it is below 0x80.
  std::string_view RawString(bool& escaped, bool& ascii) {
    // The view returned points into the text read so far. It has to be used before anything that
    // may call More, since with mark_ cleared the next piece may overwrite or free it.
    Expect('"');
    // Holds the string's start in the buffer while further pieces are read.
    mark_ = p_;
    escaped = false;
    std::uint64_t seen = 0;
    for (;;) {
      // Eight plain bytes at a time: none of them a quote, a backslash or a control character.
      while (end_ - p_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p_, 8);
        if (Special(w)) break;
        seen |= w;
        p_ += 8;
      }
      // Then byte by byte up to the one that ended the run.
      const char* const stop = end_ - p_ >= 8 ? p_ + 8 : end_;
      // Goes at most eight bytes and then back to the fast loop, so one escape does not slow down
      // the rest of a long string.
      while (p_ < stop && *p_ != '"') {
        const auto c = static_cast<unsigned char>(*p_);
        seen |= c;
        if (c < 0x20) Syntax("control character in a string");
        if (c == '\\') {
          escaped = true;
          // Steps onto the escaped character, so that the quote in \" is passed over and does not
          // end the string. What the escape means is checked in Unescaped.
          if (++p_ == end_) {
            // The escaped character is in the next piece; `stop` was in the buffer left.
            if (!More()) break;
            ++p_;
            break;
          }
        }
        ++p_;
      }
      if (p_ == end_) {
        if (!More()) break;
        continue;
      }
      if (*p_ == '"') break;
    }
    // Reached at the end of the text without a quote, also when a backslash was the last byte.
    if (p_ == end_) Syntax("unterminated string");
    // `seen` holds the OR of the bytes passed, so a high bit anywhere in it means one of them was
    // 0x80 or above. Escaped characters are not counted, so the result is of use only when
    // `escaped` is false.
    ascii = (seen & 0x8080808080808080ull) == 0;
    const std::string_view raw(mark_, static_cast<std::size_t>(p_ - mark_));
    mark_ = nullptr;
    ++p_;
    return raw;
  }
  void StringInto(std::u16string& s) {
    bool escaped = false;
    const std::string_view raw = RawString(escaped);
    if (!escaped) {
      if (!base::Utf8ToUtf16IfValid(raw, s)) Syntax("invalid UTF-8 in a string");
      return;
    }
    if (!base::Utf8ToUtf16IfValid(Unescaped(raw), s)) Syntax("invalid UTF-8 in a string");
  }
  // Names and Base64 text stay UTF-8.
  std::string Utf8String() {
    bool escaped = false;
    const std::string_view raw = RawString(escaped);
    std::string text = escaped ? Unescaped(raw) : std::string(raw);
    // Checked after unescaping, on the text that is really returned.
    if (!base::IsValidUtf8(text)) Syntax("invalid UTF-8 in a string");
    return text;
  }
  std::string Unescaped(std::string_view raw) {
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\') {
        text += raw[i];
        continue;
      }
      // There is always a character after the backslash: RawString ends a string only at a quote
      // that no backslash escapes.
      const char e = raw[++i];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          text += e;
          break;
        case 'b':
          text += '\b';
          break;
        case 'f':
          text += '\f';
          break;
        case 'n':
          text += '\n';
          break;
        case 'r':
          text += '\r';
          break;
        case 't':
          text += '\t';
          break;
        case 'u': {
          // Escape4 reads at p_, so p_ is lent to the string's text and put back afterwards.
          // Nothing in between may call More, which would take the borrowed position for the
          // unread one.
          const char* save = p_;
          p_ = raw.data() + i + 1;
          char32_t cp = Escape4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) Syntax("unpaired surrogate escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // The low half must be inside this string: what the buffer holds past its end
            // depends on how the answer arrived.
            if (raw.data() + raw.size() - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') {
              Syntax("unpaired surrogate escape");
            }
            p_ += 2;
            const char32_t low = Escape4();
            if (low < 0xDC00 || low > 0xDFFF) Syntax("unpaired surrogate escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          // Set to the escape's last character, since the loop's own step then moves past it.
          i = static_cast<std::size_t>(p_ - raw.data()) - 1;
          p_ = save;
          AppendUtf8(text, cp);
          break;
        }
        default:
          Syntax("bad escape");
      }
    }
    return text;
  }
  // Takes a code point that is not a surrogate; Unescaped has refused or joined those. U+00E9, for
  // example, gives 0xC3 0xA9.
  static void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  Num Number() {
    SkipWs();
    // AtEnd may fetch a piece between two digits. The mark keeps the number's start in the buffer
    // for from_chars below.
    mark_ = p_;
    Num n;
    if (!AtEnd() && *p_ == '-') {
      n.negative = true;
      ++p_;
    }
    if (AtEnd() || *p_ < '0' || *p_ > '9') Syntax("expected a value");
    // A zero stands alone, as JSON has no leading zeros: in "01" the number ends after the 0, and
    // the caller fails on the 1 where it expects a comma or a bracket.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (!AtEnd() && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    n.integral = true;
    if (!AtEnd() && *p_ == '.') {
      n.integral = false;
      ++p_;
      if (AtEnd() || *p_ < '0' || *p_ > '9') Syntax("expected a digit");
      while (!AtEnd() && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (!AtEnd() && (*p_ == 'e' || *p_ == 'E')) {
      n.integral = false;
      ++p_;
      if (!AtEnd() && (*p_ == '+' || *p_ == '-')) ++p_;
      if (AtEnd() || *p_ < '0' || *p_ > '9') Syntax("expected a digit");
      while (!AtEnd() && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (n.integral) {
      const char* digits = mark_ + (n.negative ? 1 : 0);
      auto [end, ec] = std::from_chars(digits, p_, n.magnitude);
      // Requires all the digits to be consumed and the value to fit 64 bits unsigned. For
      // 18446744073709551616 it is false, and the number is read as a double below.
      n.fits = ec == std::errc() && end == p_;
    }
    if (!n.integral || !n.fits) {
      // As the parser, an integer too long for 64 bits is read as a number.
      n.integral = false;
      auto [end, ec] = std::from_chars(mark_, p_, n.real);
      if (ec != std::errc() || end != p_) Fail("invalid JSON: number out of range");
    }
    mark_ = nullptr;
    return n;
  }
  static std::optional<std::int64_t> IntegerOf(const Num& n) {
    if (!n.integral) return std::nullopt;
    if (!n.negative) {
      if (n.magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(n.magnitude);
    }
    // One more than for positive numbers, since the smallest signed value is -9223372036854775808.
    if (n.magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return std::nullopt;
    }
    // Negated while unsigned, where wrapping is defined: negating the smallest value as a signed
    // number would overflow.
    return static_cast<std::int64_t>(0 - n.magnitude);
  }
  std::int32_t Int32(const Num& n, const std::string& where) const {
    auto i = IntegerOf(n);
    if (!i || *i < std::numeric_limits<std::int32_t>::min()) Fail(where + " must be an integer");
    // HRESULTs may be written unsigned by other clients.
    if (*i > std::numeric_limits<std::int32_t>::max()) {
      if (*i > 0xFFFFFFFFLL) Fail(where + " is out of range");
      // 2147500037 (0x80004005) becomes -2147467259, the same 32 bits read as signed.
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(*i));
    }
    return static_cast<std::int32_t>(*i);
  }

  // Any value, checked and dropped.
  void Skip(int depth) {
    // `depth` is the level the value would have if it is a container, while Answer takes the level
    // around it. Mixing the two up shifts the nesting limit by one.
    switch (Peek()) {
      case '{':
        Object(depth, [&](const std::string&) { Skip(depth + 1); });
        return;
      case '[':
        Array(depth, [&] { Skip(depth + 1); });
        return;
      case '"': {
        std::u16string ignored;
        // Decoded although it is thrown away, so that bad escapes and bad UTF-8 are refused in
        // ignored members too.
        StringInto(ignored);
        return;
      }
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        Number();
    }
  }

  // A value of an answer: recordset cells keep their kinds.
  Value Answer(bool objectTyped, const std::string& where, int depth) {
    switch (Peek()) {
      case 'n':
        Literal("null");
        return objectTyped ? Value::NoObject() : Value::Null();
      case 't':
        Literal("true");
        return Value::Bool(-1);
      case 'f':
        Literal("false");
        return Value::Bool(0);
      case '"': {
        Value v = Value::Text({});
        StringInto(v.text);
        return v;
      }
      case '[':
        // Fail does not return, so control never falls into the next case.
        Fail(where + ": an array is not a value");
      case '{':
        return ObjectValue(where, depth + 1);
      default: {
        Num n = Number();
        if (!n.integral) return Value::Real(n.real);
        auto i = IntegerOf(n);
        // Integers above the signed 64-bit range but within the unsigned one end here instead of
        // being rounded to a double.
        if (!i) Fail(where + ": the integer is out of range");
        return Value::Integer(*i);
      }
    }
  }

  // A recordset's cell, to its sink: text as it stands in the answer where it has no escapes.
  // Numbers go to it as Answer reads them, without a Value.
  void SinkCell(RowSink& sink, const std::string& where, int depth) {
    const char c = Peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
      const Num n = Number();
      if (!n.integral) return sink.Real(n.real);
      const auto i = IntegerOf(n);
      if (!i) Fail(where + ": the integer is out of range");
      return sink.Integer(*i);
    }
    // What remains is null, true, false and the object forms, which are rare enough in cells to go
    // through a Value.
    if (c != '"') return sink.Cell(Answer(false, where, depth));
    bool escaped = false, ascii = false;
    const std::string_view raw = RawString(escaped, ascii);
    // An escape may stand for any character: such a text is checked as it comes out.
    if (!(escaped ? sink.Text(Unescaped(raw), false) : sink.Text(raw, ascii))) {
      Syntax("invalid UTF-8 in a string");
    }
  }

  // A recordset's cell, the usual ones read here in one pass: a text without escapes, an
  // integer of up to 18 digits, each whole in the text read so far. Any other goes to SinkCell,
  // which reads every form and gives every refusal.
  void UsualCell(RowSink& sink, const std::string& where, int depth) {
    // Skips white space and makes sure a byte is there, possibly moving the buffer, so `q` is
    // taken only afterwards. From here on nothing reads a further piece, and p_ stays put until
    // the cell is known to be usual.
    Peek();
    const char* q = p_;
    if (*q == '"') {
      unsigned char seen = 0;
      for (++q; q != end_ && kPlain[static_cast<unsigned char>(*q)]; ++q) {
        seen |= static_cast<unsigned char>(*q);
      }
      // The closing quote was found in the buffer. When the scan stopped at an escape, a control
      // character or the buffer's end, p_ is still on the opening quote and SinkCell starts over.
      if (q != end_ && *q == '"') {
        const std::string_view text(p_ + 1, static_cast<std::size_t>(q - p_ - 1));
        p_ = q + 1;
        if (!sink.Text(text, seen < 0x80)) Syntax("invalid UTF-8 in a string");
        return;
      }
    } else if ((*q >= '0' && *q <= '9') || *q == '-') {
      const bool negative = *q == '-';
      if (negative) ++q;
      const char* digits = q;
      std::uint64_t magnitude = 0;
      // Stops after 19 digits, which cannot overflow 64 bits unsigned. Up to 18 digits are
      // accepted, so the cast to signed and the negation fit too.
      for (; q != end_ && *q >= '0' && *q <= '9' && q - digits < 19; ++q) {
        magnitude = magnitude * 10 + static_cast<unsigned>(*q - '0');
      }
      const auto n = q - digits;
      // A number that touches the buffer's end is not taken, since "12" may go on as "123" in the
      // next piece. One with a leading zero is left to SinkCell as well, so that it is refused in
      // one place.
      if (n > 0 && n < 19 && q != end_ && !(*digits == '0' && n > 1) && *q != '.' && *q != 'e' &&
          *q != 'E' && !(*q >= '0' && *q <= '9')) {
        p_ = q;
        const auto i = static_cast<std::int64_t>(magnitude);
        return sink.Integer(negative ? -i : i);
      }
    }
    SinkCell(sink, where, depth);
  }
  // Bytes that stand for themselves in a string: not a quote, a backslash or a control.
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 256; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
  }();

  // One of the object forms: {"empty":true}, {"bytes_base64":…}, {"object":true},
  // {"error_code":N}, or a recordset (one with "fields").
  Value ObjectValue(const std::string& where, int depth) {
    // The members can come in any order, so the loop only records what it saw, and the form is
    // decided after the closing brace. `depth` is this object's own level.
    enum class Seen { kNone, kTrue, kOther };
    std::size_t members = 0;
    Seen empty = Seen::kNone, object = Seen::kNone;
    std::optional<std::string> base64;
    bool hasErrorCode = false;
    Maybe<std::int64_t> errorCode;
    bool hasFields = false, fieldsOk = true, hasRows = false, rowsOk = true;
    bool hasCount = false;
    Maybe<std::int64_t> count;
    std::optional<std::vector<FieldType>> types;
    bool typesBad = false;
    auto t = std::make_shared<Table>();
    std::unique_ptr<RowSink> sink;
    std::size_t rowCount = 0;
    Object(depth, [&](const std::string& key) {
      ++members;
      if (key == "fields") {
        hasFields = true;
        t->fields.clear();
        if (Peek() != '[') {
          fieldsOk = false;
          // A bad shape is noted and read over instead of failing here, so syntax errors later in
          // the text are still found first.
          return Skip(depth + 1);
        }
        Array(depth + 1, [&] {
          if (Peek() != '"') {
            fieldsOk = false;
            return Skip(depth + 2);
          }
          t->fields.push_back(String());
        });
      } else if (key == "rows") {
        hasRows = true;
        t->rows.clear();
        rowCount = 0;
        // Made once and emptied when "rows" is repeated, so only the last rows count. If the
        // factory gives no sink, the rows are kept as Values like those of an answer read without
        // sinks.
        if (sinks_ && !sink) sink = (*sinks_)();
        if (sink) sink->Clear();
        if (Peek() != '[') {
          rowsOk = false;
          return Skip(depth + 1);
        }
        Array(depth + 1, [&] {
          if (Peek() != '[') {
            rowsOk = false;
            return Skip(depth + 2);
          }
          ++rowCount;
          if (sink) {
            // Taken as an offset, not as a pointer, because reading the row may move the buffer.
            const std::size_t rowStart = offset();
            sink->BeginRow();
            Array(depth + 2, [&] { UsualCell(*sink, where, depth + 2); });
            // The rest of the answer, in rows like the first, with room for the vectors
            // that hold them never more than the text they come from.
            if (rowCount == 1 && size_ > offset()) {
              const std::size_t rest = size_ - offset();
              // With 10000 bytes left and a first row of 99 bytes, the estimate is 10000 / 100 + 1
              // = 101 rows. With a first row of 9 bytes the second bound holds: 10000 / 32 + 1 =
              // 313 instead of 1001.
              sink->Expect(std::min(rest / (offset() - rowStart + 1), rest / 32) + 1);
            }
            return;
          }
          std::vector<Value> cells;
          cells.reserve(t->fields.size());
          Array(depth + 2, [&] { cells.push_back(Answer(false, where, depth + 2)); });
          t->rows.push_back(std::move(cells));
        });
      } else if (key == "record_count") {
        hasCount = true;
        count.reset();
        if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) {
          // An integer out of range, a fraction or another kind of value leaves the count unset,
          // and the number of rows read is used in its place.
          count = IntegerOf(Number());
        } else {
          Skip(depth + 1);
        }
      } else if (key == "field_types") {
        types.emplace();
        typesBad = false;
        if (Peek() != '[') {
          typesBad = true;
          return Skip(depth + 1);
        }
        Array(depth + 1, [&] {
          Maybe<std::int64_t> type, size;
          int items = 0;
          if (Peek() != '[') {
            typesBad = true;
            return Skip(depth + 2);
          }
          Array(depth + 2, [&] {
            ++items;
            const char c = Peek();
            // Items after the second are skipped but still counted, so [202,50,1] fails on its
            // length.
            if (items <= 2 && (c == '-' || (c >= '0' && c <= '9'))) {
              (items == 1 ? type : size) = IntegerOf(Number());
            } else {
              Skip(depth + 3);
            }
          });
          if (items != 2 || !type || !size || *type < 0 || *type > 0xFFFF || *size < 0 ||
              *size > INT32_MAX) {
            typesBad = true;
            return;
          }
          types->push_back({static_cast<std::int32_t>(*type), static_cast<std::int32_t>(*size)});
        });
      } else if (key == "empty" || key == "object") {
        Seen& seen = key == "empty" ? empty : object;
        if (Peek() == 't') {
          Literal("true");
          seen = Seen::kTrue;
        } else {
          Skip(depth + 1);
          seen = Seen::kOther;
        }
      } else if (key == "bytes_base64") {
        if (Peek() == '"') {
          base64 = Utf8String();
        } else {
          Skip(depth + 1);
          base64.reset();
        }
      } else if (key == "error_code") {
        hasErrorCode = true;
        const char c = Peek();
        if (c == '-' || (c >= '0' && c <= '9')) {
          errorCode = IntegerOf(Number());
        } else {
          Skip(depth + 1);
          errorCode.reset();
        }
      } else {
        Skip(depth + 1);
      }
    });
    // A recordset is recognised before the one-member forms and may hold other members. Whether a
    // "fields" member was there decides, not what it held.
    if (hasFields) {
      if (!fieldsOk) Fail(where + ": a field name must be a string");
      if (!hasRows || !rowsOk) Fail(where + ": a recordset has fields and rows");
      if (types) {
        if (typesBad || types->size() != t->fields.size()) {
          Fail(where + ": \"field_types\" has one [TYPE, SIZE] per field");
        }
        t->types = std::move(*types);
      }
      t->recordCount = hasCount && count ? *count : static_cast<std::int64_t>(rowCount);
      // Comes last, after every check on this recordset has passed.
      if (sink) t->made = sink->Finish();
      return Value::Recordset(std::move(t));
    }
    // These forms ask for exactly one member, so {"empty":true,"x":1} is refused below.
    if (members == 1 && empty == Seen::kTrue) return Value::Empty();
    if (members == 1 && base64) {
      auto bytes = Base64Decode(*base64);
      if (!bytes) Fail(where + ": bytes_base64 is not Base64");
      return Value::Bytes(std::move(*bytes));
    }
    if (members == 1 && object == Seen::kTrue) return Value::Object();
    if (members == 1 && hasErrorCode) {
      if (!errorCode) Fail(where + ": error_code must be an integer");
      return Value::ErrorCode(*errorCode);
    }
    // Rows without fields get a message of their own, which tells more than the general one.
    if (hasRows) Fail(where + ": \"fields\" must be an array of field names");
    Fail(where +
         ": an object value is {\"empty\":true}, {\"bytes_base64\":…} or a "
         "recordset {\"fields\":…,\"rows\":…}");
  }

  // The text held now is begin_ to end_, with p_ the next unread byte; a marked token starts
  // between begin_ and p_. When the text comes in pieces all three start out null, and the first
  // SkipWs fetches the first piece.
  const char* begin_;
  const char* p_;
  const char* end_;
  std::size_t size_;  // of the whole text; 0 when not known
  const std::function<std::unique_ptr<RowSink>()>* sinks_;
  // A text read in pieces: the buffer, what of the text went before it, and the token whose
  // text must stay in it.
  const ReadMore* more_ = nullptr;
  // Stays empty for a text given whole, where the pointers go into the caller's memory.
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t base_ = 0;
  const char* mark_ = nullptr;
  bool ended_ = false;
};

}  // namespace

void JsonWriter::Grow(std::size_t n) {
  // A full piece goes out before the buffer grows. Since the check stands here, pieces can be
  // longer than pieceBytes_: only the need for more room brings it about.
  if (pieces_ && used_ >= pieceBytes_) {
    HandOn();
    if (out_.size() >= n) return;
  }
  // Sized once per growth (resizing fills); the room past used_ is then written in place.
  // Doubling from small, so that a short answer costs little, up to a piece and what the
  // write needs.
  std::size_t size = std::max<std::size_t>({out_.size() * 2, used_ + n, 256});
  if (pieces_) size = std::max(std::min(size, pieceBytes_ + n), used_ + n);
  out_.resize(size);
}

void JsonWriter::HandOn() {
  if (used_ == 0) return;
  // Remembered because the buffer is empty afterwards and no longer shows what was written last.
  handedLast_ = out_[used_ - 1];
  // The view is into out_, which the next write overwrites, so the receiver has to be done with
  // it, or have copied it, when it returns.
  pieces_(std::string_view(out_.data(), used_));
  used_ = 0;
}

void JsonWriter::Raw(std::string_view s) {
  if (s.empty()) return;
  if (pieces_ && s.size() >= pieceBytes_) {
    // A long run (a picture's Base64 text) goes on as it is, not through the buffer.
    HandOn();
    handedLast_ = s.back();
    pieces_(s);
    return;
  }
  char* p = Room(s.size());
  std::memcpy(p, s.data(), s.size());
  used_ += s.size();
}

void JsonWriter::Real(double d) {
  // The library writes 1.0 as "1.0", so it is read back as a real and not as an integer. NaN and
  // the infinities become null, as JSON has no form for them.
  Raw(OrderedJson(d).dump());
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The escape of an ASCII character that JSON does not take as it is.
char* PutEscape(unsigned c, char* p) {
  *p++ = '\\';
  switch (c) {
    case '"':
    case '\\':
      *p++ = static_cast<char>(c);
      break;
    case '\b':
      *p++ = 'b';
      break;
    case '\t':
      *p++ = 't';
      break;
    case '\n':
      *p++ = 'n';
      break;
    case '\f':
      *p++ = 'f';
      break;
    case '\r':
      *p++ = 'r';
      break;
    default:
      *p++ = 'u';
      *p++ = '0';
      *p++ = '0';
      *p++ = kHexDigits[c >> 4];
      *p++ = kHexDigits[c & 0xF];
  }
  return p;
}

bool PlainAscii(unsigned c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

}  // namespace

void JsonWriter::Text(std::u16string_view s) {
  // Straight into the room, as Utf16ToUtf8 and then Escaped would write it (unpaired
  // surrogates become U+FFFD). A unit takes at most six bytes (an escape), a pair four.
  char* p = Room(s.size() * 6 + 2);
  *p++ = '"';
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t c = s[i];
    if (PlainAscii(c)) {
      *p++ = static_cast<char>(c);
    } else if (c < 0x80) {
      p = PutEscape(c, p);
    } else {
      p = base::PutUtf8(s, i, p);
    }
  }
  *p++ = '"';
  Done(p);
}

void JsonWriter::Text(std::string_view utf8) {
  if (!com::IsValidUtf8(utf8)) {  // the library's replacement of what is not UTF-8
    Raw(Dump(OrderedJson(std::string(utf8))));
    return;
  }
  Escaped(utf8);
}

void JsonWriter::Escaped(std::string_view utf8) {
  // Reserves for the worst case, every byte a six-character escape, plus the two quotes. Nothing
  // below checks for room.
  char* p = Room(utf8.size() * 6 + 2);
  *p++ = '"';
  for (const char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up are copied as they are, so the text has to be valid UTF-8 already; Text
    // tests that first.
    if (c >= 0x20 && c != '"' && c != '\\') {
      *p++ = ch;
    } else {
      p = PutEscape(c, p);
    }
  }
  *p++ = '"';
  Done(p);
}

void JsonWriter::Write(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Empty:
      return Raw(R"({"empty":true})");
    // Both are written as null. A reader tells them apart by the declared type, as ObjectTyped
    // does for answers.
    case Value::Kind::Null:
    case Value::Kind::NoObject:
      return Raw("null");
    case Value::Kind::Bool:
      // Anything other than 0 is written as true, so an integer such as 5 in a Boolean is lost
      // here; EncodeRequest handles that case before calling.
      return Bool(v.integer != 0);
    case Value::Kind::Integer:
      return Integer(v.integer);
    case Value::Kind::Real:
      return Real(v.real);
    case Value::Kind::Text:
      return Text(v.text);
    case Value::Kind::Bytes:
      Raw(R"({"bytes_base64":")");
      Raw(Base64Encode(v.bytes));
      return Raw("\"}");
    case Value::Kind::Recordset: {
      // The table pointer must not be null for this kind.
      BeginRecordset(v.table->fields);
      for (const auto& row : v.table->rows) {
        BeginRow();
        for (const auto& cell : row) {
          NextCell();
          Write(cell);
        }
        EndRow();
      }
      return EndRecordset(v.table->recordCount, v.table->types);
    }
    case Value::Kind::Object:
      return Raw(R"({"object":true})");
    case Value::Kind::ErrorCode:
      Raw(R"({"error_code":)");
      Integer(v.integer);
      return Raw("}");
  }
  Raw("null");
}

void JsonWriter::BeginRecordset(const std::vector<std::u16string>& fields) {
  Raw(R"({"fields":[)");
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) Put(',');
    Text(fields[i]);
  }
  Raw(R"(],"rows":[)");
}

void JsonWriter::BeginRow() {
  Separate();
  Put('[');
}

void JsonWriter::EndRecordset(std::int64_t recordCount, const std::vector<FieldType>& types) {
  // The count comes after the rows, so a writer that streams them need not know it beforehand.
  Raw(R"(],"record_count":)");
  Integer(recordCount);
  // Left out when there are no types, which the readers accept, whereas an empty list would fail
  // their check of one entry per field.
  if (!types.empty()) {
    Raw(R"(,"field_types":[)");
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (i) Put(',');
      Put('[');
      Integer(types[i].type);
      Put(',');
      Integer(types[i].size);
      Put(']');
    }
    Put(']');
  }
  Put('}');
}

void JsonWriter::BeginAnswer(std::int32_t hresult) {
  Raw(R"({"hresult":)");
  Integer(hresult);
  Raw(R"(,"return":)");
}

void JsonWriter::BeginOut() {
  Raw(R"(,"out":{)");
}

void JsonWriter::OutKey(std::string_view name) {
  Separate();
  Text(name);
  Put(':');
}

void JsonWriter::EndAnswer(const std::optional<ErrorDetail>& error) {
  // Closes the object that BeginOut opened, so BeginOut is needed even for a call without output
  // parameters.
  Put('}');
  if (error) {
    Raw(R"(,"error":{"number":)");
    Integer(error->number);
    Raw(R"(,"source":)");
    Text(error->source);
    Raw(R"(,"description":)");
    Text(error->description);
    Put('}');
  }
  Put('}');
}

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Four characters for every three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* p = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    p[0] = kAlphabet[(v >> 18) & 63];
    p[1] = kAlphabet[(v >> 12) & 63];
    p[2] = kAlphabet[(v >> 6) & 63];
    p[3] = kAlphabet[v & 63];
    p += 4;
  }
  // One or two bytes are left over. The single byte 0x4D gives the digits 19 and 16, then two
  // pads: "TQ==".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    p[0] = kAlphabet[(v >> 18) & 63];
    p[1] = kAlphabet[(v >> 12) & 63];
    p[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    p[3] = '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  static const auto kDigits = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
      t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  // Ensures that a non-empty text has at least four characters, which the look at the last two and
  // the final group below depend on.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  // "TQ==" has one group and two pads, so the result is 1 * 3 - 2 = 1 byte. An empty text gives an
  // empty result, not a failure.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 - pad);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out.data();
  // Every group but the last holds four digits: a negative one anywhere makes the sum so.
  const std::size_t whole = text.empty() ? 0 : text.size() - 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    const int a = kDigits[in[i]], b = kDigits[in[i + 1]], c = kDigits[in[i + 2]],
              d = kDigits[in[i + 3]];
    // The table gives -1 for any character outside the alphabet, '=' included, so a pad inside the
    // text is refused.
    if ((a | b | c | d) < 0) return std::nullopt;
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
    o += 3;
  }
  if (!text.empty()) {
    int d[4];
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = in[whole + k];
      // A pad is taken only in the last places that were counted above. In "====" the first two
      // characters are therefore bad digits, and the text is refused.
      if (c == '=' && k >= 4 - static_cast<int>(pad)) {
        d[k] = 0;
        continue;
      }
      d[k] = kDigits[c];
      if (d[k] < 0) return std::nullopt;
    }
    const std::uint32_t v = (d[0] << 18) | (d[1] << 12) | (d[2] << 6) | d[3];
    *o++ = static_cast<std::uint8_t>(v >> 16);
    if (pad < 2) *o++ = static_cast<std::uint8_t>(v >> 8);
    if (pad < 1) *o++ = static_cast<std::uint8_t>(v);
  }
  return out;
}

std::string EncodeOutcome(const CallOutcome& outcome) {
  JsonWriter w;
  w.BeginAnswer(outcome.hresult);
  w.Write(outcome.result);
  w.BeginOut();
  // A name given twice keeps its first place and its last value, as the tree did.
  std::vector<std::pair<std::string, const Value*>> out;
  // Names are compared after conversion to UTF-8, that is, as they will appear in the text. The
  // entries point into `outcome`, so no value is copied.
  for (const auto& [name, value] : outcome.out) {
    std::string n = Utf8(name);
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == n; });
    if (same != out.end()) {
      same->second = &value;
    } else {
      out.emplace_back(std::move(n), &value);
    }
  }
  for (const auto& [name, value] : out) {
    w.OutKey(name);
    w.Write(*value);
  }
  w.EndAnswer(outcome.error);
  return w.Take();
}

std::string EncodeValue(const Value& v) {
  JsonWriter w;
  w.Write(v);
  return w.Take();
}

CallOutcome DecodeOutcome(std::string_view doc, const MethodShape& method) {
  return AnswerReader(doc, nullptr).Outcome(method);
}

CallOutcome DecodeOutcome(std::string_view doc, const MethodShape& method,
                          const std::function<std::unique_ptr<RowSink>()>& sinks) {
  return AnswerReader(doc, &sinks).Outcome(method);
}

CallOutcome DecodeOutcome(const ReadMore& more, std::size_t size, const MethodShape& method,
                          const std::function<std::unique_ptr<RowSink>()>& sinks) {
  return AnswerReader(more, size, &sinks).Outcome(method);
}

TableData DecodeTable(std::string_view json) {
  // Reads with the rules for input tables, where each cell becomes text or Null. Recordsets in an
  // answer go through ObjectValue and keep their kinds.
  return TableOf(Parse(json), "JSON recordset");
}

void CheckFieldNames(const std::vector<std::u16string>& fields, const std::string& where) {
  if (fields.empty()) throw DecodeError(where + ": no fields");
  std::unordered_set<std::u16string> seen;
  seen.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].empty()) {
      throw DecodeError(where + ": field " + std::to_string(i + 1) + " has no name");
    }
    // Names that differ only in ASCII case count as the same, so "Id" next to "ID" is refused. The
    // message shows the later spelling.
    if (!seen.insert(Folded(fields[i])).second) {
      throw DecodeError(where + ": field \"" + Utf8(fields[i]) + "\" is named twice");
    }
  }
}

std::shared_ptr<Table> ToTable(const TableData& data) {
  auto t = std::make_shared<Table>();
  t->fields = data.fields;
  t->types = data.types;
  t->rows.reserve(data.rows.size());
  for (const auto& row : data.rows) {
    std::vector<Value> cells;
    cells.reserve(row.size());
    for (const auto& c : row) cells.push_back(c ? Value::Text(*c) : Value::Null());
    t->rows.push_back(std::move(cells));
  }
  // Always the number of rows held, whatever count a document may have stated.
  t->recordCount = static_cast<std::int64_t>(t->rows.size());
  return t;
}

std::string EncodeRequest(const CallRequest& request) {
  JsonWriter w;
  w.Raw(R"({"progid":)");
  w.Text(std::string_view(request.progId));
  w.Raw(R"(,"method":)");
  w.Text(std::string_view(request.method));
  w.Raw(R"(,"params":{)");
  std::vector<std::pair<std::string, const Value*>> params;
  for (const auto& [name, value] : request.params) {
    std::string n = Utf8(name);
    auto same =
        std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == n; });
    if (same != params.end()) {
      same->second = &value;
    } else {
      params.emplace_back(std::move(n), &value);
    }
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) w.Raw(",");
    w.Key(params[i].first);
    const Value& v = *params[i].second;
    // An integer that is not a Boolean's True or False goes as the integer it is, so that
    // the callee gets it unchanged.
    if (v.kind == Value::Kind::Bool && v.integer != -1 && v.integer != 0) {
      w.Integer(v.integer);
    } else {
      w.Write(v);
    }
  }
  w.Raw("}}");
  return w.Take();
}

CallRequest DecodeRequest(std::string_view body) {
  // The quick reader gives either a complete request or nothing, so the fallback starts again from
  // the whole body and reports what is wrong.
  if (std::optional<CallRequest> r = AnswerReader(body, nullptr).UsualRequest()) {
    return std::move(*r);
  }
  return DecodeRequestThroughTree(body);
}

CallRequest DecodeRequestThroughTree(std::string_view body) {
  Json j = Parse(body);
  if (!j.is_object()) throw DecodeError("the request must be a JSON object");
  // The loop inside only finds the name for the message: when HasOnly fails there is at least one
  // such member.
  if (!HasOnly(j, {"progid", "method", "params"})) {
    for (const auto& [key, value] : j.items()) {
      if (key != "progid" && key != "method" && key != "params") {
        throw DecodeError("unknown member \"" + key + "\" (expected progid, method, params)");
      }
    }
  }
  CallRequest r;
  r.progId = TextOf(j, "progid", "the request");
  r.method = TextOf(j, "method", "the request");
  if (r.progId.empty()) throw DecodeError("the request names no class");
  if (r.method.empty()) throw DecodeError("the request names no method");
  auto params = j.find("params");
  // A request without "params" is accepted and has no parameters.
  if (params != j.end()) {
    if (!params->is_object()) throw DecodeError("\"params\" must be an object of NAME: VALUE");
    r.params.reserve(params->size());
    for (const auto& [name, value] : params->items()) {
      // Each value is labelled with its quoted name, so that a refusal from ValueOf says which
      // parameter it concerns.
      if (name.empty()) throw DecodeError("a parameter has no name");
      r.params.emplace_back(com::Utf8ToUtf16(name), ValueOf(value, "\"" + name + "\""));
    }
  }
  return r;
}

std::string EncodeDescription(std::string_view progId, const std::vector<MethodShape>& methods) {
  OrderedJson j;
  j["progid"] = std::string(progId);
  OrderedJson list = OrderedJson::array();
  for (const auto& m : methods) {
    OrderedJson params = OrderedJson::array();
    for (const auto& p : m.params) {
      params.push_back(
          {{"name", Utf8(p.name)}, {"vt", p.vt}, {"flags", p.flags}, {"iface", Utf8(p.iface)}});
    }
    list.push_back({{"name", Utf8(m.name)},
                    {"dispid", m.dispid},
                    {"params", std::move(params)},
                    {"retval", {{"vt", m.retvalVt}, {"iface", Utf8(m.retvalIface)}}}});
  }
  j["methods"] = std::move(list);
  return Dump(j);
}

std::vector<MethodShape> DecodeDescription(std::string_view doc) {
  const std::string where = "class description";
  Json j = Parse(doc);
  if (!j.is_object() || !j.contains("methods") || !j["methods"].is_array()) {
    throw DecodeError(where + ": expected an object with methods");
  }
  // Fetches a number that must lie between 0 and 65535, the range of the 16-bit type codes; `what`
  // only names it in the message.
  auto small = [&](const Json& v, const char* what) {
    auto i = IntegerOf(v);
    if (!i || *i < 0 || *i > 0xFFFF) throw DecodeError(where + ": bad " + what);
    return static_cast<std::uint16_t>(*i);
  };
  std::vector<MethodShape> methods;
  for (const auto& m : j["methods"]) {
    if (!m.is_object()) throw DecodeError(where + ": a method is an object");
    MethodShape s;
    s.name = com::Utf8ToUtf16(TextOf(m, "name", where));
    // Without dispatch IDs the methods are numbered from 1 in their order.
    std::optional<std::int64_t> id = static_cast<std::int64_t>(methods.size() + 1);
    // A dispid that is present but not an integer is refused and not replaced by the default. The
    // default follows the position in the list: a third method without one gets 3, whatever IDs
    // the first two have.
    if (m.contains("dispid")) id = IntegerOf(m["dispid"]);
    if (!id || *id < INT32_MIN || *id > INT32_MAX) throw DecodeError(where + ": bad dispid");
    s.dispid = static_cast<std::int32_t>(*id);
    if (m.contains("params")) {
      if (!m["params"].is_array()) throw DecodeError(where + ": params is an array");
      for (const auto& p : m["params"]) {
        if (!p.is_object()) throw DecodeError(where + ": a parameter is an object");
        ParamShape ps;
        ps.name = com::Utf8ToUtf16(TextOf(p, "name", where));
        // A missing "vt" or "flags" counts as 0, while a missing name is refused by TextOf.
        // value() needs an object, which the test above has ensured.
        ps.vt = small(p.value("vt", Json(0)), "vt");
        ps.flags = static_cast<std::uint8_t>(small(p.value("flags", Json(0)), "flags"));
        if (p.contains("iface")) ps.iface = com::Utf8ToUtf16(TextOf(p, "iface", where));
        s.params.push_back(std::move(ps));
      }
    }
    // Without a "retval" object the shape keeps the defaults that MethodShape has for its return
    // type.
    if (m.contains("retval") && m["retval"].is_object()) {
      const Json& r = m["retval"];
      s.retvalVt = small(r.value("vt", Json(0)), "vt");
      if (r.contains("iface")) s.retvalIface = com::Utf8ToUtf16(TextOf(r, "iface", where));
    }
    methods.push_back(std::move(s));
  }
  return methods;
}

}  // namespace wire

namespace wire {

std::string EncodeClassShape(const ClassShape& shape) {
  // Goes through the text of the plain description, so both documents have the same members and
  // this one adds "interface" at the end.
  Json j = Parse(EncodeDescription(Utf8(shape.progId), shape.methods));
  j["interface"] = {{"name", Utf8(shape.interfaceName)}, {"iid", Utf8(shape.iid)}};
  return Dump(j);
}

ClassShape DecodeClassShape(std::string_view doc) {
  const std::string where = "class description";
  ClassShape s;
  // Comes first because it also checks that the document is an object with methods; the lookups
  // below rely on that. The text is parsed a second time for the members it does not return.
  s.methods = DecodeDescription(doc);
  Json j = Parse(doc);
  if (j.contains("progid")) s.progId = com::Utf8ToUtf16(TextOf(j, "progid", where));
  // progid and interface may be missing and then stay empty, but an interface that is given needs
  // both its name and its iid.
  if (auto iface = j.find("interface"); iface != j.end()) {
    if (!iface->is_object()) throw DecodeError(where + ": \"interface\" is an object");
    s.interfaceName = com::Utf8ToUtf16(TextOf(*iface, "name", where));
    s.iid = com::Utf8ToUtf16(TextOf(*iface, "iid", where));
  }
  return s;
}

bool IsClassDescription(std::string_view doc) {
  try {
    Json j = Parse(doc);
    // Only looks whether a "methods" member is there, whatever it holds, so DecodeDescription can
    // still refuse a document that passes. Text that is not JSON gives false instead of an
    // exception.
    return j.is_object() && j.contains("methods");
  } catch (const DecodeError&) {
    return false;
  }
}

// The document names the class and nothing else; with no "method" member, DecodeRequest would
// refuse it as a call.
std::string EncodeDescribeRequest(std::string_view progId) {
  Json j;
  j["progid"] = std::string(progId);
  return Dump(j);
}

}  // namespace wire
