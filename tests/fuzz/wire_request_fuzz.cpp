// The wire's decoding, as the application server reads requests and clients read answers:
// any bytes give a request or a one-line reason; a decoded request encodes to a document that
// decodes to the same encoding; every value either becomes an argument of each declared type
// or is refused with a reason. The same bytes as an answer: accepted only when they are JSON,
// and then read back the same after encoding; else a one-line reason.
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/com/types.h"
#include "platform/wire/com_values.h"
#include "platform/wire/wire.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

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
  try {
    o = wire::DecodeOutcome(body, kShape);
  } catch (const wire::DecodeError& e) {
    std::string_view why = e.what();
    FUZZ_CHECK(!why.empty() && why.find('\n') == std::string_view::npos);
    return;
  }
  FUZZ_CHECK(nlohmann::json::accept(body.begin(), body.end()));
  const std::string again = wire::EncodeOutcome(o);
  FUZZ_CHECK(wire::EncodeOutcome(wire::DecodeOutcome(again, kShape)) == again);
}

}  // namespace

ORLINDE_FUZZ_TARGET(wire_request) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  DecodeAsAnswer(body);
  wire::CallRequest r;
  try {
    r = wire::DecodeRequest(body);
  } catch (const wire::DecodeError& e) {
    std::string_view why = e.what();
    FUZZ_CHECK(!why.empty() && why.find('\n') == std::string_view::npos);
    return;
  }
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
