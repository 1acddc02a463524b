// The interface of the probe classes in the test server: small configured classes whose
// methods write rows, vote as told and report what they see of their context.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

namespace probe {

using com::BSTR;
using com::HRESULT;
using com::LONG;

struct ITxProbe : com::IUnknown {
  static constexpr com::IID iid = com::MakeGuid("B7E1C9A2-5D34-4F8E-9A61-2C7D0E4B8F13");
  // Writes `value` into table t of each connection string in `connections` ('|' between
  // them; "!fail-commit" enlists a resource whose commit fails), one connection each, then
  // casts `votes` in order: C SetComplete, A SetAbort, E EnableCommit, D DisableCommit.
  virtual HRESULT Write(BSTR connections, LONG value, BSTR votes) = 0;
  // What the call sees, then the votes: the instance's serial number, IsInTransaction, whether
  // there is a context at all, and the original caller.
  virtual HRESULT Probe(BSTR votes, LONG* instance, LONG* inTransaction, LONG* hasContext,
                        BSTR* caller) = 0;
  // Creates progId through the context (inContext != 0) or with a plain CoCreateInstance and
  // hands it out.
  virtual HRESULT CreateChild(BSTR progId, LONG inContext, ITxProbe** child) = 0;
  // All inside this call: creates the child as CreateChild does, calls its Write, checks that
  // its own context is current again, releases the child and casts its own votes.
  virtual HRESULT CallChild(BSTR progId, LONG inContext, BSTR connections, LONG value,
                            BSTR childVotes, BSTR votes, HRESULT* childResult) = 0;
  // Returns once `count` calls with this key are inside Meet together (S_OK), or E_FAIL when
  // they never were within a generous wait: calls that cannot run at once fail here.
  virtual HRESULT Meet(BSTR key, LONG count) = 0;
  // On one connection: writes `value`, meets a second caller at Meet(key + ".written", 2),
  // then again at Meet(key + ".go", 2), writes value + 1, closes, then casts `votes`. The
  // connection outlives whatever happens between the two meetings.
  virtual HRESULT WriteAcross(BSTR connection, LONG value, BSTR key, BSTR votes) = 0;
  // Hands out the call's own context, to be used after the call has ended.
  virtual HRESULT HandOutContext(com::IUnknown** context) = 0;
  // Stays a moment inside the call; *overlaps counts other calls with the same key that were
  // inside at the same time.
  virtual HRESULT Occupy(BSTR key, LONG* overlaps) = 0;
  // Only reads: counts the rows of table t on one connection, meets as Meet(key, count) does
  // with the connection still open, then votes SetComplete.
  virtual HRESULT ReadAndMeet(BSTR connection, BSTR key, LONG count, LONG* rows) = 0;
  // Reads HKEY_CLASSES_ROOT\key's value `name` into *before, has another thread write
  // newValue there (as another process might), reads it again into *after, then creates
  // progId through the context and calls it: *childInTransaction is what the child sees.
  virtual HRESULT ReadAcrossChange(BSTR key, BSTR name, BSTR newValue, BSTR progId, BSTR* before,
                                   BSTR* after, LONG* childInTransaction) = 0;

 protected:
  ~ITxProbe() = default;
};

// One class per transaction attribute, one with no attribute, one the tests never install and
// one installed although its server cannot intercept.
inline constexpr char16_t kRequired[] = u"Orlinde.Test.TxRequired";
inline constexpr char16_t kRequiresNew[] = u"Orlinde.Test.TxRequiresNew";
inline constexpr char16_t kSupported[] = u"Orlinde.Test.TxSupported";
inline constexpr char16_t kNotSupported[] = u"Orlinde.Test.TxNotSupported";
inline constexpr char16_t kNoAttribute[] = u"Orlinde.Test.TxNone";
inline constexpr char16_t kPlain[] = u"Orlinde.Test.Plain";
inline constexpr char16_t kNoInterceptor[] = u"Orlinde.Test.NoInterceptor";

}  // namespace probe
