// The application server against the call in the client's own process, on the same data in
// the same run: each workload in this process, then through `orlinde serve` over its Unix
// socket and over TLS with a client certificate, with keep-alive, from 1 and from 16 client
// threads. The remote side calls through the proxy the end-to-end suites use
// (tests/support/via_host.h), so both sides make the same early-bound calls and get the same
// objects back (recordsets built in the client's process).
//
//   orlinde_remote_bench [Google Benchmark flags]   (ORLINDE_TEST_BACKEND=postgresql for PG)
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "platform/com/utf.h"
#include "tests/support/erp_fixture.h"
#include "tests/support/qc_calls.h"
#include "tests/support/via_host.h"

namespace orlinde::bench {
namespace {

namespace qc = test::qc;

test::ErpEnvironment* g_env = nullptr;
std::string g_tls;  // the directory of the certificates
std::string g_unixServer, g_tlsServer;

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

// A CA, the server's certificate for localhost and one client certificate (CN = the account
// the data's user is), made with the openssl command.
bool MakeCertificates(const std::string& dir, const std::string& user) {
  std::string script =
      "set -e; umask 077; mkdir -p '" + dir + "'; cd '" + dir +
      "'\n"
      "k() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $1.key "
      "-out $1.csr -subj \"/CN=$2\" 2>/dev/null; }\n"
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
      "-out ca.pem -days 2 -subj /CN=bench-ca 2>/dev/null\n"
      "printf 'subjectAltName=DNS:localhost\\n' > san.ext\n"
      "k server localhost; openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
      "-CAcreateserial -out server.pem -days 2 -extfile san.ext 2>/dev/null\n"
      "k client '" +
      user +
      "'; openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out "
      "client.pem -days 2 2>/dev/null\n";
  return std::system(("bash -c \"$(cat <<'EOF'\n" + script + "\nEOF\n)\"").c_str()) == 0;
}

enum class Where { kInProcess, kUnix, kTls };

com::ComPtr<_QC_ArtQc> Connect(Where where) {
  switch (where) {
    case Where::kInProcess:
      return g_env->CreateQcArtQc();
    case Where::kUnix:
      return test::ConnectQcArtQc(g_unixServer, "", "", "");
    case Where::kTls:
      return test::ConnectQcArtQc(g_tlsServer, g_tls + "/client.pem", g_tls + "/client.key",
                                  g_tls + "/ca.pem");
  }
  return {};
}

bool Check(benchmark::State& s, bool ok, std::u16string_view err) {
  if (!ok) s.SkipWithError(("call failed: " + com::Utf16ToUtf8(err)).c_str());
  return ok;
}

std::vector<std::uint8_t> Picture(std::size_t bytes) {
  std::vector<std::uint8_t> p(bytes);
  std::uint32_t x = 2463534242u;
  for (auto& b : p) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return p;
}

using Workload = std::function<bool(benchmark::State&, _QC_ArtQc*, const com::Bstr&)>;

void Register(const std::string& name, Workload work) {
  const std::pair<Where, const char*> places[] = {
      {Where::kInProcess, "in-process"}, {Where::kUnix, "unix"}, {Where::kTls, "tls"}};
  for (int threads : {1, 16}) {
    for (const auto& [where, label] : places) {
      auto* b = benchmark::RegisterBenchmark((name + "/" + label).c_str(),
                                             [where = where, work](benchmark::State& s) {
                                               auto obj = Connect(where);
                                               const com::Bstr db = g_env->Db();
                                               for (auto _ : s) {
                                                 if (!work(s, obj.get(), db)) break;
                                               }
                                             });
      b->UseRealTime()->Unit(benchmark::kMicrosecond)->Threads(threads);
    }
  }
}

int Run(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  test::ErpEnvironment env;
  g_env = &env;
  Populate(env, 10000);
  g_tls = (env.Dir() / "tls").string();
  if (!MakeCertificates(g_tls, com::Utf16ToUtf8(env.UserName()))) {
    std::fprintf(stderr, "cannot make the certificates with openssl\n");
    return 1;
  }
  const int port = FreePort();
  test::TestHost host(env.Dir(),
                      {"--listen", "https://127.0.0.1:" + std::to_string(port), "--cert",
                       g_tls + "/server.pem", "--key", g_tls + "/server.key", "--client-ca",
                       g_tls + "/ca.pem", "--workers", "16", "--max-in-flight", "64"});
  g_unixServer = "unix:" + host.Socket();
  g_tlsServer = "https://localhost:" + std::to_string(port);

  Register("GetContent 50 items", [](benchmark::State& s, _QC_ArtQc* obj, const com::Bstr& db) {
    qc::ContentOutcome r = qc::GetContent(obj, Ids::kContent, db);
    return Check(s, r.rs.get() != nullptr && r.rs.RecordCount() == kContentItems, r.err);
  });
  Register("BillList(0) 10000 docs", [](benchmark::State& s, _QC_ArtQc* obj, const com::Bstr& db) {
    qc::ListOutcome r = qc::BillList(obj, 0, db);
    return Check(s, r.rs.get() != nullptr && r.rs.RecordCount() >= 9000, r.err);
  });
  Register("CheckRight", [](benchmark::State& s, _QC_ArtQc* obj, const com::Bstr& db) {
    test::InOutText err;
    com::VARIANT_BOOL read = 0, edit = 0, ok = 0;
    obj->CheckRight(&read, &edit, db.get(), err.ptr(), &ok);
    return Check(s, ok == com::VARIANT_TRUE && read && edit, err.str());
  });
  auto picture = std::make_shared<std::vector<std::uint8_t>>(Picture(1u << 20));
  Register("SetImage+GetImage 1 MiB",
           [picture](benchmark::State& s, _QC_ArtQc* obj, const com::Bstr& db) {
             // Each client thread its own article, so that threads measure the call, not a
             // queue on one row.
             const std::int32_t id = 1000 + static_cast<std::int32_t>(s.thread_index()) * 2;
             const com::Variant image = com::Variant::Bytes(*picture);
             qc::Outcome set = qc::SetImage(obj, com::VARIANT_FALSE, id, image, db);
             if (!Check(s, set.ok, set.err)) return false;
             qc::ImageOutcome get = qc::GetImage(obj, id, db);
             return Check(s, get.ok && get.image.IsByteArray(), get.err);
           });
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_env = nullptr;
  return 0;
}

}  // namespace
}  // namespace orlinde::bench

int main(int argc, char** argv) {
  return orlinde::bench::Run(argc, argv);
}
