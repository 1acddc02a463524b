/*
 * Decides from HKEY_CLASSES_ROOT whether a class is served by an application server and, if so,
 * how it is reached. FindRemoteClass answers from a per-thread memo while the registry reads the
 * same and otherwise calls ReadRemoteClass, which goes from the class key to the AppID key, has
 * the server name parsed and adds the TLS files and the deadline. A class without an AppID or
 * server name gives S_OK and nullopt; a server name or TLS file value that cannot be used gives a
 * failure with error info.
 */
#include "platform/remote/settings.h"

#include <charconv>

#include "platform/com/class_memo.h"
#include "platform/com/error.h"
#include "platform/com/utf.h"
#include "platform/complus/runtime.h"
#include "platform/registry/registry.h"

namespace remote {
namespace {

constexpr com::HRESULT REGDB_E_INVALIDVALUE = com::hr(0x80040153);
constexpr char16_t kSource[] = u"Orlinde.Remote";
constexpr std::chrono::seconds kCallMargin{60};

HRESULT Invalid(std::u16string description) {
  com::SetErrorInfo(kSource, std::move(description));
  return REGDB_E_INVALIDVALUE;
}

// A value that may be absent; a registry that cannot be read is a failure of its own.
HRESULT ReadString(const std::u16string& key, std::u16string_view name, std::u16string* out,
                   bool* found) {
  *found = false;
  reg::LSTATUS rc = reg::GetString(reg::HKEY_CLASSES_ROOT, key, name, out);
  if (rc == reg::ERROR_FILE_NOT_FOUND) return com::S_OK;
  if (rc != reg::ERROR_SUCCESS) {
    return Invalid(u"HKEY_CLASSES_ROOT\\" + key + u" could not be read (registry error " +
                   com::Utf8ToUtf16(std::to_string(rc)) + u")");
  }
  *found = true;
  return com::S_OK;
}

}  // namespace

std::string Endpoint::Key() const {
  if (kind == Kind::kUnix) return "unix:" + path;
  // The NUL separators cannot occur in a host name or a path.
  return "tls:" + host + ":" + std::to_string(port) + std::string(1, '\0') + certFile +
         std::string(1, '\0') + keyFile + std::string(1, '\0') + caFile;
}

std::string Endpoint::Display() const {
  if (kind == Kind::kUnix) return "unix:" + path;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// *out is reset first, and host and port are filled in only after the last check. A failed parse
// can still leave the kind or the Unix path set, so *out counts only when true is returned.
bool ParseServerName(std::string_view text, Endpoint* out, std::string* why) {
  *out = Endpoint{};
  if (text.rfind("unix:", 0) == 0) {
    out->kind = Endpoint::Kind::kUnix;
    out->path = std::string(text.substr(5));
    if (out->path.empty() || out->path.front() != '/') {
      *why = "a Unix socket is named by its absolute path (unix:/PATH)";
      return false;
    }
    return true;
  }
  out->kind = Endpoint::Kind::kTls;
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // In [::1]:443 the bracket closes at 4 and the colon stands at 5, so the host is the 3
    // characters from 1 and the port starts at 6. The size test comes before text[close + 1] is
    // read and refuses a bare [::1].
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *why = "expected [ADDRESS]:PORT";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      *why = "expected unix:PATH or HOST:PORT";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      *why = "an IPv6 address is written in brackets ([ADDRESS]:PORT)";
      return false;
    }
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit, so 443x is caught by the end test,
  // an empty port by ec, and 70000, which fits an unsigned, by the range.
  if (host.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    *why = "expected HOST:PORT with a port from 1 to 65535";
    return false;
  }
  for (char c : host) {
    // The colon is let through for IPv6 addresses; an unbracketed host with one was refused above.
    // A zone suffix such as %eth0 does not pass.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == ':' || c == '_';
    if (!ok) {
      *why = "the host name holds a character that no host name has";
      return false;
    }
  }
  out->host = std::string(host);
  out->port = static_cast<std::uint16_t>(value);
  return true;
}

namespace {

HRESULT ReadRemoteClass(const com::CLSID& clsid, std::optional<RemoteClass>* out) {
  const std::u16string classKey = u"CLSID\\" + com::FormatGuidW(clsid);
  std::u16string appIdText;
  bool found = false;
  if (HRESULT h = ReadString(classKey, u"AppID", &appIdText, &found); com::FAILED(h)) return h;
  // *out is left alone here and below; FindRemoteClass has reset it, so the class counts as served
  // in process.
  if (!found || appIdText.empty()) return com::S_OK;
  auto appId = com::ParseGuid(std::u16string_view(appIdText));
  if (!appId) {
    return Invalid(u"The AppID \"" + appIdText + u"\" of class " + com::FormatGuidW(clsid) +
                   u" is not a GUID in braces");
  }
  const std::u16string appKey = u"AppID\\" + com::FormatGuidW(*appId);
  std::u16string serverName;
  if (HRESULT h = ReadString(appKey, u"RemoteServerName", &serverName, &found); com::FAILED(h)) {
    return h;
  }
  if (!found || serverName.empty()) return com::S_OK;

  RemoteClass rc;
  rc.appId = com::FormatGuidW(*appId);
  std::string why;
  if (!ParseServerName(com::Utf16ToUtf8(serverName), &rc.endpoint, &why)) {
    return Invalid(u"RemoteServerName \"" + serverName + u"\" of HKEY_CLASSES_ROOT\\" + appKey +
                   u": " + com::Utf8ToUtf16(why));
  }
  if (rc.endpoint.kind == Endpoint::Kind::kTls) {
    struct File {
      std::u16string_view name;
      std::string* target;
    } files[] = {{u"ClientCertificate", &rc.endpoint.certFile},
                 {u"ClientKey", &rc.endpoint.keyFile},
                 {u"ServerCA", &rc.endpoint.caFile}};
    for (const File& f : files) {
      std::u16string value;
      if (HRESULT h = ReadString(appKey, f.name, &value, &found); com::FAILED(h)) return h;
      // All three files are required for TLS, but just the leading slash is checked: whether a
      // file can be read shows when the connection is made.
      if (!found || value.empty() || value.front() != u'/') {
        return Invalid(u"HKEY_CLASSES_ROOT\\" + appKey + u" names a TLS server but no " +
                       std::u16string(f.name) + u" (the absolute path of a PEM file)");
      }
      *f.target = com::Utf16ToUtf8(value);
    }
  }
  reg::DWORD seconds = 0;
  // A CallTimeout that is absent, unreadable or 0 leads to the default, not to a failure: with a
  // transaction timeout of 60 s the deadline is 120 s.
  if (reg::GetDword(reg::HKEY_CLASSES_ROOT, appKey, u"CallTimeout", &seconds) ==
          reg::ERROR_SUCCESS &&
      seconds > 0) {
    rc.deadline = std::chrono::seconds(seconds);
  } else {
    rc.deadline = kCallMargin + complus::detail::TransactionTimeout();
  }
  *out = std::move(rc);
  return com::S_OK;
}

}  // namespace

HRESULT FindRemoteClass(const com::CLSID& clsid, std::optional<RemoteClass>* out) {
  out->reset();
  // Every creation asks, so what a class's registration says is kept while the file reads the
  // same; a failure is read and reported again.
  const reg::OneReading oneReading;
  const reg::Reading reading = reg::CurrentReading();
  thread_local com::ClassMemo<std::optional<RemoteClass>> known;
  // A null pointer means not yet known; a pointer to nullopt is a kept answer too, so classes
  // served in process are not read again either.
  if (const std::optional<RemoteClass>* kept = known.Find(reading, clsid)) {
    *out = *kept;
    return com::S_OK;
  }
  HRESULT h = ReadRemoteClass(clsid, out);
  if (com::SUCCEEDED(h)) known.Keep(reading, clsid, *out);
  return h;
}

}  // namespace remote
