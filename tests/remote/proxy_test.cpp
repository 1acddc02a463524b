// The proxy of a class pointed at an application server, against a canned host: where the
// registry sends the creation, what travels and comes back (by-reference values, recordsets
// with their field types, byte arrays, error info), and how every way a host can fail ends
// as a remote-call HRESULT within the call's deadline, with no call sent twice.
#include "platform/remote/proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "component/qc_artqc.h"
#include "platform/com/activation.h"
#include "platform/com/by_ref.h"
#include "platform/com/dispatch.h"
#include "platform/com/error.h"
#include "platform/com/utf.h"
#include "platform/registry/registry.h"
#include "platform/remote/settings.h"
#include "platform/remote/transport.h"
#include "platform/wire/com_values.h"
#include "platform/wire/wire.h"
#include "tests/remote/canned_host.h"
#include "tests/support/erp_fixture.h"

namespace orlinde::test {
namespace {

using Answer = CannedHost::Answer;
using Clock = std::chrono::steady_clock;
// Ties the two halves of the redirection together: Point() stores this text as the class's AppID
// value, and AppKey() builds from it the key that holds RemoteServerName and CallTimeout. Both
// must use the same string, or the class points at a key without a server name.
constexpr char16_t kAppId[] = u"{7D1C2B3A-4E5F-4A6B-8C7D-9E0F1A2B3C4D}";

std::u16string AppKey() {
  return std::u16string(u"AppID\\") + kAppId;
}

// _QC_ArtQc as the server library describes it.
const com::InterfaceDesc& Iface() {
  // Hands out a reference into the type library's own description, not a copy. The canned
  // description is encoded from this object and the late-bound test compares ids against it, so
  // both sides of that comparison start from one source.
  const com::TypeLibDesc* lib = nullptr;
  com::check(com::GetServerTypeLib(ErpEnvironment::OrlindeLibrary(), &lib));
  return *lib->interfaces[0];
}

// The class description a host gives for Orlinde.QC_ArtQc.
std::string Description() {
  // Goes through the same wire encoder as the answers, so the proxy under test has to decode the
  // shape before it knows any method.
  const com::InterfaceDesc& d = Iface();
  wire::ClassShape shape;
  shape.progId = kProgId;
  shape.interfaceName = std::u16string(d.name);
  shape.iid = com::FormatGuidW(d.iid);
  shape.methods = wire::ShapesOf(d);
  return wire::EncodeClassShape(shape);
}

// Builds the body of a 200 answer. The entries of out are matched by parameter name, not by
// position, and a test may name just some of a method's by-reference parameters. Without the last
// argument the outcome carries no error info.
std::string Outcome(std::int32_t hr, const wire::Value& ret,
                    std::vector<std::pair<std::u16string, wire::Value>> out,
                    std::optional<wire::ErrorDetail> error = std::nullopt) {
  wire::CallOutcome o;
  o.hresult = hr;
  o.result = ret;
  o.out = std::move(out);
  o.error = std::move(error);
  return wire::EncodeOutcome(o);
}

// Leaves the other fields at their defaults: status 200, sent with its length, connection kept.
// Tests that need another status, chunks or a close change the returned object.
Answer Reply(std::string body) {
  Answer a;
  a.body = std::move(body);
  return a;
}

// Each test gets its own socket, registry entries and host. The test thread swaps handler_ through
// Serve() while the host's side calls it, so both take mu_. The lock is held for the whole run of
// a handler: Serve() waits for a running one to finish, and a handler that called Serve() itself
// would deadlock.
class ProxyTest : public ErpFixture {
 protected:
  void SetUp() override {
    socket_ = Dir() / "canned.sock";
    host_ = std::make_unique<CannedHost>(socket_, Description(), [this](const auto& r) {
      std::lock_guard lock(mu_);
      return handler_(r);
    });
    // The host exists before the registry names it, because a creation contacts the server
    // straight away. The 60 s deadline keeps ordinary tests away from a timeout; the deadline test
    // lowers it.
    Point("unix:" + socket_.string());
    SetCallTimeout(60);
  }
  void SetCallTimeout(reg::DWORD seconds) {
    reg::SetDword(reg::HKEY_CLASSES_ROOT, AppKey(), u"CallTimeout", seconds);
  }
  // host_ is declared before mu_ and handler_, so plain member destruction would take those two
  // away first, while the host's callback still refers to them. Dropping the host here keeps that
  // order right.
  void TearDown() override { host_.reset(); }

