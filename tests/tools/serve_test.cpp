// `orlinde serve` end to end: the built binary as the host, on a private setup, called by the
// built binary (`orlinde call --server`), by the platform's transport and by hostile raw sockets.
// Every client is another process or a socket of its own; everything stays on loopback and
// Unix sockets, and every wait is bounded.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/utf.h"
#include "platform/registry/registry.h"
#include "platform/remote/transport.h"
#include "platform/wire/json_writer.h"
#include "platform/wire/wire.h"
#include "server/calls.h"
#include "server/settings.h"
#include "tests/tools/command_runner.h"

namespace orlinde::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kQc = "Orlinde.QC_ArtQc";

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A client of the host under test on the platform's transport: one connection, kept alive,
// each exchange within the timeout.
struct ChannelOptions {
  std::string server;  // unix:/PATH
  std::chrono::milliseconds timeout = 5min;
};
struct Reply {
  int status = 0;
  std::string body;
};
class Channel {
 public:
  explicit Channel(const ChannelOptions& o) : timeout_(o.timeout), connection_(EndpointOf(o)) {}
  Reply Post(std::string_view target, std::string_view body) {
    return Exchange("POST", target, body);
  }
  Reply Get(std::string_view target) { return Exchange("GET", target, ""); }

 private:
  static remote::Endpoint EndpointOf(const ChannelOptions& o) {
    remote::Endpoint e;
    std::string why;
    if (!remote::ParseServerName(o.server, &e, &why)) throw std::runtime_error(why);
    return e;
  }
  Reply Exchange(std::string_view verb, std::string_view target, std::string_view body) {
    remote::Reply r = connection_.Exchange(verb, target, body, remote::Clock::now() + timeout_);
    return {static_cast<int>(r.status), std::move(r.body)};
  }
  std::chrono::milliseconds timeout_;
  remote::Connection connection_;
};

// An `orlinde serve` child of the test, its standard error in a file of its own.
class HostProcess {
 public:
  // `extraEnv` goes into the host's environment; `passFd`, when not -1, becomes its
  // descriptor 3 with LISTEN_FDS=1 and LISTEN_PID set (socket activation).
  HostProcess(const CommandSetup& setup, std::vector<std::string> args, int passFd = -1)
      : log_(setup.Dir() / ("serve-" + std::to_string(++count_) + ".log")) {
    std::vector<std::string> env = {"ORLINDE_REGISTRY=" + setup.Registry().string(),
                                    "ORLINDE_EVENTLOG=" + setup.EventLog().string()};
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test that dies takes its host with it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      int err = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int null = ::open("/dev/null", O_RDWR);
      if (err < 0 || null < 0) ::_exit(127);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(err, 2);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      if (passFd >= 0) {
        ::dup2(passFd, 3);
        ::setenv("LISTEN_FDS", "1", 1);
        ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
      }
      std::vector<std::string> all{ORLINDE_TOOL, "serve"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(ORLINDE_TOOL, argv.data());
      ::_exit(127);
    }
  }
  ~HostProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Polls until the host answers /health through `server` with `status` (true), or has ended
  // (false). A socket file alone is not enough: it exists between bind and listen.
  bool WaitReady(const ChannelOptions& options, int status = 200) {
    for (int i = 0; i < 200; ++i) {
      if (!Running()) return false;
      try {
        ChannelOptions o = options;
        o.timeout = 2s;
        Channel ch(o);
        if (ch.Get("/health").status == status) return true;
      } catch (const remote::TransportError&) {
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      pid_ = -1;
      return false;
    }
    return true;
  }
  // SIGTERM, then the exit status (-1 when it did not exit normally within 60 s).
  int Terminate() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return Wait();
  }
  int Wait() {
    for (int i = 0; i < 600 && pid_ > 0; ++i) {
      if (!Running()) break;
      std::this_thread::sleep_for(100ms);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
      return -1;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  pid_t pid() const { return pid_; }
  std::string Log() const { return ReadText(log_); }

 private:
  static inline int count_ = 0;
  fs::path log_;
  pid_t pid_ = -1;
  int status_ = 0;
};

// A raw connection for hostile clients.
class RawSocket {
 public:
  static RawSocket Unix(const std::string& path) {
    RawSocket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(s.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) s.Close();
    return s;
  }
  static RawSocket Tcp(int port) {
    RawSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) s.Close();
    return s;
  }
  RawSocket(RawSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~RawSocket() { Close(); }
  bool ok() const { return fd_ >= 0; }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What arrives until the peer closes or `limit` passes; `closed` tells which.
  std::string ReadUntilClosed(std::chrono::milliseconds limit, bool* closed) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + limit;
    *closed = false;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      end - std::chrono::steady_clock::now())
                                      .count());
      if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        *closed = true;
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // What arrives until `done` holds for it, the peer closes, or `limit` passes.
  template <class Done>
  std::string ReadUntil(Done done, std::chrono::milliseconds limit) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done(got) && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  explicit RawSocket(int fd) : fd_(fd) {}
  int fd_;
};

