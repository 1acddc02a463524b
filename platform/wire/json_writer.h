// The wire's documents written directly, byte for byte as nlohmann::json's dump(-1) writes
// them (its text escapes, its number forms), without building a tree first: a picture's Base64
// text then costs one copy, and a recordset can be written from its rows as they are read.
// Used by wire.h's encoders and by com_values.h's, so that every answer has one writer.
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wire/values.h"

namespace wire {

class JsonWriter {
 public:
  // Receives the document in order, a piece at a time, while it is written.
  using Pieces = std::function<void(std::string_view)>;

  JsonWriter() = default;
  // Hands each piece of about `pieceBytes` to `pieces` as soon as it is written; Take then
  // gives only what has not been handed on.
  JsonWriter(Pieces pieces, std::size_t pieceBytes)
      : pieces_(std::move(pieces)), pieceBytes_(pieceBytes) {}

  std::string Take() {
    out_.resize(used_);
    used_ = 0;
    return std::move(out_);
  }
  void Raw(std::string_view s);
  void Integer(std::int64_t i) {
    char* p = Room(24);
    Done(std::to_chars(p, p + 24, i).ptr);
  }
  void Real(double d);
  void Bool(bool b) { Raw(b ? "true" : "false"); }
  // Unpaired surrogates are written as U+FFFD, text that is not UTF-8 as the library does.
  void Text(std::u16string_view s);
  void Text(std::string_view utf8);
  void Key(std::string_view name) {
    Text(name);
    Put(':');
  }
  void Write(const Value& v);

  // A recordset value, row by row: BeginRecordset, then per row BeginRow, per cell NextCell
  // and the cell's value, EndRow; then EndRecordset.
  void BeginRecordset(const std::vector<std::u16string>& fields);
  void BeginRow();
  void NextCell() { Separate(); }
  void EndRow() { Put(']'); }
  void EndRecordset(std::int64_t recordCount, const std::vector<FieldType>& types);

  // An answer document: BeginAnswer, the result's value, BeginOut, per by-reference parameter
  // OutKey and its value, EndAnswer.
  void BeginAnswer(std::int32_t hresult);
  void BeginOut();
  void OutKey(std::string_view name);
  void EndAnswer(const std::optional<ErrorDetail>& error);

 private:
  void Escaped(std::string_view utf8);
  // At least `n` writable bytes at the end of what is written; Done marks where they end.
  char* Room(std::size_t n) {
    if (out_.size() - used_ < n) Grow(n);
    return out_.data() + used_;
  }
  void Done(const char* end) { used_ = static_cast<std::size_t>(end - out_.data()); }
  void Put(char c) {
    Room(1)[0] = c;
    ++used_;
  }
  void Grow(std::size_t n);
  void HandOn();
  // A comma unless a list or object has just begun (no value ends in '[' or '{').
  void Separate() {
    const char last = used_ ? out_[used_ - 1] : handedLast_;
    if (last != '\0' && last != '[' && last != '{') Put(',');
  }

  // Written bytes are out_'s first used_; the rest of its size is room, sized only on growth.
  std::string out_;
  std::size_t used_ = 0;
  Pieces pieces_;
  std::size_t pieceBytes_ = 0;
  char handedLast_ = '\0';  // the last byte handed on, '\0' before any
};

}  // namespace wire
