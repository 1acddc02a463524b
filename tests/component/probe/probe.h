// Orlinde.Probe: a test server that runs the component's frame and routines inside a real
// object context, so that tests can see their votes take effect on a real transaction.
//
// Every method that is given a database first writes one row into the table ProbeMark of that
// database, inside the call's transaction. The row survives exactly when the vote in force at
// the end of the call (or of the root's call) is SetComplete. The probe casts no vote of its
// own unless a method says so, so the vote of the routine it ran is the one that counts.
#pragma once

#include <memory>

#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/typeinfo.h"
#include "platform/complus/complus.h"

namespace probe {

using com::BSTR;
using com::HRESULT;
using com::VARIANT_BOOL;

inline constexpr com::GUID kLibId = com::MakeGuid("0C5B6A4E-3B8D-4B1F-9C55-2E7A41D0B6F1");
inline constexpr com::IID kIidProbe = com::MakeGuid("5D7E2C19-8A44-4E0B-B3F6-91C2D8E7A053");
// Installed as requiring a transaction.
inline constexpr com::CLSID kClsidProbe = com::MakeGuid("A1F3E9B2-6C57-4D08-8E21-7B94C3D5F610");
// Installed as not supporting one: a context without a transaction.
inline constexpr com::CLSID kClsidProbeNoTx = com::MakeGuid("B6D2C8A1-4F39-47E5-9A10-C3E58F27D941");

struct _Probe : com::IDispatch {
  using BaseInterface = com::IDispatch;
  static constexpr com::IID iid = kIidProbe;
  static const com::InterfaceDesc& Desc();
  static const com::TypeLibDesc* Lib();

  // Runs a frame of the given clean-up kind (0 plain, 1 tolerant) over four held objects
  // (rs1, rs2, cnn, obj, in that clean-up order) as `plan` says:
  //   "make=rs1,cnn;faults=rs1.state,cnn.close;exit=succeed|fail|fault"
  // `trace` receives what happened to the objects ("rs1.State;rs1.Close;rs1.Release;..."),
  // the releases included. Returns the frame's HRESULT.
  virtual HRESULT Frame(std::int32_t kind, BSTR plan, BSTR db, BSTR* err, BSTR* trace,
                        VARIANT_BOOL* result) = 0;
  virtual HRESULT GetUserLang(BSTR* lang, BSTR db, BSTR* err, VARIANT_BOOL* result) = 0;
  // finalVote: 0 none, 1 SetComplete, 2 SetAbort, cast after MakeLog returned.
  virtual HRESULT MakeLog(BSTR desc, BSTR db, std::int32_t finalVote, BSTR* err,
                          VARIANT_BOOL* result) = 0;
  // which: 0 ReadRight, 1 EditRight, on a QC_ArtQc running in this call's context.
  virtual HRESULT Gate(std::int32_t which, BSTR db, VARIANT_BOOL* result) = 0;
  // Marks `db`, creates Orlinde.QC_ArtQc in this context (so it shares the transaction),
  // calls `method` ("GetAQLRst", "Delete" or "CheckRight") with innerDb and err, then votes
  // SetComplete. result: whether the inner call gave a recordset or True.
  virtual HRESULT CallInner(BSTR method, BSTR db, BSTR innerDb, BSTR* err,
                            VARIANT_BOOL* result) = 0;
  // Marks `db`, creates Felvaro.SM_User in this context, calls `op` ("QueryRights" for
  // "QC1301,QC1302", or "QueryUserLang") on innerDb, then votes SetComplete whatever the
  // call gave. Returns the call's HRESULT; result: its answer; err: what it wrote.
  virtual HRESULT SessionInTx(BSTR op, BSTR db, BSTR innerDb, BSTR* err, VARIANT_BOOL* result) = 0;

 protected:
  ~_Probe() = default;
};

}  // namespace probe
