// A client of Orlinde.QC_ArtQc, as an ERP program would write one: it creates the component by
// its ProgID, reads the QC document of article 1001, then writes the document of article 1004
// (category 04 with two items) and reads that back. Calls are late-bound through IDispatch,
// so the client needs only the platform's headers, not the component's.
//
//   orlinde_client_example ERP      (after `orlinde init --sample ERP`)
//
// Exit status 0 when every call succeeded and returned True or a recordset.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/ado/ado.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/by_ref.h"
#include "platform/com/dispatch.h"
#include "platform/com/error.h"
#include "platform/com/utf.h"
#include "platform/com/variant.h"

namespace {

using com::Variant;

std::string Utf8(const com::Bstr& b) {
  return b.utf8();
}

// GetContent: the header through four by-reference strings, the items as a recordset.
bool PrintDocument(com::IDispatch* qc, std::int32_t artId, const com::Bstr& db) {
  com::Bstr code, name, cateId, cateName, err;
  Variant id = Variant::I4(artId);
  Variant dbArg = Variant::Text(db.view());
  com::VARIANT args[] = {id.raw(),           com::ByRef(code),     com::ByRef(name),
                         com::ByRef(cateId), com::ByRef(cateName), dbArg.raw(),
                         com::ByRef(err)};
  Variant result = com::CallByName(qc, u"GetContent", args);
  if (result.vt() != com::VT_DISPATCH || !result.raw().pdispVal) {
    std::printf("GetContent %d refused: %s\n", artId, Utf8(err).c_str());
    return false;
  }
  com::ComPtr<ado::_Recordset> raw;
  com::check(result.raw().pdispVal->QueryInterface(ado::_Recordset::iid, raw.out()));
  ado::Recordset items(raw);
  std::printf("%s %s  category %s %s  %d items\n", Utf8(code).c_str(), Utf8(name).c_str(),
              Utf8(cateId).c_str(), Utf8(cateName).c_str(), items.RecordCount());
  for (; !items.IsEOF(); items.MoveNext()) {
    std::printf("  %-4s %s (%s)\n",
                com::Utf16ToUtf8(items.Fields(u"SortID").Value().ToText()).c_str(),
                com::Utf16ToUtf8(items.Fields(u"SortName").Value().ToText()).c_str(),
                com::Utf16ToUtf8(items.Fields(u"Standard").Value().ToText()).c_str());
  }
  return true;
}

// The items a caller hands to AddNew and Edit: a fabricated client-side recordset.
ado::Recordset MakeItems() {
  ado::Recordset rs = ado::Recordset::Create();
  rs.SetCursorLocation(ado::adUseClient);
  for (const char16_t* f :
       {u"SortID", u"SortName", u"Standard", u"QcABC", u"Importance", u"Memo"}) {
    rs.AppendField(f, ado::adVarWChar, 255);
  }
  rs.OpenFabricated();
  const char16_t* rows[][6] = {{u"1", u"外观", u"印刷清晰，无破损", u"A", u"A", u""},
                               {u"2", u"承重", u"堆码 5 层不变形", u"B", u"A", u"抽检"}};
  for (const auto& row : rows) {
    rs.AddNew();
    for (int c = 0; c < 6; ++c) {
      rs.Fields(static_cast<ado::LONG>(c)).SetValue(Variant::Text(row[c]));
    }
    rs.Update();
  }
  rs.MoveFirst();
  return rs;
}

int Run(const com::Bstr& db) {
  com::ComPtr<com::IDispatch> qc = com::CreateInstance<com::IDispatch>(u"Orlinde.QC_ArtQc");
  if (!PrintDocument(qc.get(), 1001, db)) return 1;

  ado::Recordset items = MakeItems();
  com::Bstr err;
  Variant id = Variant::I4(1004);
  Variant cate = Variant::Text(u"04");
  Variant detail = Variant::Dispatch(items.get());
  Variant dbArg = Variant::Text(db.view());
  com::VARIANT args[] = {id.raw(), cate.raw(), detail.raw(), dbArg.raw(), com::ByRef(err)};
  Variant written = com::CallByName(qc.get(), u"Edit", args);
  if (written.vt() != com::VT_BOOL || written.raw().boolVal != com::VARIANT_TRUE) {
    std::printf("Edit 1004 refused: %s\n", Utf8(err).c_str());
    return 1;
  }
  std::printf("Edit 1004: written\n");
  return PrintDocument(qc.get(), 1004, db) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DB\n", argv[0]);
    return 2;
  }
  try {
    return Run(com::Bstr::FromUtf8(argv[1]));
  } catch (const com::Error& e) {
    std::fprintf(stderr, "failed: %s (0x%08X)\n", e.what(), static_cast<unsigned>(e.hresult()));
    return 1;
  }
}