  // Two steps make the redirection: the class's CLSID key names an AppID, and that AppID's key
  // names the server. Calling it again replaces the server for later creations.
  void Point(const std::string& serverName) {
    ASSERT_EQ(reg::SetString(reg::HKEY_CLASSES_ROOT, u"CLSID\\" + com::FormatGuidW(kClsidQC_ArtQc),
                             u"AppID", kAppId),
              reg::ERROR_SUCCESS);
    ASSERT_EQ(reg::SetString(reg::HKEY_CLASSES_ROOT, AppKey(), u"RemoteServerName",
                             com::Utf8ToUtf16(serverName)),
              reg::ERROR_SUCCESS);
  }
  void Serve(CannedHost::Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  // Bodies in the order the host received them, so sent[1] is the second call. The request for the
  // class description is not counted: the tests expect one entry after a creation and one Delete.
  // Parsing throws if a body is not JSON.
  std::vector<nlohmann::json> Sent() const {
    std::vector<nlohmann::json> out;
    for (const auto& c : host_->Calls()) out.push_back(nlohmann::json::parse(c.body));
    return out;
  }

  std::filesystem::path socket_;
  std::unique_ptr<CannedHost> host_;
  std::mutex mu_;
  // Used until a test calls Serve(). Creation does not depend on it, since the host was given the
  // description separately.
  CannedHost::Handler handler_ = [](const auto&) { return Reply("{}"); };
};

// com::Error of a creation or call that was expected to fail.
com::Error Caught(auto&& f) {
  try {
    f();
  } catch (const com::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no failure";
  // ADD_FAILURE records the failure but lets the function go on, which a function with a return
  // value needs: FAIL() would expand to a bare return. The caller's checks then run against this
  // empty error.
  return com::Error(0, u"", u"");
}

// A port must be a whole number from 1 to 65535, so 0, 65536 and 80x are refused. An IPv6 address
// needs its brackets, which are stripped from the host: [::1]:443 gives ::1 and 443, while ::1:443
// is refused. A socket path must be absolute.
TEST(ServerNameTest, ReadsTheTwoFormsAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    remote::Endpoint::Kind kind;
    const char* host;
    unsigned port;
  } cases[] = {
      {"unix:/run/orlinde/orlinde.sock", true, remote::Endpoint::Kind::kUnix, "", 0},
      {"app1.example.com:8443", true, remote::Endpoint::Kind::kTls, "app1.example.com", 8443},
      {"127.0.0.1:1", true, remote::Endpoint::Kind::kTls, "127.0.0.1", 1},
      {"[::1]:443", true, remote::Endpoint::Kind::kTls, "::1", 443},
      {"unix:relative.sock", false, {}, "", 0},
      {"host", false, {}, "", 0},
      {"host:0", false, {}, "", 0},
      {"host:65536", false, {}, "", 0},
      {"host:80x", false, {}, "", 0},
      {"::1:443", false, {}, "", 0},
      {"ho st:443", false, {}, "", 0},
      {":443", false, {}, "", 0},
  };
  for (const Case& c : cases) {
    remote::Endpoint e;
    std::string why;
    EXPECT_EQ(remote::ParseServerName(c.text, &e, &why), c.ok) << c.text << ": " << why;
    if (!c.ok) {
      // A refusal has to give a reason. The remaining columns of a refused row are fillers, so the
      // loop skips them.
      EXPECT_FALSE(why.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.host, c.host) << c.text;
    EXPECT_EQ(e.port, c.port) << c.text;
  }
}

TEST_F(ProxyTest, CreationGoesToTheHostAndTheInProcessServerIsIgnored) {
  Serve([](const auto&) {
    return Reply(
        Outcome(0, wire::Value::Bool(0), {{u"vstrErr", wire::Value::Text(u"from the host")}}));
  });
  auto qc = CreateQcArtQc();
  ASSERT_TRUE(qc);
  com::Bstr err(u"before");
  // Starts as true (-1) so that the false checked below can only have come from the answer.
  com::VARIANT_BOOL b = -1;
  ASSERT_EQ(qc->Delete(7, Db().get(), err.inout(), &b), com::S_OK);
  EXPECT_EQ(b, com::VARIANT_FALSE);
  EXPECT_EQ(err.str(), u"from the host");  // written back
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["progid"], "Orlinde.QC_ArtQc");
  EXPECT_EQ(sent[0]["method"], "Delete");
  EXPECT_EQ(sent[0]["params"]["vlngArtID"], 7);
  EXPECT_EQ(sent[0]["params"]["vstrErr"], "before");
  EXPECT_EQ(sent[0]["params"]["vstrDB"], Utf8(DbName()));

  // Without the redirection the same creation is in process again.
  reg::DeleteTree(reg::HKEY_CLASSES_ROOT, AppKey());
  // The class still carries its AppID value, but the key it names is gone and with it the server
  // name. The host's count staying at 1 proves that the second Delete did not travel.
  auto local = CreateQcArtQc();
  com::Bstr err2;
  ASSERT_EQ(local->Delete(7, Db().get(), err2.inout(), &b), com::S_OK);
  EXPECT_EQ(host_->Calls().size(), 1u);
}

TEST_F(ProxyTest, LateBoundNamesAndIdsComeFromTheHostsDescription) {
  auto disp = CreateQcArtQc().As<com::IDispatch>();
  ASSERT_TRUE(disp);
  for (const auto& m : Iface().methods) {
    std::u16string name(m.name);
    // GetIDsOfNames takes an array of non-const strings, hence the local copy of each name instead
    // of a pointer into the description.
    char16_t* names[] = {name.data()};
    com::DISPID id = 0;
    ASSERT_EQ(disp->GetIDsOfNames(com::GUID_NULL, names, 1, 0, &id), com::S_OK);
    EXPECT_EQ(id, m.dispid) << Utf8(name);
  }
  // A name that is not among the described methods must be refused, not given an id.
  std::u16string priv = u"ReadRight";
  char16_t* names[] = {priv.data()};
  com::DISPID id = 0;
  EXPECT_EQ(disp->GetIDsOfNames(com::GUID_NULL, names, 1, 0, &id), com::DISP_E_UNKNOWNNAME);
  com::ComPtr<com::ITypeInfo> info;
  ASSERT_EQ(disp->GetTypeInfo(0, 0, &info), com::S_OK);
  const com::InterfaceDesc* d = nullptr;
  ASSERT_EQ(info->GetInterfaceDesc(&d), com::S_OK);
  EXPECT_EQ(d->name, u"_QC_ArtQc");
  EXPECT_EQ(d->iid, kIidQC_ArtQc);
  // One identity: the early-bound interface and IDispatch answer the same IUnknown.
  auto early = disp.As<_QC_ArtQc>();
  ASSERT_TRUE(early);
  EXPECT_EQ(early.As<com::IUnknown>().get(), disp.As<com::IUnknown>().get());
}

TEST_F(ProxyTest, AFailedCallArrivesWithItsHresultAndErrorInfo) {
  // The literal does not fit a signed 32-bit integer, so it is cast to the signed type HRESULTs
  // are compared in. The outcome itself says DISP_E_EXCEPTION and this code sits in the error
  // detail. The early-bound call must return the inner code, while Invoke returns DISP_E_EXCEPTION
  // and puts the inner code in scode.
  const std::int32_t kFault = static_cast<std::int32_t>(0x800A005B);
  Serve([&](const auto&) {
    return Reply(Outcome(static_cast<std::int32_t>(com::DISP_E_EXCEPTION), wire::Value::Bool(0),
                         {{u"vstrErr", wire::Value::Text(u"91-written before the fault")}},
                         wire::ErrorDetail{kFault, u"Orlinde", u"Object variable not set"}));
  });
  auto qc = CreateQcArtQc();
  com::Bstr err;
  com::VARIANT_BOOL b = -1;
  // Clears what an earlier call may have left, so the record read below belongs to this call.
  com::ClearErrorInfo();
  EXPECT_EQ(qc->GetQcCate(7, err.inout(), Db().get(), err.inout(), &b), kFault);
  com::ErrorRecord rec;
  ASSERT_EQ(com::GetErrorInfo(&rec), com::S_OK);
  EXPECT_EQ(rec.source, u"Orlinde");
  EXPECT_EQ(rec.description, u"Object variable not set");

  // Late-bound, as an in-process IDispatch reports it.
  auto disp = qc.As<com::IDispatch>();
  com::Bstr cate, err2;
  com::Variant id = com::Variant::I4(7), db = com::Variant::Text(DbName());
  com::VARIANT args[4];
  // DISPPARAMS holds its arguments last first: args[3] is the article id, args[0] the error text.
  // The two by-reference parameters are passed as references to cate and err2 so that Invoke can
  // write into them.
  args[3] = id.raw();
  args[2] = com::ByRef(cate);
  args[1] = db.raw();
  args[0] = com::ByRef(err2);
  com::DISPPARAMS params{args, nullptr, 4, 0};
  com::EXCEPINFO excep{};
  com::Variant result;
  EXPECT_EQ(disp->Invoke(0x60030007, com::GUID_NULL, 0, com::DISPATCH_METHOD, &params, result.out(),
                         &excep, nullptr),
            com::DISP_E_EXCEPTION);
  EXPECT_EQ(excep.scode, kFault);
  EXPECT_EQ(com::BstrView(excep.bstrDescription), u"Object variable not set");
  EXPECT_EQ(com::BstrView(excep.bstrSource), u"Orlinde");
  // By-reference values are written back even though the method failed, because a complete answer
  // arrived. An answer that breaks off must leave them alone, as a later test checks.
  EXPECT_EQ(err2.view(), u"91-written before the fault");
  // The strings in EXCEPINFO belong to the caller of Invoke, who has to free them.
  com::SysFreeString(excep.bstrSource);
  com::SysFreeString(excep.bstrDescription);
}

// A recordset of every field type the layer knows, with the values that are easiest to lose.
ado::Recordset EveryKind() {
  ado::Recordset rs = ado::Recordset::Create();
  rs.SetCursorLocation(ado::adUseClient);
  rs.AppendField(u"Id", ado::adInteger, 4);
  rs.AppendField(u"Big", ado::adBigInt, 8);
  rs.AppendField(u"Small", ado::adSmallInt, 2);
  rs.AppendField(u"Real", ado::adDouble, 8);
  rs.AppendField(u"When", ado::adDate, 8);
  rs.AppendField(u"Flag", ado::adBoolean, 2);
  rs.AppendField(u"Text", ado::adVarWChar, 50);
  rs.AppendField(u"Blob", ado::adLongVarBinary, 1 << 20);
  rs.OpenFabricated();
  struct Row {
    com::Variant id, big, small, real, when, flag, text, blob;
  };
  com::VARIANT date;
  com::VariantInit(&date);
  // In an automation date the fraction is the time of day and counts forward even when the value
  // is negative. So -1.75 is the day before the epoch at 18:00, and adding or splitting it as an
  // ordinary number would give another moment.
  date.vt = com::VT_DATE;
  date.date = -1.75;  // before the epoch, with a fraction
  com::VARIANT sm;
  com::VariantInit(&sm);
  sm.vt = com::VT_I2;
  sm.iVal = -32768;
  std::vector<Row> rows;
  // INT64_MAX is beyond 2^53, so a trip through a double would change it. The empty byte array
  // must not come back as Null.
  rows.push_back({com::Variant::I4(INT32_MIN), com::Variant::I8(INT64_MAX),
                  com::Variant::Attach(sm), com::Variant::R8(-0.1), com::Variant::Attach(date),
                  com::Variant::Bool(true), com::Variant::Text(u"𠀋 non-BMP and 中文"),
                  com::Variant::Bytes(std::vector<std::uint8_t>{})});
  // Holds an empty text where the next row holds a Null, so that a mix-up of the two shows.
  rows.push_back({com::Variant::I4(-1), com::Variant::I8(INT64_MIN), com::Variant::Null(),
                  com::Variant::Null(), com::Variant::Null(), com::Variant::Bool(false),
                  com::Variant::Text(u""), com::Variant::Bytes(std::vector<std::uint8_t>{0, 255})});
  rows.push_back({com::Variant::I4(0), com::Variant::Null(), com::Variant::Null(),
                  com::Variant::R8(1e300), com::Variant::Null(), com::Variant::Null(),
                  com::Variant::Null(), com::Variant::Null()});
  for (auto& r : rows) {
    rs.AddNew();
    // std::addressof gives the address of the object itself, whatever operator& the class may
    // define.
    com::Variant* cells[] = {std::addressof(r.id),    std::addressof(r.big),
                             std::addressof(r.small), std::addressof(r.real),
                             std::addressof(r.when),  std::addressof(r.flag),
                             std::addressof(r.text),  std::addressof(r.blob)};
    for (int c = 0; c < 8; ++c) rs.Fields(static_cast<ado::LONG>(c)).SetValue(*cells[c]);
    rs.Update();
  }
  rs.MoveFirst();
  return rs;
}

// Field by field: names, types, sizes, the record count, each value's type and content.
void ExpectSame(ado::Recordset& want, ado::Recordset& got) {
  // Fatal, because the loops below use want's field indexes on got.
  ASSERT_EQ(got.FieldCount(), want.FieldCount());
  EXPECT_EQ(got.RecordCount(), want.RecordCount());
  for (ado::LONG c = 0; c < want.FieldCount(); ++c) {
    EXPECT_EQ(got.Fields(c).Name(), want.Fields(c).Name());
    EXPECT_EQ(got.Fields(c).Type(), want.Fields(c).Type()) << Utf8(want.Fields(c).Name());
    EXPECT_EQ(got.Fields(c).DefinedSize(), want.Fields(c).DefinedSize());
  }
  // Both cursors are moved, and a full run leaves both past the last record. A caller that needs a
  // current record afterwards must call MoveFirst() again.
  want.MoveFirst();
  got.MoveFirst();
  int row = 0;
  for (; !want.IsEOF(); want.MoveNext(), got.MoveNext(), ++row) {
    ASSERT_FALSE(got.IsEOF()) << "row " << row;
    for (ado::LONG c = 0; c < want.FieldCount(); ++c) {
      com::Variant a = want.Fields(c).Value(), b = got.Fields(c).Value();
      const std::string where = "row " + std::to_string(row) + " " + Utf8(want.Fields(c).Name());
      // The types must agree before the values are compared, since the branches below read the raw
      // union member that a's type selects. For two Nulls this is the whole comparison.
      ASSERT_EQ(b.vt(), a.vt()) << where;
      if (a.IsByteArray()) {
        EXPECT_EQ(b.ToBytes(), a.ToBytes()) << where;
      } else if (a.vt() == com::VT_I8) {
        EXPECT_EQ(b.raw().llVal, a.raw().llVal) << where;
      } else if (a.vt() == com::VT_R8 || a.vt() == com::VT_DATE) {
        // Exact equality, no tolerance: the wire must give back the same double. A date is stored
        // as a double in the same union, so dblVal reads both.
        EXPECT_EQ(b.raw().dblVal, a.raw().dblVal) << where;
      } else if (!a.IsNull()) {
        EXPECT_EQ(b.ToText(), a.ToText()) << where;
      }
    }
  }
  // The loop ends with want's records, so this is what catches surplus records in got.
  EXPECT_TRUE(got.IsEOF());
}

TEST_F(ProxyTest, RecordsetsTravelByValueBothWaysWithTheirTypes) {
  ado::Recordset sample = EveryKind();
  // Read from a live recordset into a wire value up front, so the handler needs just this value
  // and not the recordset, which belongs to the test's thread.
  const wire::Value asSent = wire::ReadValue(com::Variant::Dispatch(sample.get()).raw());
  Serve([&](const auto&) {
    return Reply(Outcome(0, asSent,
                         {{u"vstrArtCode", wire::Value::Text(u"A-1")},
                          {u"vstrArtName", wire::Value::Text(u"")},
                          {u"vstrQcCateID", wire::Value::Text(u"𠀋")},
                          {u"vstrQcCateName", wire::Value::Text(u"中文")},
                          {u"vstrErr", wire::Value::Text(u"")}}));
  });
  auto qc = CreateQcArtQc();
  com::Bstr code, name, cate, cateName, err;
  ado::_Recordset* raw = nullptr;
  ASSERT_EQ(qc->GetContent(1, code.inout(), name.inout(), cate.inout(), cateName.inout(),
                           Db().get(), err.inout(), &raw),
            com::S_OK);
  // The call returns a reference that the caller owns. Attach takes it over without adding
  // another, so the recordset is released once. The same holds wherever raw is wrapped, and raw
  // can then be reused.
  ado::Recordset got(com::ComPtr<ado::_Recordset>::Attach(raw));
  ASSERT_TRUE(got);
  EXPECT_EQ(code.str(), u"A-1");
  EXPECT_EQ(cate.str(), u"𠀋");
  EXPECT_EQ(cateName.str(), u"中文");
  // Disconnected, client-side, on its first record.
  com::Variant active;
  ASSERT_EQ(got.get()->get_ActiveConnection(active.out()), com::S_OK);
  EXPECT_EQ(active.raw().pdispVal, nullptr);
  EXPECT_FALSE(got.BOF());
  ExpectSame(sample, got);

  // And the caller's recordset goes out the same way.
  Serve([](const auto&) {
    return Reply(Outcome(0, wire::Value::Bool(-1), {{u"vstrErr", wire::Value::Text(u"")}}));
  });
  com::Bstr cateId(u"C1");
  com::VARIANT_BOOL ok = 0;
  // ExpectSame has left sample past its last record, yet three records are expected on the wire
  // from row 0 on. Sending therefore covers the whole recordset, wherever its cursor stands.
  ASSERT_EQ(qc->AddNew(1, cateId.get(), sample.get(), Db().get(), err.inout(), &ok), com::S_OK);
  EXPECT_EQ(ok, com::VARIANT_TRUE);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  // rows is indexed by record, then by field in AppendField order: [0][1] is Big of the first
  // record, [2][6] is Text of the third. A field type is a pair of type and defined size, and a
  // date travels as its plain number.
  const auto& detail = sent[1]["params"]["vrstDetail"];
  EXPECT_EQ(detail["record_count"], 3);
  EXPECT_EQ(detail["field_types"][1], nlohmann::json::array({ado::adBigInt, 8}));
  EXPECT_EQ(detail["rows"][0][1], INT64_MAX);
  EXPECT_EQ(detail["rows"][1][1], INT64_MIN);
  EXPECT_EQ(detail["rows"][0][4], -1.75);
  EXPECT_TRUE(detail["rows"][2][6].is_null());
  EXPECT_EQ(detail["rows"][1][6], "");
  EXPECT_EQ(detail["rows"][0][6], "𠀋 non-BMP and 中文");
  // An empty recordset keeps its fields and has no record.
  ado::Recordset none = ado::Recordset::Create();
  none.SetCursorLocation(ado::adUseClient);
  none.AppendField(u"AQL", ado::adVarWChar, 10);
  none.OpenFabricated();
  const wire::Value empty = wire::ReadValue(com::Variant::Dispatch(none.get()).raw());
  Serve([&](const auto&) {
    return Reply(Outcome(0, empty, {{u"vstrErr", wire::Value::Text(u"")}}));
  });
  ASSERT_EQ(qc->GetAQLRst(Db().get(), err.inout(), &raw), com::S_OK);
  ado::Recordset aql(com::ComPtr<ado::_Recordset>::Attach(raw));
  EXPECT_TRUE(aql.BOF() && aql.IsEOF());
  EXPECT_EQ(aql.RecordCount(), 0);
  EXPECT_EQ(aql.Fields(u"AQL").Type(), ado::adVarWChar);
}

// A list of `n` rows with the texts a reader can trip on: non-ASCII, escapes, Nulls.
ado::Recordset Many(int n) {
  ado::Recordset rs = ado::Recordset::Create();
  rs.SetCursorLocation(ado::adUseClient);
  rs.AppendField(u"ID", ado::adInteger, 4);
  rs.AppendField(u"Name", ado::adVarWChar, 100);
  rs.AppendField(u"Memo", ado::adVarWChar, 200);
  rs.OpenFabricated();
  std::vector<std::vector<com::Variant>> rows;
  for (int i = 0; i < n; ++i) {
    // The ids run through both signs: row 0 has -1000000, row 126 has -2206 and row 127 has 5713.
    // With 3000 rows the largest is 22749081, well inside an int. Memo is Null in rows 0, 4, 8 and
    // so on, and otherwise holds a quote, a backslash, a line break and a character outside the
    // BMP.
    rows.push_back({com::Variant::I4(i * 7919 - 1000000),
                    com::Variant::Text(u"物品 " + com::Utf8ToUtf16(std::to_string(i)) + u" 螺栓"),
                    i % 4 ? com::Variant::Text(u"a\"b\\c\r\n😀") : com::Variant::Null()});
  }
  rs.AppendRows(std::move(rows));
  rs.MoveFirst();
  return rs;
}

// Turns a recordset into its wire text so that thousands of rows compare as one string. It relies
// on the encoder giving equal text for equal content.
std::string Written(ado::Recordset& rs) {
  return wire::EncodeValue(wire::ReadValue(com::Variant::Dispatch(rs.get()).raw()));
}

// An answer as a host sends it while it writes it, in chunks of any size, or with its length:
// the caller gets the same recordset and by-reference values, and the connection stays open.
TEST_F(ProxyTest, AnAnswerArrivingInChunksOfAnySizeGivesTheSameRecordset) {
  ado::Recordset small = EveryKind(), large = Many(3000);
  auto qc = CreateQcArtQc();
  // Taken after the creation, which has already connected, so any growth by the end means that an
  // answer made the proxy reconnect.
  const unsigned connections = host_->Connections();
  // Chunk 0 sends the body with its length. Size 1 puts a boundary inside every multi-byte
  // character and escape; 7 and 4099 drift against any power-of-two buffer, and 65536 lines up
  // with one.
  struct Case {
    ado::Recordset* rs;
    std::size_t chunk;
  } cases[] = {{&small, 1}, {&small, 0}, {&large, 0}, {&large, 7}, {&large, 4099}, {&large, 65536}};
  for (const Case& c : cases) {
    const wire::Value asSent = wire::ReadValue(com::Variant::Dispatch(c.rs->get()).raw());
    Serve([&](const auto&) {
      Answer a = Reply(Outcome(
          0, asSent,
          {{u"vstrArtCode", wire::Value::Text(u"A-1")}, {u"vstrErr", wire::Value::Text(u"")}}));
      a.chunk = c.chunk;
      return a;
    });
    com::Bstr code, name, cate, cateName, err;
    ado::_Recordset* raw = nullptr;
    ASSERT_EQ(qc->GetContent(1, code.inout(), name.inout(), cate.inout(), cateName.inout(),
                             Db().get(), err.inout(), &raw),
              com::S_OK)
        << c.chunk;
    ado::Recordset got(com::ComPtr<ado::_Recordset>::Attach(raw));
    ASSERT_TRUE(got);
    EXPECT_EQ(Written(got), Written(*c.rs)) << "chunks of " << c.chunk;
    EXPECT_EQ(code.str(), u"A-1");
  }
  // Holds only if each answer was read to its very end, the closing chunk included; leftover bytes
  // would spoil the connection for the next call.
  EXPECT_EQ(host_->Connections(), connections);
}

// A body cut off half-way, with its length or in chunks: the call fails as a broken call,
// the caller gets no recordset and no by-reference value, and the next call reconnects.
TEST_F(ProxyTest, AnAnswerCutOffInItsBodyFailsTheCallAndLeavesNothing) {
  ado::Recordset large = Many(3000);
  const wire::Value asSent = wire::ReadValue(com::Variant::Dispatch(large.get()).raw());
  const std::string answer =
      Outcome(0, asSent,
              {{u"vstrArtCode", wire::Value::Text(u"A-1")}, {u"vstrErr", wire::Value::Text(u"")}});
  auto qc = CreateQcArtQc();
  for (std::size_t chunk : {std::size_t{0}, std::size_t{4099}}) {
    // The host sends the header and half the body, then closes. With a length the proxy is short
    // of bytes; with chunks the final chunk is missing. Both must count as a broken call.
    Serve([&](const auto&) { return Answer{Answer::Kind::kCutInBody, 200, answer, chunk}; });
    // A marker: the full answer would replace it with A-1, so finding it unchanged shows that
    // nothing from the partial answer was handed over.
    com::Bstr code(u"before"), name, cate, cateName, err;
    ado::_Recordset* raw = nullptr;
    com::ClearErrorInfo();
    EXPECT_EQ(qc->GetContent(1, code.inout(), name.inout(), cate.inout(), cateName.inout(),
                             Db().get(), err.inout(), &raw),
              remote::RPC_S_CALL_FAILED)
        << chunk;
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(code.str(), u"before");
    com::ErrorRecord rec;
    ASSERT_EQ(com::GetErrorInfo(&rec), com::S_OK);
    EXPECT_NE(rec.description.find(u"broke off the call"), std::u16string::npos)
        << Utf8(rec.description);

    // The same proxy is used again, not a fresh one, so reconnecting must not need a new creation.
    Serve([&](const auto&) { return Reply(answer); });
    ASSERT_EQ(qc->GetContent(1, code.inout(), name.inout(), cate.inout(), cateName.inout(),
                             Db().get(), err.inout(), &raw),
              com::S_OK);
    ado::Recordset got(com::ComPtr<ado::_Recordset>::Attach(raw));
    EXPECT_EQ(Written(got), Written(large));
  }
}

TEST_F(ProxyTest, ByteArraysOfNoneAndSixteenMebibytesTravelBothWays) {
  // The large size is 16777216 bytes, which becomes 22369624 characters of base64 inside the JSON.
  // Size 0 checks that an empty array stays an array in both directions.
  for (std::size_t size : {std::size_t{0}, std::size_t{16} << 20}) {
    auto shared = std::make_shared<std::vector<std::uint8_t>>(size);
    std::vector<std::uint8_t>& bytes = *shared;
    // The pattern starts 7, 38, 69 and repeats after 256 bytes, because 31 is odd. Lost, doubled
    // or shifted bytes therefore show up as a mismatch unless the shift is a multiple of 256.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    // The host's thread keeps its own reference: it may still answer after a failed call.
    Serve([shared, size](const CannedHost::Request& r) {
      const std::vector<std::uint8_t>& bytes = *shared;
      auto j = nlohmann::json::parse(r.body);
      if (j["method"] == "SetImage") {
        auto got = wire::Base64Decode(j["params"]["vvarImage"]["bytes_base64"].get<std::string>());
        // Runs on the host's side. The optional is tested before it is read, and EXPECT_TRUE on
        // the comparison keeps a mismatch from printing megabytes of values.
        EXPECT_TRUE(got && *got == bytes) << size;
        return Reply(Outcome(0, wire::Value::Bool(-1), {{u"vstrErr", wire::Value::Text(u"")}}));
      }
      return Reply(Outcome(
          0, wire::Value::Bool(-1),
          {{u"vvarImage", wire::Value::Bytes(bytes)}, {u"vstrErr", wire::Value::Text(u"")}}));
    });
    auto qc = CreateQcArtQc();
    com::Bstr err;
    com::VARIANT_BOOL ok = 0;
    com::Variant picture = com::Variant::Bytes(bytes);
    ASSERT_EQ(qc->SetImage(0, 1, picture.raw(), Db().get(), err.inout(), &ok), com::S_OK);
    EXPECT_EQ(ok, com::VARIANT_TRUE);
    // Starts as Null so that the byte array found afterwards must have been written by the call,
    // even for size 0.
    com::Variant back = com::Variant::Null();
    ASSERT_EQ(qc->GetImage(1, back.inout(), Db().get(), err.inout(), &ok), com::S_OK);
    ASSERT_TRUE(back.IsByteArray()) << size;
    EXPECT_TRUE(back.ToBytes() == bytes) << size;
  }
}

TEST_F(ProxyTest, AnUnreachableHostFailsTheCreationAtOnce) {
  // Nobody listens on the first; the second is longer than a Unix socket address can hold.
  for (const std::string& name : {std::string("nobody-listens.sock"), std::string(120, 'n')}) {
    Point("unix:" + (Dir() / name).string());
    auto t0 = Clock::now();
    // The creation itself throws, since the proxy needs the host's class description; no method
    // call is needed to notice a dead host.
    com::Error e = Caught([&] { CreateQcArtQc(); });
    EXPECT_EQ(e.hresult(), remote::RPC_S_SERVER_UNAVAILABLE) << name;
    EXPECT_NE(e.description().find(u"cannot be reached"), std::u16string::npos)
        << Utf8(e.description());
    EXPECT_NE(e.description().find(com::Utf8ToUtf16(name)), std::u16string::npos)
        << Utf8(e.description());
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
  }
}

TEST_F(ProxyTest, TlsWithoutAClientCertificateIsASettingsFault) {
  // The host:port form selects TLS. The creation must fail over the missing ClientCertificate
  // setting and not as an unreachable server, whether or not something listens on that port.
  Point("127.0.0.1:9");
  com::Error e = Caught([&] { CreateQcArtQc(); });
  EXPECT_EQ(e.hresult(), com::hr(0x80040153));
  EXPECT_NE(e.description().find(u"ClientCertificate"), std::u16string::npos);
}

TEST_F(ProxyTest, AHostThatNeverAnswersFailsTheCallAtItsDeadline) {
  SetCallTimeout(2);
  auto qc = CreateQcArtQc();
  Serve([](const auto&) { return Answer{Answer::Kind::kSilent, 200, ""}; });
  com::Bstr err;
  com::VARIANT_BOOL b = 0;
  auto t0 = Clock::now();
  com::ClearErrorInfo();
  EXPECT_EQ(qc->Delete(1, Db().get(), err.inout(), &b), remote::RPC_S_CALL_FAILED);
  auto took = Clock::now() - t0;
  // The lower bound allows 100 ms below the 2 s deadline for timer differences, the upper one
  // leaves room for a slow machine. Together they show that the deadline, not an early error,
  // ended the call.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(4));
  com::ErrorRecord rec;
  ASSERT_EQ(com::GetErrorInfo(&rec), com::S_OK);
  EXPECT_NE(rec.description.find(u"deadline"), std::u16string::npos) << Utf8(rec.description);
  EXPECT_EQ(host_->Calls().size(), 1u);  // not sent again

  // The next call on a fresh proxy gets through.
  Serve([](const auto&) {
    return Reply(Outcome(0, wire::Value::Bool(0), {{u"vstrErr", wire::Value::Text(u"")}}));
  });
  auto fresh = CreateQcArtQc();
  EXPECT_EQ(fresh->Delete(1, Db().get(), err.inout(), &b), com::S_OK);
}

TEST_F(ProxyTest, AConnectionCutDuringTheCallFailsItOnceAndTheNextCallReconnects) {
  auto qc = CreateQcArtQc();
  // Changed on the host's side, under the fixture's lock. Only the first request is cut: if the
  // proxy quietly sent the call again, the second try would succeed, and both the HRESULT and the
  // count of 1 below would give it away.
  int n = 0;
  Serve([&](const auto&) {
    if (n++ == 0) return Answer{Answer::Kind::kCut, 200, ""};
    return Reply(Outcome(0, wire::Value::Bool(0), {{u"vstrErr", wire::Value::Text(u"")}}));
  });
  com::Bstr err;
  com::VARIANT_BOOL b = 0;
  EXPECT_EQ(qc->Delete(1, Db().get(), err.inout(), &b), remote::RPC_S_CALL_FAILED);
  EXPECT_EQ(host_->Calls().size(), 1u);
  EXPECT_EQ(qc->Delete(1, Db().get(), err.inout(), &b), com::S_OK);
  EXPECT_EQ(host_->Calls().size(), 2u);
}

TEST_F(ProxyTest, OneConnectionPerThreadIsKeptAliveAndAClosedOneIsReplacedBeforeUse) {
  Serve([](const auto&) {
    return Reply(Outcome(0, wire::Value::Bool(0), {{u"vstrErr", wire::Value::Text(u"")}}));
  });
  com::Bstr err;
  com::VARIANT_BOOL b = 0;
  // Each proxy is released at the end of its turn, yet five creations and five calls use one
  // connection. The connection thus belongs to the thread and outlives the proxies.
  for (int i = 0; i < 5; ++i) {
    auto qc = CreateQcArtQc();
    ASSERT_EQ(qc->Delete(i, Db().get(), err.inout(), &b), com::S_OK);
  }
  EXPECT_EQ(host_->Connections(), 1u);
  EXPECT_EQ(remote::ThreadConnectsTo(kClsidQC_ArtQc), 1u);

  // The host closes the connection after an answer (as after its idle timeout); the next
  // call finds it closed and is sent once, on a new one.
  Serve([](const auto&) {
    Answer a = Reply(Outcome(0, wire::Value::Bool(0), {{u"vstrErr", wire::Value::Text(u"")}}));
    a.kind = Answer::Kind::kCloseAfter;
    return a;
  });
  auto qc = CreateQcArtQc();
  ASSERT_EQ(qc->Delete(1, Db().get(), err.inout(), &b), com::S_OK);
  // Gives the host time to close, so that the next call meets a connection already closed. A close
  // during the call would be a failed call instead.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(qc->Delete(2, Db().get(), err.inout(), &b), com::S_OK);
  // Five calls from the loop and two here: 5 + 2 = 7. An eighth would mean that a call was sent
  // twice.
  EXPECT_EQ(host_->Calls().size(), 7u);

  // Another thread has a connection of its own.
  std::thread([&] {
    auto other = CreateQcArtQc();
    com::Bstr e2;
    com::VARIANT_BOOL b2 = 0;
    EXPECT_EQ(other->Delete(3, Db().get(), e2.inout(), &b2), com::S_OK);
    // The count is per thread, so it is 1 here although the main thread has its own connection.
    EXPECT_EQ(remote::ThreadConnectsTo(kClsidQC_ArtQc), 1u);
  }).join();
}

TEST_F(ProxyTest, AProxyIsCalledOnTheThreadThatMadeIt) {
  auto qc = CreateQcArtQc();
  com::HRESULT h = com::S_OK;
  std::thread([&] {
    com::Bstr err;
    com::VARIANT_BOOL b = 0;
    h = qc->Delete(1, Db().get(), err.inout(), &b);
  }).join();
  EXPECT_EQ(h, remote::RPC_E_WRONG_THREAD);
  // The refusal comes before anything is sent, so the host has no call to carry out.
  EXPECT_TRUE(host_->Calls().empty());
}

TEST_F(ProxyTest, RefusalsAndUnreadableAnswersBecomeRemoteCallFailures) {
  struct Case {
    unsigned status;
    const char* body;
    com::HRESULT want;
    const char16_t* says;
  } cases[] = {
      {503, "server busy", remote::RPC_S_SERVER_TOO_BUSY, u"server busy"},
      {401, "", com::E_ACCESSDENIED, u"401"},
      {400, "unknown parameter \"x\"", remote::RPC_S_CALL_FAILED, u"unknown parameter"},
      {200, "not json", remote::RPC_S_CALL_FAILED, u"unreadable"},
  };
  auto qc = CreateQcArtQc();
  for (const Case& c : cases) {
    // The status and body change with each case while the proxy stays the same, so a refusal must
    // also leave it usable for the next call. For 401 the body is empty, and the description has
    // to carry the status number instead.
    Serve([&](const auto&) {
      Answer a = Reply(c.body);
      a.status = c.status;
      return a;
    });
    com::Bstr err;
    com::VARIANT_BOOL b = 0;
    com::ClearErrorInfo();
    EXPECT_EQ(qc->Delete(1, Db().get(), err.inout(), &b), c.want) << c.status;
    com::ErrorRecord rec;
    ASSERT_EQ(com::GetErrorInfo(&rec), com::S_OK);
    EXPECT_NE(rec.description.find(c.says), std::u16string::npos) << Utf8(rec.description);
  }
}

}  // namespace
}  // namespace orlinde::test
