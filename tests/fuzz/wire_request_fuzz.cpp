// The application server's request decoding: any bytes give a request or a one-line reason;
// a decoded request encodes to a document that decodes to the same encoding; every value
// either becomes an argument of each declared type or is refused with a reason.
#include <string_view>

#include "platform/com/types.h"
#include "platform/wire/com_values.h"
#include "platform/wire/wire.h"
#include "tests/fuzz/fuzz_target.h"

ORLINDE_FUZZ_TARGET(wire_request) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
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
