// The wire's documents written directly, byte for byte as nlohmann::json's dump(-1) writes
// them (its text escapes, its number forms), without building a tree first: a picture's Base64
// text then costs one copy, and a recordset can be written from its rows as they are read.
// Used by wire.h's encoders and by com_values.h's, so that every answer has one writer.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wire/values.h"

namespace wire {

class JsonWriter {
 public:
  std::string Take() { return std::move(out_); }
  void Raw(std::string_view s) { out_ += s; }
  void Integer(std::int64_t i) {
    char digits[24];
    out_.append(digits, std::to_chars(digits, digits + sizeof digits, i).ptr);
  }
  void Real(double d);
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  // Unpaired surrogates are written as U+FFFD, text that is not UTF-8 as the library does.
  void Text(std::u16string_view s);
  void Text(std::string_view utf8);
  void Key(std::string_view name) {
    Text(name);
    out_ += ':';
  }
  void Write(const Value& v);

  // A recordset value, row by row: BeginRecordset, then per row BeginRow, per cell NextCell
  // and the cell's value, EndRow; then EndRecordset.
  void BeginRecordset(const std::vector<std::u16string>& fields);
  void BeginRow();
  void NextCell() { Separate(); }
  void EndRow() { out_ += ']'; }
  void EndRecordset(std::int64_t recordCount, const std::vector<FieldType>& types);

  // An answer document: BeginAnswer, the result's value, BeginOut, per by-reference parameter
  // OutKey and its value, EndAnswer.
  void BeginAnswer(std::int32_t hresult);
  void BeginOut();
  void OutKey(std::string_view name);
  void EndAnswer(const std::optional<ErrorDetail>& error);

 private:
  void Escaped(std::string_view utf8);
  // A comma unless a list or object has just begun (no value ends in '[' or '{').
  void Separate() {
    if (!out_.empty() && out_.back() != '[' && out_.back() != '{') out_ += ',';
  }

  std::string out_;
};

}  // namespace wire
