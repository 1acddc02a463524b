// GetAQLRst: the distinct AQL levels of the sampling data, ascending.
#include <string>

#include "component/frame.h"
#include "component/qc_artqc.h"

namespace orlinde {

// Reads the distinct AQL values of QC_Sample into a recordset for the caller, opening the
// connection itself from vstrDB instead of going through Admitted as BillList does.
HRESULT QC_ArtQc::GetAQLRst(BSTR vstrDB, BSTR* vstrErr, ado::_Recordset** result) {
  frame::Frame f(u"Orlinde.GetAQLRst", frame::Cleanup::kPlain, result, vstrErr);
  const std::u16string db(com::BstrView(vstrDB));
  ado::Recordset rst;
  ado::Connection cnn;
  f.Holds(rst, cnn);
  return f.Run([&] {
    cnn = ado::Connection::Create();
    OpenConnection(cnn, db);
    rst = ado::Recordset::Create();
    // A client-side cursor holds the rows itself, so they stay readable after HandOver disconnects
    // them.
    rst.SetCursorLocation(ado::adUseClient);
    rst.Open(u"Select Distinct AQL From QC_Sample Order By AQL", cnn, ado::adOpenUnspecified,
             ado::adLockUnspecified, -1);
    f.HandOver(rst);
    cnn.Close();
    cnn.Release();
    return f.Succeed();
  });
}

}  // namespace orlinde
