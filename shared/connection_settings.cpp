// GetCnnString: the connection string of an ERP database, from its registry key.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/base/text.h"
#include "platform/com/error.h"
#include "platform/com/utf.h"
#include "platform/registry/registry.h"
#include "shared/share_bus.h"

namespace orlinde {
namespace {

using namespace std::literals;

constexpr char16_t kKeyRoot[] = u"SoftWare\\Tobrenvik\\Vantrel\\";
constexpr char kKeyRoot8[] = "SoftWare\\Tobrenvik\\Vantrel\\";
constexpr reg::DWORD kBufferSize = kSettingBufferBytes;
constexpr std::int32_t kInterfaceErrorBase = static_cast<std::int32_t>(0x80040000u);

// Writes an OLE DB attribute value at `p`, which has room for twice its units and two more,
// and returns where it ends: quoted, its quotes doubled, when it holds a separator or a quote.
// Its units are UTF-16, or ASCII bytes widened as they are written. The scan has no early
// exit and the plain copy no test, so that both run over whole blocks of units.
template <class Unit>
char16_t* PutAttribute(char16_t* p, std::basic_string_view<Unit> value) {
  // Counted in 32 bits, which a value read from the registry or a database name never
  // outgrows, so that the counts keep to the width of the units.
  std::uint32_t quotes = 0, others = 0;
  for (Unit c : value) {
    quotes += c == '"';
    others += (c == ';') | (c == '\'');
  }
  if (quotes == 0 && others == 0) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      p[i] = static_cast<char16_t>(static_cast<std::make_unsigned_t<Unit>>(value[i]));
    }
    return p + value.size();
  }
  *p++ = u'"';
  for (Unit c : value) {
    if (c == '"') *p++ = u'"';
    *p++ = static_cast<char16_t>(static_cast<std::make_unsigned_t<Unit>>(c));
  }
  *p++ = u'"';
  return p;
}

// The same appended to `out`.
template <class Unit>
void AppendAttribute(std::u16string& out, std::basic_string_view<Unit> value) {
  const std::size_t at = out.size();
  out.resize(at + 2 * value.size() + 2);
  out.resize(static_cast<std::size_t>(PutAttribute(out.data() + at, value) - out.data()));
}

// One value as its own RegQueryValueEx into the 255-byte buffer would give it. A failed read
// is reported and leaves the value empty; a value stored with no data is an invalid argument
// unless it may be empty.
struct Setting {
  Setting(const char* n, std::u16string_view l, bool empty)
      : name(n), label(l), emptyAllowed(empty) {}
  const char* name;
  std::u16string_view label;
  bool emptyAllowed;
  // Not cleared first: a read that succeeds writes `length` bytes, and only those are read.
  std::uint8_t buffer[kBufferSize];
  reg::DWORD length = kBufferSize;
};

// What Take found: the value's UTF-8 bytes, without their NUL.
std::string_view Take(const Setting& s, reg::LSTATUS rc, std::u16string_view db,
                      std::u16string_view eventSource) {
  if (rc != reg::ERROR_SUCCESS) {
    std::u16string where(s.label);
    where.append(db).append(u">").append(base::Decimal(rc));
    (void)LogError(where, com::Error(0, u"", u""), eventSource);
    return {};
  }
  if (s.length == 0) {
    if (s.emptyAllowed) return {};
    throw com::RuntimeError(com::kErrInvalidArgument, kErrSource);
  }
  const std::size_t bytes = std::min<std::size_t>(s.length, kBufferSize) - 1;
  return std::string_view(reinterpret_cast<const char*>(s.buffer), bytes);
}

// AppendAttribute of a value read as UTF-8; ASCII, the usual case, is widened in place.
void AppendAttribute8(std::u16string& out, std::string_view value) {
  unsigned high = 0;
  for (char c : value) high |= static_cast<unsigned char>(c);
  if (high >= 0x80) {
    AppendAttribute(out, std::u16string_view(com::Utf8ToUtf16(value)));
    return;
  }
  AppendAttribute(out, value);
}

char16_t* Put(char16_t* p, std::u16string_view literal) {
  std::char_traits<char16_t>::copy(p, literal.data(), literal.size());
  return p + literal.size();
}

bool IsAscii(std::string_view s) {
  unsigned high = 0;
  for (char c : s) high |= static_cast<unsigned char>(c);
  return high < 0x80;
}

// The parts of the string around its values. The blanks around "User ID" and before
// ";Data Source" are part of the string callers and stored settings have always seen; the
// connection-string parser trims them.
constexpr std::u16string_view kBeforePassword = u"Provider=SQLOLEDB.1;Password=";
constexpr std::u16string_view kBeforeLogin = u";Persist Security Info=False;  User ID=";
constexpr std::u16string_view kBeforeCatalog = u";Initial Catalog=";
constexpr std::u16string_view kBeforeServer = u" ;Data Source=";
constexpr std::size_t kLiteralUnits =
    kBeforePassword.size() + kBeforeLogin.size() + kBeforeCatalog.size() + kBeforeServer.size();

// A connection string fits here unless its values are long: it is then made without a string
// of its own where its caller only reads it.
constexpr std::size_t kStackUnits = 1024;

