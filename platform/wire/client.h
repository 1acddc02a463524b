// A client's connection to an application server (`orlinde serve`): HTTP/1.1 with keep-alive
// over a Unix domain socket, or over TCP with TLS and a client certificate. One Channel
// serves one thread at a time; it reconnects when the server has closed a kept-alive
// connection.
//
//   wire::Channel ch({.server = "unix:/run/orlinde/orlinde.sock"});
//   wire::Reply r = ch.Post("/v1/call", wire::EncodeRequest(request));
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wire {

struct ChannelOptions {
  std::string server;  // unix:PATH or https://HOST:PORT
  // TLS: the client's certificate and key (PEM files), and the CA that signed the server's
  // certificate (default: the system's trusted CAs). The server's name is verified.
  std::string certFile;
  std::string keyFile;
  std::string caFile;
  std::chrono::milliseconds timeout{std::chrono::minutes(5)};  // per request, each way
};

struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;
};

// The server could not be reached or the exchange broke off: the reason, one line.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Channel {
 public:
  explicit Channel(ChannelOptions options);  // checks the address; connects on first use
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  Reply Post(std::string_view target, std::string body);
  Reply Get(std::string_view target);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wire
