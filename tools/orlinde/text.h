// Terminal text: display widths, line breaks, Base64, and reading whole files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orlinde::cli {

// Columns a code point takes on a terminal: 2 for East Asian wide and full-width characters,
// 0 for combining marks, zero-width characters and controls, 1 otherwise.
int CharWidth(char32_t c);
// The columns a UTF-16 text takes (surrogate pairs decoded; a lone surrogate counts 1).
int DisplayWidth(std::u16string_view s);
int DisplayWidth(std::string_view utf8);

// Splits at CR LF, lone LF and lone CR, so that texts written with CR LF print as lines.
std::vector<std::u16string> SplitLines(std::u16string_view s);

// Shows control characters as escapes (\r, \n, \t, \xNN), for one-line table cells.
std::u16string EscapeControls(std::u16string_view s);

// RFC 4648 with padding.
std::string Base64Encode(std::span<const std::uint8_t> bytes);

// The whole file, or UsageError naming the file and the reason.
std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& path);
std::string ReadFileText(const std::filesystem::path& path);
// Writes through a temporary file and rename; Failure with the reason.
void WriteFileBytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace orlinde::cli