// The key path of a database, in `buffer` when it fits; surrogates and NULs (which the path's
// UTF-8 form would change or end) take the long way, through that form.
bool KeyPathOf(std::u16string_view db, char16_t* buffer, std::size_t room,
               std::u16string_view* out) {
  const std::size_t rootLength = std::size(kKeyRoot) - 1;
  if (rootLength + db.size() > room) return false;
  for (char16_t c : db) {
    if (c == u'\0' || (c >= 0xD800 && c <= 0xDFFF)) return false;
  }
  std::char_traits<char16_t>::copy(buffer, kKeyRoot, rootLength);
  std::char_traits<char16_t>::copy(buffer + rootLength, db.data(), db.size());
  *out = std::u16string_view(buffer, rootLength + db.size());
  return true;
}

// The connection string in `stack` when it fits there and its values are ASCII (the usual
// case), else in `heap`.
std::u16string_view CnnStringIn(std::u16string_view db, std::u16string_view eventSource,
                                std::span<char16_t> stack, std::u16string& heap) {
  try {
    std::string_view server, login, password;
    Setting settings[] = {{"Server", u"GetCnnString.RegQueryValueEx.Server:<"sv, false},
                          {"UserID", u"GetCnnString.RegQueryValueEx.UserID:<"sv, false},
                          // "RequeryValueEx" (sic): the label existing error reports carry
                          // and that operators search the event log for.
                          {"PWD", u"GetCnnString.RequeryValueEx.PWD:<"sv, true}};
    reg::AnsiQuery queries[std::size(settings)];
    for (std::size_t i = 0; i < std::size(settings); ++i) {
      queries[i] = reg::AnsiQuery{settings[i].name, settings[i].buffer, &settings[i].length};
    }
    // The key opened and its three values read in one look-up, each as its own query would
    // find it; a failed open is tried once more.
    char16_t pathBuffer[256];
    std::u16string_view path;
    std::string path8;
    if (!KeyPathOf(db, pathBuffer, std::size(pathBuffer), &path)) {
      path8.assign(kKeyRoot8).append(com::Utf16ToUtf8(db));
    }
    auto read = [&] {
      return path8.empty() ? reg::ReadValuesA(reg::HKEY_LOCAL_MACHINE, path, queries)
                           : reg::ReadValuesA(reg::HKEY_LOCAL_MACHINE, path8.c_str(), queries);
    };
    reg::LSTATUS rc = read();
    if (rc != reg::ERROR_SUCCESS) rc = read();
    if (rc != reg::ERROR_SUCCESS) {
      std::u16string where(u"GetCnnString.RegOpenKeyEx.");
      where.append(kKeyRoot).append(db).append(u":<").append(db).append(u">").append(
          base::Decimal(rc));
      (void)LogError(where, com::Error(0, u"", u""), eventSource);
    } else {
      server = Take(settings[0], queries[0].status, db, eventSource);
      login = Take(settings[1], queries[1].status, db, eventSource);
      password = Take(settings[2], queries[2].status, db, eventSource);
    }

    const std::size_t bound =
        kLiteralUnits + 2 * (password.size() + login.size() + db.size() + server.size()) + 8;
    if (bound <= stack.size() && IsAscii(password) && IsAscii(login) && IsAscii(server)) {
      char16_t* p = stack.data();
      p = Put(p, kBeforePassword);
      p = PutAttribute(p, password);
      p = Put(p, kBeforeLogin);
      p = PutAttribute(p, login);
      p = Put(p, kBeforeCatalog);
      p = PutAttribute(p, db);
      p = Put(p, kBeforeServer);
      p = PutAttribute(p, server);
      return std::u16string_view(stack.data(), static_cast<std::size_t>(p - stack.data()));
    }
    std::u16string& cnn = heap;
    cnn.clear();
    cnn.reserve(bound);
    cnn.append(kBeforePassword);
    AppendAttribute8(cnn, password);
    cnn.append(kBeforeLogin);
    AppendAttribute8(cnn, login);
    cnn.append(kBeforeCatalog);
    AppendAttribute(cnn, db);
    cnn.append(kBeforeServer);
    AppendAttribute8(cnn, server);
    return cnn;
  } catch (const com::Error& e) {
    // Raised anew as an interface-defined error; the addition itself may overflow.
    std::int32_t number = 0;
    if (__builtin_add_overflow(e.number(), kInterfaceErrorBase, &number)) {
      throw com::RuntimeError(com::kErrOverflow, kErrSource);
    }
    throw com::Error(number, u"GetCnnString: " + e.source(), e.description());
  } catch (const std::bad_alloc&) {
    throw com::Error(com::kErrOutOfMemory + kInterfaceErrorBase, u"GetCnnString: Orlinde",
                     u"Out of memory");
  }
}

}  // namespace

std::u16string GetCnnString(std::u16string_view db, std::u16string_view eventSource) {
  char16_t stack[kStackUnits];
  std::u16string heap;
  const std::u16string_view text = CnnStringIn(db, eventSource, stack, heap);
  if (text.data() != stack) return heap;
  return std::u16string(text);
}

void OpenConnection(ado::Connection& cnn, std::u16string_view db, std::u16string_view eventSource) {
  const reg::OneReading oneReading;
  char16_t stack[kStackUnits];
  std::u16string heap;
  cnn.Open(CnnStringIn(db, eventSource, stack, heap), u"", u"", -1);
}

}  // namespace orlinde
