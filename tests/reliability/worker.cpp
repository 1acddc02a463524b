// A client process for the crash tests, killed by its own hand (SIGKILL, nothing flushed or
// unwound) at a chosen point:
//
//   reliability_worker write addnew|edit <article> <items> <kill after n item rows>
//     makes the call with <items> items and dies once n item rows are written, before the
//     commit. It exits 3 if the call returns instead.
//   reliability_worker registry <values> <bytes per value>
//     rewrites the registry file over and over until its parent kills it.
//   reliability_worker load <database> <client> <calls> <picture bytes> <result file>
//     makes the load test's mixed calls as that client and writes what it saw to the file.
//   reliability_worker call <database> getcontent|addnew <article>
//     makes one call and prints how long it took (ms) and its outcome; exit 0 when it
//     succeeded.
//
// The registry and event-log files come from ORLINDE_REGISTRY and ORLINDE_EVENTLOG, which the
// parent's fixture set. Row writes are watched through SQLite's update hook on every
// connection the process opens; the process links the same SQLite library as the platform.
#include <signal.h>
#include <sqlite3.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/utf.h"
#include "platform/complus/complus.h"
#include "platform/registry/registry.h"
#include "testing/erp_environment.h"
#include "testing/qc_calls.h"
#include "tests/reliability/mixed_calls.h"

namespace {

long g_killAfter = -1;
long g_rows = 0;

void OnRowChange(void*, int op, const char*, const char* table, sqlite3_int64) {
  if (op != SQLITE_INSERT || strcasecmp(table, "QC_ArtQcDetail") != 0) return;
  if (++g_rows == g_killAfter) ::kill(::getpid(), SIGKILL);
}

int WatchConnection(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_update_hook(db, &OnRowChange, nullptr);
  return SQLITE_OK;
}

int Write(const std::string& method, std::int32_t article, int items, long killAfter) {
  using namespace orlinde::test;
  g_killAfter = killAfter;
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(&WatchConnection));
  std::vector<Row> rows;
  for (int i = 0; i < items; ++i) {
    rows.push_back({com::Utf8ToUtf16(std::to_string(i % 10000)), u"Crash item",
                    std::u16string(200, u'x'), u"A", u"", u"kill me"});
  }
  ado::Recordset rs = ErpEnvironment::MakeItems(rows);
  auto qc = com::CreateInstance<orlinde::_QC_ArtQc>(u"Orlinde.QC_ArtQc");
  const com::Bstr db(ErpEnvironment::kDbName);
  const qc::Outcome r = method == "edit" ? qc::Edit(qc.get(), article, u"CK", rs, db)
                                         : qc::AddNew(qc.get(), article, u"CK", rs, db);
  std::fprintf(stderr, "the call returned: hr=%d ok=%d err=%s\n", r.hr, r.ok,
               com::Utf16ToUtf8(r.err).c_str());
  return 3;
}

int RegistryLoop(int values, int bytes) {
  for (unsigned long round = 0;; ++round) {
    const std::u16string data(static_cast<std::size_t>(bytes),
                              static_cast<char16_t>(u'a' + round % 26));
    for (int i = 0; i < values; ++i) {
      reg::SetString(reg::HKEY_LOCAL_MACHINE, u"Software\\Orlinde\\Stress",
                     u"v" + com::Utf8ToUtf16(std::to_string(i)), data);
    }
  }
}

int Load(const std::string& db, int client, int calls, std::size_t pictureBytes,
         const std::string& resultFile) {
  auto qc = com::CreateInstance<orlinde::_QC_ArtQc>(u"Orlinde.QC_ArtQc");
  if (!qc) return 4;
  orlinde::test::load::ClientResult r = orlinde::test::load::RunClient(
      qc.get(), com::Bstr(com::Utf8ToUtf16(db)), client, calls, pictureBytes);
  r.retries = complus::ContentionRetries();
  std::ofstream out(resultFile);
  out << r.Line() << '\n';
  return out ? 0 : 5;
}

int OneCall(const std::string& db, const std::string& method, std::int32_t article) {
  using namespace orlinde::test;
  auto qc = com::CreateInstance<orlinde::_QC_ArtQc>(u"Orlinde.QC_ArtQc");
  if (!qc) return 4;
  const com::Bstr name(com::Utf8ToUtf16(db));
  const auto start = std::chrono::steady_clock::now();
  bool ok = false;
  std::u16string err;
  if (method == "getcontent") {
    auto r = qc::GetContent(qc.get(), article, name);
    ok = r.hr == com::S_OK && static_cast<bool>(r.rs);
    err = r.err;
  } else {
    ado::Recordset items = ErpEnvironment::MakeItems({{u"1", u"One", u"1", u"A", u"", u""}});
    auto r = qc::AddNew(qc.get(), article, u"C1", items, name);
    ok = r.hr == com::S_OK && r.ok;
    err = r.err;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  std::printf("%lld %s\n", static_cast<long long>(ms), com::Utf16ToUtf8(err).c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 5 && a[0] == "write") {
    return Write(a[1], std::atoi(a[2].c_str()), std::atoi(a[3].c_str()), std::atol(a[4].c_str()));
  }
  if (a.size() == 6 && a[0] == "load") {
    return Load(a[1], std::atoi(a[2].c_str()), std::atoi(a[3].c_str()),
                static_cast<std::size_t>(std::atol(a[4].c_str())), a[5]);
  }
  if (a.size() == 4 && a[0] == "call") {
    return OneCall(a[1], a[2], std::atoi(a[3].c_str()));
  }
  if (a.size() == 3 && a[0] == "registry") {
    return RegistryLoop(std::atoi(a[1].c_str()), std::atoi(a[2].c_str()));
  }
  std::fprintf(stderr,
               "usage: reliability_worker write addnew|edit ID ITEMS KILL_AFTER\n"
               "       reliability_worker registry VALUES BYTES\n"
               "       reliability_worker load DATABASE CLIENT CALLS PICTURE_BYTES RESULT_FILE\n"
               "       reliability_worker call DATABASE getcontent|addnew ID\n");
  return 2;
}
