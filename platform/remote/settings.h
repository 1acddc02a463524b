// Where a class is served when its client registry points it at an application server: the
// class key's "AppID" value names HKEY_CLASSES_ROOT\AppID\{appid}, whose "RemoteServerName"
// is "unix:PATH" or "HOST:PORT" (TLS). For TLS the same key names the client's certificate
// ("ClientCertificate"), its key ("ClientKey") and the CA the host's certificate must chain to
// ("ServerCA"). "CallTimeout" (seconds) bounds every call; its default is 60 s plus the
// transaction timeout, so a call that the host lets run to its transaction's end is answered.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/com/types.h"

namespace remote {

using com::HRESULT;

struct Endpoint {
  enum class Kind { kUnix, kTls };
  Kind kind = Kind::kUnix;
  std::string path;  // kUnix
  std::string host;  // kTls; without brackets for an IPv6 address
  std::uint16_t port = 0;
  std::string certFile, keyFile, caFile;  // kTls

  // What identifies one connection: the address and the credentials presented on it.
  std::string Key() const;
  // "unix:/run/orlinde/orlinde.sock" or "host:443", for error texts.
  std::string Display() const;
};

struct RemoteClass {
  std::u16string appId;  // "{...}"
  Endpoint endpoint;
  std::chrono::milliseconds deadline{0};
};

// Parses a RemoteServerName value. Returns false with the reason in *why.
bool ParseServerName(std::string_view text, Endpoint* out, std::string* why);

// The remote server of a class, or nullopt when the class is served in process. A class whose
// AppID names settings that cannot be used fails (REGDB_E_INVALIDVALUE, with error info naming
// the value), rather than being served in process against the administrator's intent.
HRESULT FindRemoteClass(const com::CLSID& clsid, std::optional<RemoteClass>* out);

}  // namespace remote