ChannelOptions Options(const std::string& server) {
  ChannelOptions o;
  o.server = server;
  return o;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string Call(Channel& ch, const std::string& method, json params, int* status = nullptr) {
  json req{{"progid", kQc}, {"method", method}, {"params", std::move(params)}};
  Reply r = ch.Post("/v1/call", req.dump());
  if (status) *status = r.status;
  return r.body;
}

// A writer holding the database: the component's writes wait until it lets go (at the latest
// after 5 s).
class DatabaseHold {
 public:
  explicit DatabaseHold(const fs::path& db) {
    ExecSql(db, "CREATE TABLE IF NOT EXISTS Hold (x)");
    std::atomic<bool> locked{false};
    thread_ = std::thread([this, db, &locked] {
      sqlite3* raw = nullptr;
      sqlite3_open(db.c_str(), &raw);
      test::SqliteHandle h(raw);
      sqlite3_exec(h.get(), "BEGIN IMMEDIATE; INSERT INTO Hold VALUES (1)", nullptr, nullptr,
                   nullptr);
      locked = true;
      for (int i = 0; i < 250 && !release_; ++i) std::this_thread::sleep_for(20ms);
      sqlite3_exec(h.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    });
    while (!locked) std::this_thread::sleep_for(5ms);
  }
  ~DatabaseHold() { Release(); }
  void Release() {
    release_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> release_{false};
  std::thread thread_;
};

const json kClearPicture = {
    {"vblnClear", true}, {"vlngArtID", 1001}, {"vvarImage", nullptr}, {"vstrDB", "ERP"}};

// `count` more articles with a QC plan, so that the list of them is a large answer.
void AddArticles(const fs::path& db, int count) {
  const std::string numbers =
      "WITH RECURSIVE n(i) AS (SELECT 20000 UNION ALL SELECT i + 1 FROM n "
      "WHERE i < " +
      std::to_string(20000 + count - 1) + ") ";
  ExecSql(db, "INSERT INTO FD_Article (ID, ArtCode, Name) " + numbers +
                  "SELECT i, 'B-' || i, '外壳 \"' || i || '\"\\' FROM n");
  ExecSql(db, "INSERT INTO FD_ArtPlan (ID, Type, QcCateID) " + numbers +
                  "SELECT i, '采购件', '01' FROM n");
}

// An HTTP request as a client writes it.
std::string PostRequest(const std::string& body) {
  return "POST /v1/call HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An HTTP response read by the HTTP library's parser from the bytes that arrived.
struct HttpAnswer {
  bool complete = false;  // a whole message: for a chunked body, its last chunk arrived
  int status = 0;
  bool chunked = false;
  bool hasLength = false;
  std::string body;
};
HttpAnswer ParseAnswer(std::string_view raw) {
  namespace http = boost::beast::http;
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(1u << 30);
  boost::beast::error_code ec;
  while (!raw.empty() && !parser.is_done()) {
    const std::size_t used = parser.put(boost::asio::buffer(raw.data(), raw.size()), ec);
    raw.remove_prefix(used);
    if (ec == http::error::need_more) ec = {};
    if (ec || used == 0) break;
  }
  HttpAnswer a;
  if (!parser.is_header_done()) return a;
  a.complete = parser.is_done() && !ec;
  a.status = parser.get().result_int();
  a.chunked = parser.chunked();
  a.hasLength = parser.get().count(http::field::content_length) > 0;
  a.body = parser.get().body();
  return a;
}

// The host keeps freed memory for its next call, except where the operator tuned glibc's
// allocator for the process: each parameter named in the environment is left to glibc.
TEST(ServeAllocatorTest, WhatTheEnvironmentSetsForTheAllocatorIsLeftToIt) {
  struct Case {
    std::map<std::string, std::string> env;
    bool trim, mmap;
  } cases[] = {
      {{}, true, true},
      {{{"MALLOC_TRIM_THRESHOLD_", "1048576"}}, false, true},
      {{{"MALLOC_MMAP_THRESHOLD_", "65536"}}, true, false},
      {{{"MALLOC_TRIM_THRESHOLD_", ""}}, true, true},
      {{{"GLIBC_TUNABLES", "glibc.malloc.trim_threshold=0"}}, false, true},
      {{{"GLIBC_TUNABLES", "glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=1"}}, true, false},
      {{{"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=1:glibc.malloc.trim_threshold=2"}},
       false,
       false},
      {{{"GLIBC_TUNABLES", "glibc.malloc.trim_threshold_x=1:glibc.cpu.hwcaps=-AVX512F"}},
       true,
       true},
      {{{"GLIBC_TUNABLES", ":glibc.malloc.trim_threshold"}}, false, true},
  };
  for (const Case& c : cases) {
    const server::AllocatorPlan plan = server::PlanAllocator([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    const std::string where =
        c.env.empty() ? "(none)" : c.env.begin()->first + "=" + c.env.begin()->second;
    EXPECT_EQ(plan.trimThreshold.has_value(), c.trim) << where;
    EXPECT_EQ(plan.mmapThreshold.has_value(), c.mmap) << where;
  }
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_.Init();
    socket_ = (setup_.Dir() / "run" / "orlinde.sock").string();
  }
  fs::path Db() const { return setup_.DataDir() / "ERP.db"; }
  ChannelOptions Unix() const { return Options("unix:" + socket_); }
  std::unique_ptr<HostProcess> StartHost(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--listen", "unix:" + socket_};
    args.insert(args.end(), extra.begin(), extra.end());
    auto host = std::make_unique<HostProcess>(setup_, args);
    EXPECT_TRUE(host->WaitReady(Unix())) << host->Log();
    return host;
  }

  CommandSetup setup_;
  std::string socket_;
};

// The same calls, in this process on one setup and through a host on an identical one: the
// printed outputs, both forms, and the exit statuses are the same byte for byte.
TEST_F(ServeTest, CallThroughTheHostPrintsWhatTheCallInThisProcessPrints) {
  CommandSetup local;
  local.Init();
  auto host = StartHost();
  const std::string items =
      R"({"fields":["SortID","SortName","Standard","QcABC","Importance","Memo"],)"
      R"("rows":[["1","外观","无划痕, 无毛刺","A","A",null],["2","尺寸","±0.1 mm","B","","a\r\nb"]]})";
  for (const CommandSetup* s : {&local, &setup_}) {
    s->WriteFile("items.json", items);
    s->WriteFile("items.csv",
                 "SortID,SortName,Standard,QcABC,Importance,Memo\n1,长度,30 mm,C,B,\n");
    s->WriteFile("picture.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(70000, 'x'));
    // The list then is an answer sent in pieces while it is written.
    AddArticles(s->DataDir() / "ERP.db", 3000);
  }
  const std::vector<std::vector<std::string>> calls = {
      {"BillList", "vlngArtID=0", "vstrDB=ERP"},
      {"GetContent", "vlngArtID=1001", "vstrDB=ERP", "vstrArtCode=in"},
      {"CheckRight", "vstrDB=ERP", "vblnRead=false", "vblnEdit=1"},
      {"GetAQLRst", "vstrDB=ERP"},
      {"QcCateRst", "vstrDB=ERP"},
      {"GetQcCate", "vlngArtID=1002", "vstrDB=ERP"},
      {"GetQcCate", "vlngArtID=-5", "vstrDB=ERP"},
      {"AddNew", "vlngArtID=1003", "vstrQcCateID=01", "vrstDetail=@items.json", "vstrDB=ERP"},
      {"AddNew", "vlngArtID=1003", "vstrQcCateID=01", "vrstDetail=@items.json", "vstrDB=ERP"},
      {"Edit", "vlngArtID=1003", "vstrQcCateID=02", "vrstDetail=@items.csv", "vstrDB=ERP"},
      {"GetContent", "vlngArtID=1003", "vstrDB=ERP"},
      {"SetImage", "vblnClear=false", "vlngArtID=1001", "vvarImage=@picture.png", "vstrDB=ERP"},
      {"GetImage", "vlngArtID=1001", "vstrDB=ERP", "--out", "vvarImage=copy.png"},
      {"GetImage", "vlngArtID=1001", "vstrDB=NoSuchDb"},
      {"Delete", "vlngArtID=1001", "vstrDB=ERP", "vstrErr=kept"},
      {"BillList", "vlngArtID=0", "vstrDB=ERP", "vstrNoSuch=1"},
      {"NoSuchMethod"},
      {},
  };
  for (const bool asJson : {false, true}) {
    for (const auto& c : calls) {
      std::vector<std::string> args{"call"};
      if (asJson) args.push_back("--json");
      std::vector<std::string> rest{kQc};
      rest.insert(rest.end(), c.begin(), c.end());
      // --out must come before the positional arguments.
      auto out = std::find(rest.begin(), rest.end(), "--out");
      std::vector<std::string> outArgs;
      if (out != rest.end()) {
        outArgs.assign(out, out + 2);
        rest.erase(out, out + 2);
      }
      std::vector<std::string> here = args, there = args;
      here.insert(here.end(), outArgs.begin(), outArgs.end());
      there.insert(there.end(), outArgs.begin(), outArgs.end());
      there.insert(there.end(), {"--server", "unix:" + socket_});
      here.insert(here.end(), rest.begin(), rest.end());
      there.insert(there.end(), rest.begin(), rest.end());
      RunResult a = local.Orlinde(here);
      RunResult b = setup_.Orlinde(there);
      EXPECT_EQ(a.status, b.status) << here.back() << "\n" << a.err << b.err;
      EXPECT_EQ(a.out, b.out) << (c.empty() ? "(no method)" : c.front());
      EXPECT_EQ(a.err, b.err) << (c.empty() ? "(no method)" : c.front());
    }
  }
  EXPECT_EQ(ReadText(local.Dir() / "copy.png"), ReadText(setup_.Dir() / "copy.png"));
  EXPECT_EQ(host->Terminate(), 0) << host->Log();
}

// A large answer goes out in chunks while it is written and reads back whole, the same
// document for a plain HTTP reader as for the platform's client; a small one keeps its length.
// A reader that stops taking a large answer holds its worker only until the read timeout, and
// what it got then never ends as a whole document.
TEST_F(ServeTest, ALargeAnswerIsSentInChunksAndAStalledOneNeverEndsWhole) {
  AddArticles(Db(), 3000);
  auto host = StartHost({"--workers", "2", "--read-timeout", "1s"});
  Channel ch(Unix());
  const json list{
      {"progid", kQc}, {"method", "BillList"}, {"params", {{"vlngArtID", 0}, {"vstrDB", "ERP"}}}};
  const json right{{"progid", kQc}, {"method", "CheckRight"}, {"params", {{"vstrDB", "ERP"}}}};
  const std::string viaClient = ch.Post("/v1/call", list.dump()).body;
  ASSERT_GT(viaClient.size(), 3 * server::kPieceBytes);
  EXPECT_GE(json::parse(viaClient)["return"]["record_count"].get<int>(), 3000);

  RawSocket raw = RawSocket::Unix(socket_);
  ASSERT_TRUE(raw.ok());
  for (const json* req : {&list, &right, &list}) {
    ASSERT_TRUE(raw.Send(PostRequest(req->dump())));
    const std::string got =
        raw.ReadUntil([](const std::string& g) { return ParseAnswer(g).complete; }, 20s);
    const HttpAnswer a = ParseAnswer(got);
    ASSERT_TRUE(a.complete) << got.substr(0, 300);
    EXPECT_EQ(a.status, 200);
    const bool large = req == &list;
    EXPECT_EQ(a.chunked, large);
    EXPECT_EQ(a.hasLength, !large);
    if (large) {
      EXPECT_EQ(a.body, viaClient);
    }
    EXPECT_TRUE(json::accept(a.body)) << a.body.substr(0, 300);
  }

  // A picture whose answer is far more than the socket holds.
  std::vector<std::uint8_t> picture(3u << 20);
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 13);
  wire::JsonWriter image;
  image.Write(wire::Value::Bytes(picture));
  const std::string set = R"({"progid":"Orlinde.QC_ArtQc","method":"SetImage","params":{)"
                          R"("vblnClear":false,"vlngArtID":1001,"vstrDB":"ERP","vvarImage":)" +
                          image.Take() + "}}";
  ASSERT_NE(ch.Post("/v1/call", set).body.find(R"("hresult":0)"), std::string::npos);
  const json get{{"progid", kQc},
                 {"method", "GetImage"},
                 {"params", {{"vlngArtID", 1001}, {"vstrDB", "ERP"}}}};
  RawSocket stalled = RawSocket::Unix(socket_);
  ASSERT_TRUE(stalled.Send(PostRequest(get.dump())));
  std::this_thread::sleep_for(300ms);
  // Meanwhile the host answers others, large answers included.
  EXPECT_EQ(ch.Post("/v1/call", list.dump()).body, viaClient);
  std::this_thread::sleep_for(1500ms);
  bool closed = false;
  const std::string partial = stalled.ReadUntilClosed(10s, &closed);
  EXPECT_TRUE(closed);
  const HttpAnswer cut = ParseAnswer(partial);
  EXPECT_EQ(cut.status, 200);
  EXPECT_TRUE(cut.chunked);
  EXPECT_FALSE(cut.complete);
  EXPECT_GT(cut.body.size(), 0u);
  EXPECT_LT(cut.body.size(), 4u << 20);
  EXPECT_FALSE(json::accept(cut.body));
  // The same answer taken at once arrives whole.
  const std::string whole = ch.Post("/v1/call", get.dump()).body;
  EXPECT_EQ(json::parse(whole)["out"]["vvarImage"]["bytes_base64"].get<std::string>().size(),
            (picture.size() + 2) / 3 * 4);
  EXPECT_EQ(host->Terminate(), 0) << host->Log();
}

TEST_F(ServeTest, MalformedRequestsGetAReasonAndRunNothing) {
  auto host = StartHost();
  const std::string before = ReadText(Db());
  Channel ch(Unix());
  struct Case {
    std::string target;
    std::string body;
    int status;
    const char* reason;
  } cases[] = {
      {"/v1/call", "{not json", 400, "invalid JSON"},
      {"/v1/call", R"({"progid":"No.Such","method":"X"})", 404, "unknown class"},
      {"/v1/call",
       R"({"progid":"Orlinde.QC_ArtQc","method":"ReadRight","params":{"vstrDB":"ERP"}})", 404,
       "has no method \"ReadRight\""},
      {"/v1/call",
       R"({"progid":"Orlinde.QC_ArtQc","method":"EditRight","params":{"vstrDB":"ERP"}})", 404,
       "has no method \"EditRight\""},
      {"/v1/call",
       R"({"progid":"Orlinde.QC_ArtQc","method":"AddNew","params":{"vlngArtID":"1003"}})", 400,
       "\"vlngArtID\" takes a 32-bit integer"},
      {"/v1/call", R"({"progid":"Orlinde.QC_ArtQc","method":"AddNew","params":{"vstrUser":"x"}})",
       400, "has no parameter \"vstrUser\""},
      {"/v1/call",
       R"({"progid":"Orlinde.QC_ArtQc","method":"AddNew","params":{"vstrDB":"ERP","VSTRDB":"ERP"}})",
       400, "given twice"},
      {"/v1/call", R"({"progid":"Orlinde.QC_ArtQc","method":"BillList","user":"root"})", 400,
       "unknown member \"user\""},
      {"/v1/nothing", "{}", 404, "no such resource"},
  };
  for (const auto& c : cases) {
    Reply r = ch.Post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_NE(r.body.find(c.reason), std::string::npos) << c.body << " -> " << r.body;
    EXPECT_EQ(r.body.find('\n'), r.body.size() - 1) << r.body;  // one line
  }
  EXPECT_EQ(ch.Get("/v1/call").status, 405);
  EXPECT_EQ(ReadText(Db()), before);
  EXPECT_EQ(host->Terminate(), 0);
}

// However a client's bytes are cut into writes, each request is read whole and answered once,
// in order.
TEST_F(ServeTest, RequestsInPiecesOrBackToBackAreEachAnsweredOnceInOrder) {
  auto host = StartHost();
  const std::string body = json{{"progid", kQc},
                                {"method", "GetQcCate"},
                                {"params", {{"vlngArtID", 1001}, {"vstrDB", "ERP"}}}}
                               .dump();
  auto post = [&](bool last) {
    return "POST /v1/call HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
           std::string(last ? "Connection: close\r\n" : "") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string lastCall = post(true);
  const std::size_t headerEnd = lastCall.find("\r\n\r\n") + 4;
  struct Case {
    const char* what;
    std::vector<std::string> writes;   // sent 50 ms apart
    std::vector<const char*> answers;  // in order: a call's answer or "ready"
  } cases[] = {
      {"header, then body",
       {lastCall.substr(0, headerEnd), lastCall.substr(headerEnd)},
       {"\"hresult\":0"}},
      {"header and half the body, then the rest",
       {lastCall.substr(0, headerEnd + 10), lastCall.substr(headerEnd + 10)},
       {"\"hresult\":0"}},
      {"a byte at a time across the header's end",
       {lastCall.substr(0, headerEnd - 2), lastCall.substr(headerEnd - 2, 1),
        lastCall.substr(headerEnd - 1, 1), lastCall.substr(headerEnd)},
       {"\"hresult\":0"}},
      {"two calls in one write", {post(false) + lastCall}, {"\"hresult\":0", "\"hresult\":0"}},
      {"a call and half the next, then the rest",
       {post(false) + lastCall.substr(0, 20), lastCall.substr(20)},
       {"\"hresult\":0", "\"hresult\":0"}},
      {"health, a call, health in one write",
       {health + post(false) + "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
       {"ready", "\"hresult\":0", "ready"}},
  };
  for (const auto& c : cases) {
    RawSocket s = RawSocket::Unix(socket_);
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      if (i) std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(s.Send(c.writes[i])) << c.what;
    }
    bool closed = false;
    const std::string got = s.ReadUntilClosed(5s, &closed);
    EXPECT_TRUE(closed) << c.what;
    std::size_t at = 0;
    for (const char* answer : c.answers) {
      const std::size_t status = got.find("HTTP/1.1 200 OK\r\n", at);
      ASSERT_NE(status, std::string::npos) << c.what << ": " << got;
      at = got.find(answer, status);
      ASSERT_NE(at, std::string::npos) << c.what << ": " << got;
    }
    EXPECT_EQ(got.find("HTTP/1.1", at), std::string::npos)
        << c.what << ": one answer too many: " << got;
  }
  EXPECT_TRUE(host->Running());
  EXPECT_EQ(host->Terminate(), 0) << host->Log();
}

TEST_F(ServeTest, HealthMetricsAndAccessLinesWithoutArgumentValues) {
  auto host = StartHost();
  Channel ch(Unix());
  EXPECT_EQ(ch.Get("/health").body, "ready\n");
  Call(ch, "CheckRight", {{"vstrDB", "ERP"}, {"vblnRead", false}, {"vblnEdit", false}});
  Call(ch, "GetContent", {{"vlngArtID", 1001}, {"vstrDB", "ERP"}, {"vstrArtCode", "秘密-value"}});
  Call(ch, "NoSuchMethod", json::object());
  // The readiness probe's connection is counted until the host has seen it close.
  std::string metrics = ch.Get("/metrics").body;
  for (int i = 0; i < 250 && metrics.find("orlinde_connections 1\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    metrics = ch.Get("/metrics").body;
  }
  EXPECT_NE(
      metrics.find(
          R"(orlinde_calls_total{class="Orlinde.QC_ArtQc",method="CheckRight",outcome="ok"} 1)"),
      std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("orlinde_call_duration_seconds_count 2"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find(R"(orlinde_refused_total{reason="unknown_method"} 1)"), std::string::npos);
  EXPECT_NE(metrics.find("orlinde_connections 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("orlinde_calls_in_flight 0"), std::string::npos);
  EXPECT_EQ(host->Terminate(), 0);
  std::string log = host->Log();
  EXPECT_NE(log.find("Orlinde.QC_ArtQc.CheckRight 200 ok"), std::string::npos) << log;
  EXPECT_NE(log.find("identity=" + std::string(::getpwuid(::getuid())->pw_name)),
            std::string::npos);
  EXPECT_EQ(log.find("秘密"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERP"), std::string::npos) << log;
}

TEST_F(ServeTest, SettingsComeFromTheRegistryAndFlagsOverrideThem) {
  const test::ScopedEnv registry("ORLINDE_REGISTRY", setup_.Registry().string());
  const std::string fromRegistry = (setup_.Dir() / "reg" / "from-registry.sock").string();
  ASSERT_EQ(reg::SetString(reg::HKEY_LOCAL_MACHINE, u"Software\\Orlinde\\Server", u"Listen",
                           com::Utf8ToUtf16("unix:" + fromRegistry)),
            reg::ERROR_SUCCESS);
  ASSERT_EQ(reg::SetString(reg::HKEY_LOCAL_MACHINE, u"Software\\Orlinde\\Server", u"Classes",
                           u"Orlinde.QC_ArtQc;No.Such"),
            reg::ERROR_SUCCESS);
  {
    HostProcess host(setup_, {});
    ChannelOptions o = Options("unix:" + fromRegistry);
    ASSERT_TRUE(host.WaitReady(o, 503)) << host.Log();
    Channel ch(o);
    Reply health = ch.Get("/health");
    EXPECT_EQ(health.status, 503);
    EXPECT_NE(health.body.find("No.Such"), std::string::npos) << health.body;
    EXPECT_EQ((fs::status(fromRegistry).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::group_write);
    EXPECT_EQ(host.Terminate(), 0);
    EXPECT_FALSE(fs::exists(fromRegistry));  // removed on the way out
  }
  HostProcess host(setup_, {"--listen", "unix:" + socket_, "--max-in-flight", "0"});
  EXPECT_NE(host.Wait(), 0);
  EXPECT_NE(host.Log().find("--max-in-flight takes a positive number"), std::string::npos)
      << host.Log();
  HostProcess plain(setup_, {"--listen", "http://127.0.0.1:8080"});
  EXPECT_NE(plain.Wait(), 0);
  EXPECT_NE(plain.Log().find("plain HTTP is not offered"), std::string::npos) << plain.Log();
}

// A test that dies without tearing down (a crash, an abort) takes its host with it: no host
// is left serving, or holding the test's files, after the run.
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(") ");
  return text.empty() || (close != std::string::npos && text[close + 2] == 'Z');
}

TEST_F(ServeTest, AHostDiesWithTheTestThatStartedIt) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ::close(fds[0]);
    auto* host = new HostProcess(setup_, {"--listen", "unix:" + socket_});
    pid_t pid = host->WaitReady(Unix()) ? host->pid() : -1;
    ssize_t ignored = ::write(fds[1], &pid, sizeof pid);
    (void)ignored;
    ::_exit(0);  // no destructor runs, as in a crash
  }
  ::close(fds[1]);
  pid_t host = -1;
  ASSERT_EQ(::read(fds[0], &host, sizeof host), static_cast<ssize_t>(sizeof host));
  ::close(fds[0]);
  ::waitpid(test, nullptr, 0);
  ASSERT_GT(host, 0);
  bool gone = false;
  for (int i = 0; i < 100 && !(gone = Gone(host)); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(gone);
  if (!gone) ::kill(host, SIGKILL);
}

TEST_F(ServeTest, ServesTheSocketItIsHandedBySocketActivation) {
  const std::string path = (setup_.Dir() / "activated.sock").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  HostProcess host(setup_, {"--listen", "unix:" + path}, fd);
  ::close(fd);
  ChannelOptions o = Options("unix:" + path);
  ASSERT_TRUE(host.WaitReady(o)) << host.Log();
  Channel ch(o);
  int status = 0;
  std::string answer = Call(ch, "GetQcCate", {{"vlngArtID", 1001}, {"vstrDB", "ERP"}}, &status);
  EXPECT_EQ(status, 200);
  EXPECT_NE(answer.find(R"("return":true)"), std::string::npos) << answer;
  EXPECT_EQ(host.Terminate(), 0);
  EXPECT_NE(host.Log().find("passed by the service manager"), std::string::npos) << host.Log();
  EXPECT_TRUE(fs::exists(path));  // the service manager's socket stays
}

// Beyond the calls in flight allowed, an immediate "server busy", not a queue.
TEST_F(ServeTest, BeyondTheCallsInFlightAllowedAnswersServerBusyAtOnce) {
  auto host = StartHost({"--workers", "1", "--max-in-flight", "1"});
  // A writer holding the database makes the one admitted write wait.
  DatabaseHold hold(Db());
  std::thread slow([&] {
    Channel ch(Unix());
    Call(ch, "SetImage", kClearPicture);
  });
  Channel ch(Unix());
  for (int i = 0;
       i < 500 && ch.Get("/metrics").body.find("orlinde_calls_in_flight 1\n") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto start = std::chrono::steady_clock::now();
  int status = 0;
  std::string busy = Call(ch, "GetAQLRst", {{"vstrDB", "ERP"}}, &status);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status, 503);
  EXPECT_EQ(busy, "server busy\n");
  EXPECT_LT(took, 5s);  // the held write would keep a queued call far longer
  hold.Release();
  slow.join();
  Call(ch, "GetAQLRst", {{"vstrDB", "ERP"}}, &status);
  EXPECT_EQ(status, 200);
  EXPECT_NE(ch.Get("/metrics").body.find(R"(orlinde_refused_total{reason="busy"} 1)"),
            std::string::npos);
  EXPECT_EQ(host->Terminate(), 0);
}

// A call that waits (here for the database) holds its own connection only: connections
// opened before it and while it waits, whichever threads read them, are read and answered
// meanwhile.
TEST_F(ServeTest, AWaitingCallStallsNoOtherConnection) {
  auto host = StartHost({"--workers", "2"});
  std::vector<std::unique_ptr<Channel>> channels;
  auto open = [&](int n) {
    for (int i = 0; i < n; ++i) {
      channels.push_back(std::make_unique<Channel>(Unix()));
      ASSERT_EQ(channels.back()->Get("/health").status, 200);
    }
  };
  DatabaseHold hold(Db());
  std::atomic<int> answered{0};
  std::vector<std::thread> waiting;
  auto wait = [&](Channel& ch) {
    waiting.emplace_back([&] {
      int status = 0;
      Call(ch, "SetImage", kClearPicture, &status);
      EXPECT_EQ(status, 200);
      ++answered;
    });
    std::this_thread::sleep_for(300ms);
  };
  auto othersAnswer = [&] {
    for (std::size_t i = 2; i < channels.size(); ++i) {
      auto start = std::chrono::steady_clock::now();
      // (Calls would wait for the database too: every call is a transaction of its own.)
      EXPECT_EQ(channels[i]->Get("/health").status, 200) << i;
      EXPECT_EQ(channels[i]->Get("/metrics").status, 200) << i;
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << i;
    }
  };
  // Connections made before a call starts, one on each reading thread so far, and the same
  // number made while it waits.
  open(4);
  wait(*channels[0]);
  open(4);
  othersAnswer();
  // A second waiting call on a connection whose thread now reads others too.
  std::swap(channels[1], channels.back());
  wait(*channels[1]);
  othersAnswer();
  EXPECT_EQ(answered, 0);  // both still waiting: the answers above did not wait for them
  hold.Release();
  for (auto& t : waiting) t.join();
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(host->Terminate(), 0) << host->Log();
}

// The timeouts bound the client's reading and writing, not the call: a call that waits longer
// than both, and one that waits for the only worker as long, are answered on their connections.
TEST_F(ServeTest, CallsOutlastingTheTimeoutsAreAnswered) {
  auto host = StartHost({"--workers", "1", "--idle-timeout", "1s", "--read-timeout", "1s"});
  DatabaseHold hold(Db());
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      Channel ch(Unix());
      int status = 0;
      std::string a = Call(ch, "SetImage", kClearPicture, &status);
      EXPECT_EQ(status, 200) << a;
      EXPECT_NE(a.find("\"hresult\":0"), std::string::npos) << a;
      ++answered;
    });
    std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(answered, 0);
  hold.Release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, 2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(host->Terminate(), 0) << host->Log();
}

// Slow, endless, oversize, idle, garbage and truncated clients, all at once: the host answers
// a well-behaved client meanwhile and is still whole at the end.
TEST_F(ServeTest, HostileClientsNeitherStopWellBehavedOnesNorTheHost) {
  auto host = StartHost({"--idle-timeout", "1s", "--read-timeout", "2s", "--max-body", "1048576",
                         "--max-header", "4096"});
  auto wellBehaved = [&] {
    Channel ch(Unix());
    int status = 0;
    auto start = std::chrono::steady_clock::now();
    std::string a = Call(ch, "GetQcCate", {{"vlngArtID", 1001}, {"vstrDB", "ERP"}}, &status);
    EXPECT_EQ(status, 200) << a;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  };

  // 1000 idle connections.
  std::vector<RawSocket> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(RawSocket::Unix(socket_));
  int connected = 0;
  for (auto& s : idle) connected += s.ok();
  EXPECT_EQ(connected, 1000);
  wellBehaved();

  bool closed = false;
  // Slow headers: a byte every 100 ms is closed after the idle timeout, unanswered.
  {
    RawSocket slow = RawSocket::Unix(socket_);
    auto start = std::chrono::steady_clock::now();
    std::string header = "POST /v1/call HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    bool sending = true;
    for (int i = 0; i < 40 && sending; ++i) {
      sending = slow.Send(header.substr(i % header.size(), 1));
      std::this_thread::sleep_for(100ms);
      if (i == 5) wellBehaved();
    }
    slow.ReadUntilClosed(3s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  // A body that stops half-way: closed after the read timeout, unanswered.
  {
    RawSocket stalled = RawSocket::Unix(socket_);
    auto start = std::chrono::steady_clock::now();
    stalled.Send("POST /v1/call HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"progid\":");
    std::string answer = stalled.ReadUntilClosed(5s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer, "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
    wellBehaved();
  }
  // A body that never ends: refused at the size limit, then closed.
  {
    RawSocket endless = RawSocket::Unix(socket_);
    endless.Send("POST /v1/call HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string chunk = "10000\r\n" + std::string(0x10000, '{') + "\r\n";
    for (int i = 0; i < 64 && endless.Send(chunk); ++i) {
    }
    std::string answer = endless.ReadUntilClosed(3s, &closed);
    EXPECT_TRUE(answer.empty() || answer.find(" 413 ") != std::string::npos) << answer;
    EXPECT_TRUE(closed);
  }
  // An oversize body announced, an oversize header, garbage bytes.
  struct Case {
    std::string bytes;
    const char* status;
  } cases[] = {
      {"POST /v1/call HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999\r\n\r\n{", " 413 "},
      {"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", " 431 "},
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03garbage\r\n\r\n", 22), " 400 "},
      {"\r\n\r\nPOST  /v1/call  HTTP/9.9\r\n\r\n", " 400 "},
  };
  for (const auto& c : cases) {
    RawSocket s = RawSocket::Unix(socket_);
    s.Send(c.bytes);
    std::string answer = s.ReadUntilClosed(3s, &closed);
    EXPECT_NE(answer.find(c.status), std::string::npos) << answer;
    EXPECT_TRUE(closed);
    wellBehaved();
  }
  idle.clear();
  wellBehaved();
  EXPECT_TRUE(host->Running());
  EXPECT_EQ(host->Terminate(), 0) << host->Log();
}

// Sixteen clients writing when SIGTERM comes: every answered call is in the database as it
// was answered, and calls that got no answer left nothing.
std::string Code(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "STOP-%02d", i);
  return buf;
}

TEST_F(ServeTest, SigtermDuringSixteenWritingClientsKeepsExactlyTheAnsweredCalls) {
  constexpr int kClients = 16;
  std::string seed;
  for (int i = 0; i < kClients; ++i) {
    seed += "INSERT INTO FD_Article (ID, ArtCode, Name) VALUES (" + std::to_string(3000 + i) +
            ", '" + Code(i) + "', 'Stop " + std::to_string(i) + "');";
    seed += "INSERT INTO FD_ArtPlan (ID, Type, QcCateID) VALUES (" + std::to_string(3000 + i) +
            ", 'P', NULL);";
  }
  ExecSql(Db(), seed);
  auto host = StartHost({"--drain-timeout", "30s"});
  std::atomic<int> answered{0};
  std::vector<std::string> lastMemo(kClients);  // of the last call answered True
  std::vector<int> answeredTrue(kClients, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const int id = 3000 + i;
      Channel ch(Unix());
      for (int k = 0; k < 10000; ++k) {
        const std::string memo = "c" + std::to_string(i) + "-" + std::to_string(k);
        json items{{"fields", {"SortID", "SortName", "Standard", "QcABC", "Importance", "Memo"}},
                   {"rows", {{"1", "外观", "无划痕", "A", "A", memo}}}};
        json params{
            {"vlngArtID", id}, {"vstrQcCateID", "01"}, {"vrstDetail", items}, {"vstrDB", "ERP"}};
        int status = 0;
        std::string body;
        try {
          body = Call(ch, k == 0 ? "AddNew" : "Edit", params, &status);
        } catch (const remote::TransportError&) {
          return;  // refused or cut: this call got no answer
        }
        if (status != 200) return;  // "server is shutting down": it ran nothing
        ++answered;
        json a = json::parse(body);
        if (a["return"] == true) {
          lastMemo[i] = memo;
          ++answeredTrue[i];
        } else if (k == 0) {
          return;
        }
      }
    });
  }
  while (answered < 3 * kClients) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(host->Terminate(), 0) << host->Log();
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    const std::string id = std::to_string(3000 + i);
    auto memo = QuerySql(Db(), "SELECT Memo FROM QC_ArtQcDetail WHERE ArtID = " + id);
    ASSERT_EQ(memo.size(), 1u) << id;
    EXPECT_EQ(memo[0][0], lastMemo[i]) << id;
    auto logged =
        QuerySql(Db(), "SELECT COUNT(*) FROM SM_UseLog WHERE LogDesc LIKE '%" + Code(i) + "%'");
    EXPECT_EQ(logged[0][0], std::to_string(answeredTrue[i])) << id;
  }
}

// Certificates made for the test with the openssl command: a CA with a server certificate and
// the client certificates of alice and bob, one of another CA, and an expired one.
class TlsFiles {
 public:
  explicit TlsFiles(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    const std::string d = dir.string();
    std::string script = "set -e; umask 077; cd '" + d + "'\n" +
                         "key() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                         "-nodes -keyout $1.key -out $1.csr -subj \"/CN=$2\" 2>/dev/null; }\n" +
                         "ca() { openssl req -x509 -newkey ec -pkeyopt "
                         "ec_paramgen_curve:prime256v1 -nodes -keyout $1.key -out $1.pem -days 2 "
                         "-subj \"/CN=$1\" 2>/dev/null; }\n" +
                         "sign() { openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key "
                         "-CAcreateserial -out $1.pem -days $3 $4 2>/dev/null; }\n" +
                         "ca ca; ca otherca\n"
                         "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext\n"
                         "key server localhost; sign server ca 2 '-extfile san.ext'\n"
                         "key alice alice; sign alice ca 2\n"
                         "key bob bob; sign bob ca 2\n"
                         "key mallory alice; sign mallory otherca 2\n"
                         "key expired alice; sign expired ca -1\n";
    std::ofstream(dir / "make.sh") << script;
    ok_ = std::system(("bash '" + d + "/make.sh' > '" + d + "/make.log' 2>&1").c_str()) == 0;
  }
  bool ok() const { return ok_; }
  std::string operator()(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
  bool ok_ = false;
};

// Over TLS the caller is the client certificate's subject CN: two certificates, two users with
// their own rights; another CA's certificate, an expired one, or none is refused before
// anything runs.
TEST_F(ServeTest, TlsCallersAreTheirCertificatesAndOthersAreRefusedBeforeAnythingRuns) {
  TlsFiles tls(setup_.Dir() / "tls");
  ASSERT_TRUE(tls.ok()) << ReadText(setup_.Dir() / "tls" / "make.log");
  ExecSql(Db(),
          "INSERT INTO SM_User (UserName, Lang) VALUES ('alice', 'S'), ('bob', 'T');"
          "INSERT INTO SM_UserRight (UserName, RightCode) VALUES ('alice', 'QC1301'), "
          "('alice', 'QC1302');");
  const int port = FreePort();
  const std::string url = "https://localhost:" + std::to_string(port);
  auto host =
      StartHost({"--listen", "https://127.0.0.1:" + std::to_string(port), "--cert",
                 tls("server.pem"), "--key", tls("server.key"), "--client-ca", tls("ca.pem")});
  auto call = [&](const std::string& who, std::vector<std::string> args) {
    std::vector<std::string> full{"call", "--json", "--server", url, "--ca", tls("ca.pem")};
    if (!who.empty())
      full.insert(full.end(), {"--cert", tls(who + ".pem"), "--key", tls(who + ".key")});
    full.push_back(kQc);
    full.insert(full.end(), args.begin(), args.end());
    return setup_.Orlinde(full);
  };
  const std::vector<std::string> rights{"CheckRight", "vstrDB=ERP", "vblnRead=false",
                                        "vblnEdit=false"};
  RunResult alice = call("alice", rights);
  ASSERT_EQ(alice.status, 0) << alice.err;
  EXPECT_EQ(json::parse(alice.out)["out"],
            (json{{"vblnRead", true}, {"vblnEdit", true}, {"vstrErr", ""}}));
  RunResult bob = call("bob", rights);
  ASSERT_EQ(bob.status, 0) << bob.err;
  EXPECT_EQ(json::parse(bob.out)["out"],
            (json{{"vblnRead", false}, {"vblnEdit", false}, {"vstrErr", ""}}));
  // Bob's refusal comes in his language (traditional characters), alice lists.
  json bobList = json::parse(call("bob", {"BillList", "vlngArtID=0", "vstrDB=ERP"}).out);
  EXPECT_EQ(bobList["return"], nullptr);
  EXPECT_NE(bobList["out"]["vstrErr"], "");
  json aliceList = json::parse(call("alice", {"BillList", "vlngArtID=0", "vstrDB=ERP"}).out);
  EXPECT_TRUE(aliceList["return"].contains("rows")) << aliceList;

  setup_.WriteFile("items.json",
                   R"({"fields":["SortID","SortName","Standard","QcABC","Importance","Memo"],)"
                   R"("rows":[["1","外观","无划痕","A","A",null]]})");
  const std::string before = ReadText(Db());
  for (const std::string who : {"mallory", "expired", ""}) {
    RunResult r = call(who, {"AddNew", "vlngArtID=1003", "vstrQcCateID=01",
                             "vrstDetail=@items.json", "vstrDB=ERP"});
    EXPECT_EQ(r.status, 1) << who << r.out;
    EXPECT_EQ(r.out, "") << who;
    EXPECT_NE(r.err.find("orlinde call:"), std::string::npos) << r.err;
  }
  EXPECT_EQ(QuerySql(Db(), "SELECT COUNT(*) FROM QC_ArtQcDetail WHERE ArtID = 1003")[0][0], "0");
  // A truncated handshake costs the host nothing.
  {
    RawSocket half = RawSocket::Tcp(port);
    half.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
  }
  EXPECT_EQ(call("alice", rights).status, 0);
  EXPECT_EQ(host->Terminate(), 0);
  std::string log = host->Log();
  EXPECT_EQ(log.find("AddNew"), std::string::npos) << log;  // nothing of theirs ran
  EXPECT_NE(log.find("identity=alice Orlinde.QC_ArtQc.CheckRight 200 ok"), std::string::npos);
  EXPECT_NE(log.find("identity=bob Orlinde.QC_ArtQc.CheckRight 200 ok"), std::string::npos);
}

// Two operating-system accounts on the Unix socket: each call is its caller's, whatever the
// request says. Needs root, to make the throwaway accounts and to become them.
class UnixIdentityTest : public ServeTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create throwaway accounts";
    ServeTest::SetUp();
    const std::string tag = std::to_string(::getpid() % 100000);
    group_ = "orlg" + tag;
    users_ = {"orla" + tag, "orlb" + tag};
    ASSERT_EQ(Sh("groupadd " + group_), 0);
    for (const auto& u : users_) {
      ASSERT_EQ(Sh("useradd --no-create-home --shell /usr/sbin/nologin -g " + group_ + " " + u), 0);
    }
  }
  void TearDown() override {
    for (const auto& u : users_) Sh("userdel " + u);
    if (!group_.empty()) Sh("groupdel " + group_);
  }
  static int Sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
  }
  // The raw exchange `request` made as `user`, in a child process of that account.
  std::string As(const std::string& user, const std::string& request) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      passwd* pw = ::getpwnam(user.c_str());
      if (!pw || ::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 ||
          ::setuid(pw->pw_uid) != 0) {
        ::_exit(3);
      }
      RawSocket s = RawSocket::Unix(socket_);
      s.Send(request);
      bool closed = false;
      std::string answer = s.ReadUntilClosed(5s, &closed);
      ssize_t ignored = ::write(fds[1], answer.data(), answer.size());
      (void)ignored;
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return got;
  }
  std::string group_;
  std::vector<std::string> users_;
};

TEST_F(UnixIdentityTest, EachAccountGetsItsOwnLanguageAndRights) {
  ExecSql(Db(), "INSERT INTO SM_User (UserName, Lang) VALUES ('" + users_[0] + "', 'S'), ('" +
                    users_[1] +
                    "', 'T');"
                    "INSERT INTO SM_UserRight (UserName, RightCode) VALUES ('" +
                    users_[0] + "', 'QC1301');");
  // The socket's directory and group let the two accounts in, and nobody else; /tmp whatever
  // TMPDIR says, for the other accounts must reach it.
  const TempDir dir("orlinde-identity", "/tmp");
  ::chmod(dir.path().c_str(), 0755);
  socket_ = (dir / "orlinde.sock").string();
  auto host = StartHost();
  ASSERT_EQ(Sh("chgrp " + group_ + " " + socket_), 0);

  auto request = [](const std::string& body, const std::string& extraHeader) {
    return "POST /v1/call HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extraHeader +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string rights =
      R"({"progid":"Orlinde.QC_ArtQc","method":"CheckRight","params":{"vstrDB":"ERP",)"
      R"("vblnRead":false,"vblnEdit":false}})";
  std::string a = As(users_[0], request(rights, ""));
  EXPECT_NE(a.find(R"("out":{"vblnRead":true,"vblnEdit":false,"vstrErr":""})"), std::string::npos)
      << a;
  // Headers that name another user change nothing.
  std::string b =
      As(users_[1], request(rights, "X-Remote-User: " + users_[0] + "\r\nAuthorization: Basic " +
                                        users_[0] + "\r\n"));
  EXPECT_NE(b.find(R"("out":{"vblnRead":false,"vblnEdit":false,"vstrErr":""})"), std::string::npos)
      << b;
  // The refusal for the account without the read right is in its language: traditional.
  const std::string list =
      R"({"progid":"Orlinde.QC_ArtQc","method":"BillList","params":{"vlngArtID":0,"vstrDB":"ERP"}})";
  std::string refusedB = As(users_[1], request(list, ""));
  std::string listedA = As(users_[0], request(list, ""));
  EXPECT_NE(listedA.find(R"("rows":[[1001)"), std::string::npos) << listedA;
  EXPECT_NE(refusedB.find(R"("return":null)"), std::string::npos) << refusedB;
  EXPECT_EQ(refusedB.find(R"("vstrErr":"")"), std::string::npos) << refusedB;
  EXPECT_EQ(host->Terminate(), 0);
  std::string log = host->Log();
  EXPECT_NE(log.find("identity=" + users_[0] + " Orlinde.QC_ArtQc.BillList 200 ok"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("identity=" + users_[1] + " Orlinde.QC_ArtQc.BillList 200 ok"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace orlinde::test
