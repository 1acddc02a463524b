// Object contexts: who has one, what IsInTransaction says, deactivation after a vote, and the
// identity of the original caller.
#include <gtest/gtest.h>

#include <string>

#include "platform/com/activation.h"
#include "platform/com/utf.h"
#include "platform/complus/complus.h"
#include "platform/registry/registry.h"
#include "tests/complus/world.h"

namespace probe::test {
namespace {

class Context : public RuntimeTest {};

TEST_F(Context, NoneOutsideACall) {
  complus::IObjectContext* ctx = reinterpret_cast<complus::IObjectContext*>(this);
  EXPECT_EQ(complus::GetObjectContext(&ctx), com::CONTEXT_E_NOCONTEXT);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(complus::CurrentTransaction(), nullptr);
}

TEST_F(Context, AClassThatIsNotConfiguredRunsWithoutOne) {
  com::ComPtr<ITxProbe> p = Create(kPlain);
  const Seen seen = ProbeOf(p.get());
  EXPECT_FALSE(seen.hasContext);
  EXPECT_FALSE(seen.inTransaction);
  // So a method that votes fails, as it would outside the platform.
  LONG instance = 0, inTx = 0, hasContext = 0;
  com::Bstr caller;
  com::Bstr vote(u"C");
  EXPECT_EQ(p->Probe(vote.get(), &instance, &inTx, &hasContext, caller.out()),
            com::CONTEXT_E_NOCONTEXT);
}

TEST_F(Context, IsInTransactionFollowsTheAttributeOfARoot) {
  const struct {
    const char16_t* progId;
    const char16_t* recorded;  // replaces the installed attribute when set
    bool inTransaction;
  } cases[] = {
      {kRequired, nullptr, true},        {kRequiresNew, nullptr, true},
      {kSupported, nullptr, false},      {kNotSupported, nullptr, false},
      {kNoAttribute, nullptr, false},    {kNoAttribute, u"Disabled", false},
      {kNoAttribute, u"required", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(com::Utf16ToUtf8(c.progId) + " " +
                 (c.recorded ? com::Utf16ToUtf8(c.recorded) : ""));
    std::optional<AttributeOverride> recorded;
    if (c.recorded) recorded.emplace(c.progId, c.recorded);
    const Seen seen = ProbeOf(Create(c.progId).get());
    EXPECT_TRUE(seen.hasContext);
    EXPECT_EQ(seen.inTransaction, c.inTransaction);
  }
}

TEST_F(Context, IsInTransactionOfAChildDependsOnHowItWasCreated) {
  const struct {
    const char16_t* parent;
    const char16_t* child;
    bool throughContext;
    bool inTransaction;
  } cases[] = {
      {kRequired, kSupported, true, true},
      {kRequired, kRequired, true, true},
      {kRequired, kRequiresNew, true, true},
      {kRequired, kNotSupported, true, false},
      {kNotSupported, kSupported, true, false},
      {kNotSupported, kRequired, true, true},
      {kSupported, kSupported, true, false},
      // A plain creation inside a context makes an independent object.
      {kRequired, kSupported, false, false},
      {kRequired, kRequired, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(com::Utf16ToUtf8(c.parent) + " creates " + com::Utf16ToUtf8(c.child) +
                 (c.throughContext ? " through its context" : " plainly"));
    com::ComPtr<ITxProbe> parent = Create(c.parent);
    com::ComPtr<ITxProbe> child;
    com::Bstr progId(c.child);
    ASSERT_EQ(parent->CreateChild(progId.get(), c.throughContext ? 1 : 0, &child), com::S_OK);
    const Seen seen = ProbeOf(child.get());
    EXPECT_TRUE(seen.hasContext);
    EXPECT_EQ(seen.inTransaction, c.inTransaction);
  }
}

// A call reads the registry as it was when the call began, in what it reads itself and in the
// classes it creates; a change made meanwhile is the next call's, and other threads see it at
// once.
TEST_F(Context, ACallReadsTheRegistryAsItBeganAndTheNextCallReadsItsChanges) {
  const std::u16string key = std::u16string(kSupported) + u"\\CLSID";
  const std::u16string supported = com::FormatGuidW(ClsidOf(kSupported));
  const std::u16string notSupported = com::FormatGuidW(ClsidOf(kNotSupported));
  struct Restore {
    const std::u16string& key;
    const std::u16string& value;
    ~Restore() { reg::SetString(reg::HKEY_CLASSES_ROOT, key, u"", value); }
  } restore{key, supported};
  const struct {
    const std::u16string& expected;  // as the call began
    const std::u16string& next;      // written during the call
    LONG childInTransaction;         // the child the ProgID named as the call began
  } calls[] = {
      {supported, notSupported, 1},
      {notSupported, supported, 0},
      {supported, supported, 1},
  };
  com::ComPtr<ITxProbe> root = Create(kRequired);
  com::Bstr k(key), name(u""), progId(kSupported);
  for (const auto& c : calls) {
    SCOPED_TRACE(com::Utf16ToUtf8(c.expected));
    com::Bstr next(c.next), before, after;
    LONG childInTransaction = -1;
    ASSERT_EQ(root->ReadAcrossChange(k.get(), name.get(), next.get(), progId.get(), before.out(),
                                     after.out(), &childInTransaction),
              com::S_OK);
    EXPECT_EQ(before.view(), c.expected);
    EXPECT_EQ(after.view(), c.expected);
    EXPECT_EQ(childInTransaction, c.childInTransaction);
  }
  // Outside a call every look-up reads the file as it is now.
  std::u16string now;
  ASSERT_EQ(reg::GetString(reg::HKEY_CLASSES_ROOT, key, u"", &now), reg::ERROR_SUCCESS);
  EXPECT_EQ(now, supported);
}

TEST_F(Context, AVoteDeactivatesAndNoVoteKeepsTheInstance) {
  const struct {
    const char16_t* votes;
    bool deactivates;
  } cases[] = {
      {u"C", true},   {u"A", true},  {u"", false},   {u"E", false}, {u"D", false},
      {u"CE", false}, {u"EC", true}, {u"CD", false}, {u"DA", true},
  };
  for (const char16_t* progId : {kRequired, kNotSupported}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(com::Utf16ToUtf8(progId) + " votes \"" + com::Utf16ToUtf8(c.votes) + "\"");
      com::ComPtr<ITxProbe> p = Create(progId);
      const LONG first = ProbeOf(p.get(), c.votes).instance;
      const LONG second = ProbeOf(p.get()).instance;
      EXPECT_EQ(second != first, c.deactivates);
      // Without a vote it stays the same instance however often it is called.
      EXPECT_EQ(ProbeOf(p.get()).instance, second);
    }
  }
}

TEST_F(Context, OriginalCallerDefaultsToTheProcessAccount) {
  const std::u16string account = complus::ProcessAccountName();
  EXPECT_FALSE(account.empty());
  EXPECT_EQ(ProbeOf(Create(kRequired).get()).caller, account);
}

TEST_F(Context, OriginalCallerIsTheIdentityInForceWhenTheRootWasCreated) {
  com::ComPtr<ITxProbe> root;
  {
    complus::CallerIdentityScope alice(u"alice");
    root = Create(kRequired);
    {
      complus::CallerIdentityScope nested(u"bob");
      EXPECT_EQ(ProbeOf(Create(kNotSupported).get()).caller, u"bob");
    }
    EXPECT_EQ(ProbeOf(Create(kNotSupported).get()).caller, u"alice");
  }
  // Fixed at creation: neither the end of the scope nor another caller's scope changes it.
  EXPECT_EQ(ProbeOf(root.get()).caller, u"alice");
  complus::CallerIdentityScope mallory(u"mallory");
  EXPECT_EQ(ProbeOf(root.get()).caller, u"alice");
  // Objects created from inside its calls act for the same caller, joined or independent.
  for (LONG throughContext : {1, 0}) {
    SCOPED_TRACE(throughContext);
    com::ComPtr<ITxProbe> child;
    com::Bstr progId(kSupported);
    ASSERT_EQ(root->CreateChild(progId.get(), throughContext, &child), com::S_OK);
    EXPECT_EQ(ProbeOf(child.get()).caller, u"alice");
  }
}

TEST_F(Context, AContextKeptPastItsCallTakesNoVoteButStillAnswers) {
  const Database db = MakeDatabase();
  com::ComPtr<ITxProbe> p = Create(kRequired);
  com::ComPtr<com::IUnknown> unknown;
  ASSERT_EQ(p->HandOutContext(&unknown), com::S_OK);
  com::ComPtr<complus::IObjectContext> kept = unknown.As<complus::IObjectContext>();
  ASSERT_TRUE(kept);
  const LONG before = ProbeOf(p.get()).instance;
  EXPECT_EQ(kept->SetComplete(), com::CONTEXT_E_NOCONTEXT);
  EXPECT_EQ(kept->SetAbort(), com::CONTEXT_E_NOCONTEXT);
  // No stray vote reached the object: it is the same instance, and its work still commits.
  EXPECT_EQ(ProbeOf(p.get()).instance, before);
  com::Bstr cs(db.connection), votes(u"C");
  EXPECT_EQ(p->Write(cs.get(), 1, votes.get()), com::S_OK);
  EXPECT_EQ(db.Rows(), std::vector<long>{1});
  // The context outlives its object safely.
  p.Reset();
  EXPECT_EQ(kept->IsInTransaction(), 1);
  com::Bstr caller;
  EXPECT_EQ(kept->GetOriginalCallerName(caller.out()), com::S_OK);
  EXPECT_EQ(caller.str(), complus::ProcessAccountName());
  EXPECT_EQ(kept->SetComplete(), com::CONTEXT_E_NOCONTEXT);
}

TEST_F(Context, CreatingInNoContextOrAnUnknownClassThrows) {
  com::ComPtr<ITxProbe> out;
  try {
    complus::CheckCreateIn(nullptr, kSupported, ITxProbe::iid, out.out());
    ADD_FAILURE() << "created without a context";
  } catch (const com::Error& e) {
    EXPECT_EQ(e.hresult(), com::CONTEXT_E_NOCONTEXT);
  }
  // Inside a call: a ProgID nobody registered.
  com::ComPtr<ITxProbe> root = Create(kRequired);
  com::ComPtr<ITxProbe> child;
  com::Bstr nobody(u"Orlinde.Test.Nobody");
  EXPECT_EQ(root->CreateChild(nobody.get(), 1, &child), com::CO_E_CLASSSTRING);
  EXPECT_FALSE(child);
}

}  // namespace
}  // namespace probe::test
