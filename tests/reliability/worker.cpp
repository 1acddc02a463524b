// A client process for the crash tests, killed by its own hand (SIGKILL, nothing flushed or
// unwound) at a chosen point:
//
//   reliability_worker write addnew|edit <article> <items> <kill after n item rows>
//     makes the call with <items> items and dies once n item rows are written, before the
//     commit. It exits 3 if the call returns instead.
//   reliability_worker registry <values> <bytes per value>
//     rewrites the registry file over and over until its parent kills it.
//
// The registry and event-log files come from ORLINDE_REGISTRY and ORLINDE_EVENTLOG, which the
// parent's fixture set. Row writes are watched through SQLite's update hook on every
// connection the process opens; the process links the same SQLite library as the platform.
#include <signal.h>
#include <sqlite3.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/utf.h"
#include "platform/registry/registry.h"
#include "tests/support/erp_fixture.h"
#include "tests/support/qc_calls.h"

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

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 5 && a[0] == "write") {
    return Write(a[1], std::atoi(a[2].c_str()), std::atoi(a[3].c_str()), std::atol(a[4].c_str()));
  }
  if (a.size() == 3 && a[0] == "registry") {
    return RegistryLoop(std::atoi(a[1].c_str()), std::atoi(a[2].c_str()));
  }
  std::fprintf(stderr,
               "usage: reliability_worker write addnew|edit ID ITEMS KILL_AFTER\n"
               "       reliability_worker registry VALUES BYTES\n");
  return 2;
}
