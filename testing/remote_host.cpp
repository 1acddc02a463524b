/*
 * Runs the tool's "serve" command as a child process and points the class at it through the
 * registry. The constructor first settles the address, then calls Start, which forks and polls
 * /health through WaitReady, and finally Point, so the class is redirected only once the host
 * answers. The address and credentials are kept as members, which lets Kill followed by Start
 * bring the host back in the same place. pid_ holds the one child being tracked, or -1 when there
 * is none. The destructor undoes the redirection before it stops the child.
 */
#include "testing/remote_host.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "interfaces/qc_artqc.h"
#include "platform/com/utf.h"
#include "platform/registry/registry.h"
#include "platform/remote/settings.h"
#include "platform/remote/transport.h"
#include "testing/erp_environment.h"
#ifndef ORLINDE_TOOL
// The fallback just lets the file compile when the build does not define the macro; Start uses its
// value as the program to execute.
#define ORLINDE_TOOL ""
#endif

namespace orlinde::test {
namespace {

// The AppID the tests point Orlinde.QC_ArtQc at.
constexpr char16_t kAppId[] = u"{5B0E6C1D-3F2A-4E87-9C4B-2D7A8E1F6B30}";

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what);
}

// This path and the one from AppKey are relative to HKEY_CLASSES_ROOT.
std::u16string ClassKey() {
  return u"CLSID\\" + com::FormatGuidW(kClsidQC_ArtQc);
}
std::u16string AppKey() {
  return std::u16string(u"AppID\\") + kAppId;
}

// An empty name writes the key's default value.
void SetString(const std::u16string& key, std::u16string_view name, const std::string& value) {
  if (reg::SetString(reg::HKEY_CLASSES_ROOT, key, name, com::Utf8ToUtf16(value)) !=
      reg::ERROR_SUCCESS) {
    Fail("cannot write HKEY_CLASSES_ROOT\\" + com::Utf16ToUtf8(key));
  }
}

// Port 0 in the zeroed address makes the kernel choose a free one, and getsockname reads back
// which. The socket is closed again so that the host can bind the port itself.
unsigned short FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Fail("no free loopback port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// Any exit status but 0 throws, so a script of several commands needs "set -e" to have an early
// failure noticed.
void Run(const std::string& script) {
  if (std::system(script.c_str()) != 0) Fail("failed: " + script);
}

}  // namespace

std::optional<RemoteHost::Transport> RemoteHost::FromEnvironment() {
  const char* v = std::getenv("ORLINDE_TEST_REMOTE");
  if (!v || !*v) return std::nullopt;
  std::string s(v);
  if (s == "unix") return Transport::kUnix;
  if (s == "tls") return Transport::kTls;
  // Fail does not return, so no value is needed after it.
  Fail("ORLINDE_TEST_REMOTE is \"" + s + "\"; expected unix or tls");
}

RemoteHost::Credentials RemoteHost::MakeCredentials(const std::filesystem::path& dir,
                                                    const std::string& user) {
  Credentials c{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "client.pem",
                dir / "client.key"};
  // The directory and the user name are pasted into single-quoted shell words, so neither may
  // contain a single quote. The umask keeps the keys readable by their owner alone. The server
  // certificate gets its address through server.ext, because TLS clients match an IP address
  // against subjectAltName.
  const std::string d = dir.string();
  // P-256 keys: quick to make, and TLS 1.2 and 1.3 both take them.
  Run("set -e; cd '" + d +
      "'; umask 077; "
      "K='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes';"
      "openssl req -x509 $K -keyout ca.key -out ca.pem -days 2 -subj '/CN=Orlinde test CA' "
      ">/dev/null 2>&1;"
      "openssl req $K -keyout server.key -out server.csr -subj '/CN=127.0.0.1' >/dev/null 2>&1;"
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > server.ext;"
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile server.ext -out server.pem >/dev/null 2>&1;"
      "openssl req $K -keyout client.key -out client.csr -subj '/CN=" +
      user +
      "' >/dev/null 2>&1;"
      "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-out client.pem >/dev/null 2>&1");
  return c;
}

RemoteHost::RemoteHost(const ErpEnvironment& env, Transport transport, unsigned callTimeoutSeconds)
    : env_(env), transport_(transport), callTimeout_(callTimeoutSeconds) {
  dir_ = env.Dir() / "host";
  std::filesystem::create_directories(dir_);
  if (transport_ == Transport::kUnix) {
    serverName_ = "unix:" + (dir_ / "orlinde.sock").string();
    listen_ = serverName_;
  } else {
    creds_ = MakeCredentials(dir_, Utf8(env.UserName()));
    const std::string port = std::to_string(FreePort());
    serverName_ = "127.0.0.1:" + port;
    listen_ = "https://127.0.0.1:" + port;
  }
  Start();
  Point();
}

