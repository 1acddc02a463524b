// Activities run in parallel with no lock between them; calls into one activity never overlap.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/com/utf.h"
#include "platform/complus/complus.h"
#include "tests/complus/world.h"

namespace probe::test {
namespace {

// Drives probe objects from several threads to check both sides of the rule: separate activities
// really run at once, and calls into a single activity do not. Worker threads call the objects and
// store results in slots of their own, which the main thread compares only after joining them.
// Meet and ReadAndMeet prove overlap, since they succeed only when the given number of calls are
// inside together, while Occupy counts overlaps that must not occur.
class Concurrency : public RuntimeTest {};

TEST_F(Concurrency, EightActivitiesAtOnceKeepTheirOwnTransactionsAndCallers) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  std::vector<Database> dbs;
  for (int i = 0; i < kThreads; ++i) dbs.push_back(MakeDatabase());
  struct Report {
    std::vector<HRESULT> results;
    std::vector<std::u16string> callers;
  };
  // Sized before the threads start, so each thread appends to its own element without a lock and
  // no element moves under it.
  std::vector<Report> reports(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::u16string me = u"user-" + com::Utf8ToUtf16(std::to_string(i));
      // Must come before Create, because a root keeps the caller in force at its creation.
      complus::CallerIdentityScope identity(me);
      com::ComPtr<ITxProbe> p = Create(kRequired);
      com::Bstr cs(dbs[i].connection);
      for (int r = 0; r < kRounds; ++r) {
        const LONG base = i * 100 + r * 10;
        com::Bstr none(u"");
        // Even rounds commit and odd rounds abort both writes, as the first Write casts no vote
        // and leaves the transaction open.
        com::Bstr vote(r % 2 == 0 ? u"C" : u"A");
        com::Bstr key(u"round-" + com::Utf8ToUtf16(std::to_string(r)));
        Report& rep = reports[i];
        // Every activity holds an open transaction while all of them meet inside a call.
        rep.results.push_back(p->Write(cs.get(), base + 1, none.get()));
        rep.results.push_back(p->Meet(key.get(), kThreads));
        rep.results.push_back(p->Write(cs.get(), base + 2, vote.get()));
        LONG instance = 0, inTx = 0, hasContext = 0;
        com::Bstr caller;
        rep.results.push_back(p->Probe(none.get(), &instance, &inTx, &hasContext, caller.out()));
        rep.callers.push_back(caller.str());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    for (HRESULT h : reports[i].results) EXPECT_EQ(h, com::S_OK);
    for (const std::u16string& c : reports[i].callers) {
      EXPECT_EQ(c, u"user-" + com::Utf8ToUtf16(std::to_string(i)));
    }
    std::vector<long> expected;
    // Aborted odd rounds leave no rows, so thread 3 expects 301, 302, 321, 322, 341 and 342.
    for (int r = 0; r < kRounds; r += 2) {
      expected.push_back(i * 100 + r * 10 + 1);
      expected.push_back(i * 100 + r * 10 + 2);
    }
    EXPECT_EQ(dbs[i].Rows(), expected);
  }
}

TEST_F(Concurrency, CallsIntoOneActivityNeverOverlap) {
  for (bool sibling : {false, true}) {
    SCOPED_TRACE(sibling ? "root and its sibling" : "one object");
    com::ComPtr<ITxProbe> root = Create(kRequired);
    com::ComPtr<ITxProbe> second = root;
    if (sibling) {
      com::Bstr progId(kSupported);
      // The 1 creates the child through the root's context, which puts it in the root's activity;
      // a plain creation would make an independent object.
      ASSERT_EQ(root->CreateChild(progId.get(), 1, &second), com::S_OK);
    }
    const std::u16string key = sibling ? u"activity-sibling" : u"activity-one";
    std::vector<LONG> overlaps(2, 0);
    std::vector<HRESULT> failures(2, com::S_OK);
    auto hammer = [&](ITxProbe* p, int slot) {
      com::Bstr k(key);
      for (int n = 0; n < 40; ++n) {
        LONG o = 0;
        const HRESULT h = p->Occupy(k.get(), &o);
        if (com::FAILED(h)) failures[slot] = h;
        overlaps[slot] += o;
      }
    };
    std::thread a(hammer, root.get(), 0);
    std::thread b(hammer, second.get(), 1);
    a.join();
    b.join();
    EXPECT_EQ(failures, (std::vector<HRESULT>{com::S_OK, com::S_OK}));
    EXPECT_EQ(overlaps, (std::vector<LONG>{0, 0}));
  }
}

// Once a method's calls have shown that it only reads, its transactions take no write lock: two
// of them stay open on one database at once. (The first call of any method counts as writing.)
TEST_F(Concurrency, TransactionsOfAMethodThatOnlyReadsRunSideBySide) {
  Database db = MakeDatabase();
  com::Bstr cs(db.connection);
  LONG rows = -1;
  {
    com::ComPtr<ITxProbe> first = Create(kRequired);
    com::Bstr alone(u"read-alone");
    // A meeting of one needs no partner. This call shows that the method only reads, so it must
    // finish before the pair starts.
    ASSERT_EQ(first->ReadAndMeet(cs.get(), alone.get(), 1, &rows), com::S_OK);
  }
  std::vector<HRESULT> results(2, com::E_UNEXPECTED);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      com::ComPtr<ITxProbe> p = Create(kRequired);
      com::Bstr key(u"read-together");
      LONG n = -1;
      // If these transactions took a write lock, one call would keep the other out of the meeting
      // and fail with E_FAIL after its wait.
      results[i] = p->ReadAndMeet(cs.get(), key.get(), 2, &n);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(results, (std::vector<HRESULT>{com::S_OK, com::S_OK}));
}

}  // namespace
}  // namespace probe::test
