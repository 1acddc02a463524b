/*
 * Measures, splits and escapes text for terminal output, and moves whole files between disk and
 * memory. Both string overloads of the width function end in the UTF-16 one, which decodes
 * surrogate pairs and adds up a per-code-point width found by binary search in two sorted range
 * tables. File problems surface as exceptions: UsageError when reading, Failure when writing. The
 * functions share no mutable state and need no call order.
 */
#include "tools/orlinde/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/com/utf.h"
#include "platform/wire/wire.h"
#include "tools/orlinde/errors.h"

namespace orlinde::cli {
namespace {

// Both ends are inclusive. Tables of these must stay sorted and free of overlaps, because InRanges
// searches them by halves.
struct Range {
  char32_t first, last;
};

// East Asian Wide and Fullwidth blocks, and the emoji that terminals draw two columns wide.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F202}, {0x1F210, 0x1F23B},
    {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265}, {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Combining marks and format characters that take no column of their own.
constexpr Range kZero[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489},   {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7},   {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4},   {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},   {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064},
    {0x20D0, 0x20FF}, {0x302A, 0x302D},   {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

template <std::size_t N>
bool InRanges(const Range (&ranges)[N], char32_t c) {
  // Finds the first range that starts after c, so only the one before it can hold c. For 0x231B
  // that is {0x231A, 0x231B}, a match; 0x231C lands on the same range but exceeds its last.
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  return it != std::begin(ranges) && c <= std::prev(it)->last;
}

}  // namespace

int CharWidth(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  // Neither table has an entry below 0x300, so Latin text skips both searches.
  if (c < 0x300) return 1;
  // Must come before the wide test: 0x302A and 0x3099, for example, lie in both tables and have to
  // count 0.
  if (InRanges(kZero, c)) return 0;
  if (InRanges(kWide, c)) return 2;
  return 1;
}

// Widths are summed per code point, with no grouping: two wide emoji joined by U+200D count 2 + 0
// + 2 = 4.
int DisplayWidth(std::u16string_view s) {
  int width = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      // For D83D DE00: 0x3D << 10 is 0xF400, plus 0x200 and 0x10000 gives 0x1F600, which is wide.
      // The extra increment then keeps the low half from being counted as a lone surrogate.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      width += 1;  // drawn as a replacement character
      continue;
    }
    width += CharWidth(c);
  }
  return width;
}

int DisplayWidth(std::string_view utf8) {
  return DisplayWidth(com::Utf8ToUtf16(utf8));
}

std::vector<std::u16string> SplitLines(std::u16string_view s) {
  std::vector<std::u16string> lines;
  std::u16string current;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == u'\r' || s[i] == u'\n') {
      if (s[i] == u'\r' && i + 1 < s.size() && s[i + 1] == u'\n') ++i;
      lines.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      current.clear();
    } else {
      current.push_back(s[i]);
    }
  }
  // Runs even when nothing follows the last break, so the result has at least one element: empty
  // input gives one empty line, and "a\n" gives "a" and "".
  lines.push_back(std::move(current));
  return lines;
}

std::u16string EscapeControls(std::u16string_view s) {
  std::u16string out;
  out.reserve(s.size());
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  for (char16_t c : s) {
    switch (c) {
      case u'\r':
        out += u"\\r";
        break;
      case u'\n':
        out += u"\\n";
        break;
      case u'\t':
        out += u"\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += u"\\x";
          // Here c is at most 0x7F, so two digits are enough: 0x1B becomes \x1B.
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
  return wire::Base64Encode(bytes);
}

std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& path) {
  std::error_code ec;
  // Opening a directory for reading can succeed on POSIX systems, so it is refused first. The
  // error_code overload doesn't throw for a missing path, leaving the open below to report it.
  if (std::filesystem::is_directory(path, ec)) {
    throw UsageError(path.string() + ": is a directory");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError(path.string() + ": " + std::strerror(errno));
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
  if (in.bad()) throw UsageError(path.string() + ": read error");
  return data;
}

std::string ReadFileText(const std::filesystem::path& path) {
  auto bytes = ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

void WriteFileBytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::filesystem::path tmp = path;
  // Staying in the target's directory keeps the rename within one file system, where it replaces
  // the target in one step. The process id keeps concurrent processes off each other's temporary
  // file.
  tmp += ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Failure(path.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  int error = 0;
  // A write may accept only part of the data, so the loop resumes at done. Empty input skips it
  // and yields an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Closing happens even after a failed write, and can itself report a delayed write error. The
  // first error wins, since later calls may overwrite errno.
  if (::close(fd) != 0 && error == 0) error = errno;
  // Reached only with the data fully written, so an earlier failure leaves the existing target
  // untouched.
  if (error == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(tmp.c_str());
    throw Failure(path.string() + ": " + std::strerror(error));
  }
}

}  // namespace orlinde::cli