RemoteHost::~RemoteHost() {
  try {
    // Comes first, so that objects created from now on are not sent to a host that is shutting
    // down. An exception must not leave a destructor.
    Unpoint();
  } catch (...) {
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Gives the host up to 500 * 10 ms = 5 seconds to end by itself; the waitpid that sees it end
    // also reaps it.
    for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Returns 0 only while the child is still running. If the loop has reaped it the result is -1,
    // and no signal goes to a process id that may have been reused.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
}

// Also restarts the host after Kill; only one child is tracked, so the previous one has to be gone
// first.
void RemoteHost::Start() {
  std::vector<std::string> args{ORLINDE_TOOL, "serve", "--listen", listen_};
  if (transport_ == Transport::kTls) {
    args.insert(args.end(), {"--cert", creds_.serverCert.string(), "--key",
                             creds_.serverKey.string(), "--client-ca", creds_.ca.string()});
  }
  const std::string log = (dir_ / "host.log").string();
  // Read before the fork: if the parent dies early the child is given a new parent, and getppid no
  // longer matches this value.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) Fail("fork failed");
  if (pid == 0) {
    // A test that dies (a crash, an abort) takes its host with it, also one that died
    // before the signal was asked for.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // Appending keeps the output of an earlier run when the host is started again. If the file
    // cannot be opened, the child goes on with the inherited output.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // execv wants a null-terminated array of writable pointers; they point into args, which stays
    // alive until the exec.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Set before WaitReady, which checks this process id to notice an early exit.
  pid_ = pid;
  WaitReady();
}

void RemoteHost::WaitReady() {
  remote::Endpoint e;
  std::string why;
  if (!remote::ParseServerName(serverName_, &e, &why)) Fail(why);
  // With a Unix socket no credentials were made, and these three paths stay empty.
  e.caFile = creds_.ca.string();
  e.certFile = creds_.clientCert.string();
  e.keyFile = creds_.clientKey.string();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string last;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // This call also reaps the child, so pid_ is reset to keep the destructor and Kill away from a
    // process id that is no longer ours.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      Fail("the host exited before it was ready: " + Log());
    }
    try {
      // Every attempt opens a new connection and allows the exchange 2 seconds. A transport error
      // is expected until the host listens, so it is just remembered for the final message; other
      // exceptions pass through.
      remote::Connection c(e);
      auto reply = c.Exchange("GET", "/health", "", remote::Clock::now() + std::chrono::seconds(2));
      if (reply.status == 200) return;
      last = std::to_string(reply.status) + " " + reply.body;
    } catch (const remote::TransportError& t) {
      last = com::Utf16ToUtf8(t.description);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Fail("the host did not become ready (" + last + "): " + Log());
}

void RemoteHost::Kill() {
  // Nothing to do when the child is gone, so a second call is harmless. The registry is left as it
  // is, and the class still points at the dead address.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void RemoteHost::Point() const {
  // Two steps lead to the host: the class key names the AppID, and the AppID's key holds the
  // server name with its settings.
  SetString(ClassKey(), u"AppID", com::Utf16ToUtf8(kAppId));
  SetString(AppKey(), u"", "Orlinde.QC_ArtQc on a test host");
  SetString(AppKey(), u"RemoteServerName", serverName_);
  if (transport_ == Transport::kTls) {
    SetString(AppKey(), u"ClientCertificate", creds_.clientCert.string());
    SetString(AppKey(), u"ClientKey", creds_.clientKey.string());
    SetString(AppKey(), u"ServerCA", creds_.ca.string());
  }
  // With a timeout of 0 the value is not written at all.
  if (callTimeout_ > 0 && reg::SetDword(reg::HKEY_CLASSES_ROOT, AppKey(), u"CallTimeout",
                                        callTimeout_) != reg::ERROR_SUCCESS) {
    Fail("cannot write CallTimeout");
  }
}

// Takes just the AppID value out of the class key, since the rest of the registration is needed to
// create the class in process, but deletes the AppID's own key whole. Results are ignored, so it
// may run when nothing is redirected.
void RemoteHost::Unpoint() const {
  reg::HKEY h = nullptr;
  if (reg::RegOpenKeyExW(reg::HKEY_CLASSES_ROOT, ClassKey().c_str(), 0, reg::KEY_ALL_ACCESS, &h) ==
      reg::ERROR_SUCCESS) {
    reg::RegDeleteValueW(h, u"AppID");
    reg::RegCloseKey(h);
  }
  reg::DeleteTree(reg::HKEY_CLASSES_ROOT, AppKey());
}

// Covers all runs since the file was created, as Start appends; without a file the result is
// empty.
std::string RemoteHost::Log() const {
  std::ifstream in(dir_ / "host.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace orlinde::test
