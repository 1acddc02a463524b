// The wire's decoding, as the application server reads requests and clients read answers:
// any bytes give a request or a one-line reason; a decoded request encodes to a document that
// decodes to the same encoding; every value either becomes an argument of each declared type
// or is refused with a reason. The same bytes as an answer: accepted only when they are JSON,
// and then read back the same after encoding; else a one-line reason. Read as a client reads
// it, whole or in pieces, the same refusal or the same recordsets. A request read in one pass
// reads as the tree reads it.
#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/com/error.h"
#include "platform/com/types.h"
#include "platform/com/utf.h"
#include "platform/wire/com_values.h"
#include "platform/wire/wire.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

// A recordset value as the client's recordset holds it, or why it cannot be one.
std::string Made(const wire::Value& v) {
  if (v.kind != wire::Value::Kind::Recordset) return wire::EncodeValue(v);
  try {
    ado::Recordset rs = wire::BuildRecordset(*v.table);
    return wire::EncodeValue(wire::ReadValue(com::Variant::Dispatch(rs.get()).raw()));
  } catch (const com::Error& e) {
    return "error " + std::to_string(e.hresult()) + com::Utf16ToUtf8(e.description());
  }
}

void DecodeAsAnswer(std::string_view body) {
  static const wire::MethodShape kShape = [] {
    wire::MethodShape m;
    m.name = u"GetContent";
    m.params = {{u"vlngArtID", com::VT_I4, com::PARAMFLAG_FIN, u""},
                {u"vstrErr", com::VT_BSTR, com::PARAMFLAG_FIN | com::PARAMFLAG_FOUT, u""},
                {u"vvarImage", com::VT_VARIANT, com::PARAMFLAG_FIN | com::PARAMFLAG_FOUT, u""}};
    m.retvalVt = com::VT_DISPATCH;
    return m;
  }();
  wire::CallOutcome o;
  std::string refused;
  try {
    o = wire::DecodeOutcome(body, kShape);
  } catch (const wire::DecodeError& e) {
    refused = e.what();
    FUZZ_CHECK(!refused.empty() && refused.find('\n') == std::string::npos);
  }
  // Read as a client reads it, recordsets straight into their cells: the same refusal, or
  // the same recordsets.
  wire::CallOutcome straight;
  try {
    straight = wire::DecodeOutcomeForClient(body, kShape);
    FUZZ_CHECK(refused.empty());
  } catch (const wire::DecodeError& e) {
    FUZZ_CHECK(refused == e.what());
  }
  // And so when it arrives in pieces, cut wherever they fall.
  wire::CallOutcome arrived;
  const std::size_t piece = 1 + body.size() % 13;
  std::size_t at = 0;
  const wire::ReadMore more = [&](char* to, std::size_t room) {
    const std::size_t n = std::min({piece, room, body.size() - at});
    std::memcpy(to, body.data() + at, n);
    at += n;
    return n;
  };
  try {
    arrived = wire::DecodeOutcomeForClient(more, 0, kShape);
    FUZZ_CHECK(refused.empty());
  } catch (const wire::DecodeError& e) {
    FUZZ_CHECK(refused == e.what());
  }
  if (!refused.empty()) return;
  FUZZ_CHECK(Made(arrived.result) == Made(o.result));
  FUZZ_CHECK(arrived.out.size() == o.out.size());
  FUZZ_CHECK(Made(straight.result) == Made(o.result));
  FUZZ_CHECK(straight.out.size() == o.out.size());
  for (std::size_t i = 0; i < o.out.size() && i < straight.out.size(); ++i) {
    FUZZ_CHECK(Made(straight.out[i].second) == Made(o.out[i].second));
  }
  FUZZ_CHECK(nlohmann::json::accept(body.begin(), body.end()));
  const std::string again = wire::EncodeOutcome(o);
  FUZZ_CHECK(wire::EncodeOutcome(wire::DecodeOutcome(again, kShape)) == again);
}

}  // namespace

ORLINDE_FUZZ_TARGET(wire_request) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  DecodeAsAnswer(body);
  // The one-pass reading of the usual requests and the tree give one result or one refusal.
  std::string byTree;
  try {
    byTree = wire::EncodeRequest(wire::DecodeRequestThroughTree(body));
  } catch (const wire::DecodeError& e) {
    byTree = std::string("refused: ") + e.what();
  }
  wire::CallRequest r;
  try {
    r = wire::DecodeRequest(body);
  } catch (const wire::DecodeError& e) {
    std::string_view why = e.what();
    FUZZ_CHECK(!why.empty() && why.find('\n') == std::string_view::npos);
    FUZZ_CHECK(byTree == "refused: " + std::string(why));
    return;
  }
  FUZZ_CHECK(wire::EncodeRequest(r) == byTree);
  const std::string again = wire::EncodeRequest(r);
  FUZZ_CHECK(wire::EncodeRequest(wire::DecodeRequest(again)) == again);
  static const wire::ParamShape kShapes[] = {
      {u"vlngArtID", com::VT_I4, com::PARAMFLAG_FIN, u""},
      {u"vstrDB", com::VT_BSTR, com::PARAMFLAG_FIN, u""},
      {u"vblnClear", com::VT_BOOL, com::PARAMFLAG_FIN, u""},
      {u"vvarImage", com::VT_VARIANT, com::PARAMFLAG_FIN, u""},
      {u"vrstDetail", com::VT_DISPATCH, com::PARAMFLAG_FIN, u"_Recordset"},
  };
  for (const auto& [name, value] : r.params) {
    for (const auto& shape : kShapes) {
      try {
        wire::ToArgument(value, shape);
      } catch (const wire::DecodeError& e) {
        FUZZ_CHECK(e.what()[0] != '\0');
      }
    }
  }
}
