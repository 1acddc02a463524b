/*
 * Builds ADO errors from a number and the name of the object that raises them. ThrowAdo throws
 * what AdoError returns, and AdoError takes its text from AdoErrorText, so a returned error and a
 * thrown one are the same for equal arguments.
 */
#include "platform/ado/errors.h"

#include "platform/ado/ado.h"

namespace ado {

// The views point at string literals, so they stay valid for the whole run and a caller may keep
// one without copying it.
std::u16string_view AdoErrorText(std::int32_t number) {
  switch (number) {
    case adErrInvalidArgument:
      return u"Arguments are of the wrong type, are out of acceptable range, or are in conflict "
             u"with one another.";
    case adErrNoCurrentRecord:
      return u"Either BOF or EOF is True, or the current record has been deleted. Requested "
             u"operation requires a current record.";
    case adErrIllegalOperation:
      return u"Operation is not allowed in this context.";
    case adErrFeatureNotAvailable:
      return u"Current Recordset does not support updating. This may be a limitation of the "
             u"provider, or of the selected locktype.";
    case adErrItemNotFound:
      return u"Item cannot be found in the collection corresponding to the requested name or "
             u"ordinal.";
    case adErrObjectInCollection:
      return u"Object is already in collection. Cannot append.";
    case adErrObjectClosed:
      return u"Operation is not allowed when the object is closed.";
    case adErrObjectOpen:
      return u"Operation is not allowed when the object is open.";
    case adErrProviderNotFound:
      return u"Provider cannot be found. It may not be properly installed.";
    case adErrInvalidConnection:
      return u"The connection cannot be used to perform this operation. It is either closed or "
             u"invalid in this context.";
    // A number without a case gets this generic text, while AdoError still carries the number
    // itself; a new constant therefore needs its own case to be described.
    default:
      return u"Unspecified ADO error.";
  }
}

com::Error AdoError(std::int32_t number, std::u16string_view object) {
  // A run-time error number: it leaves a COM method as 0x800A0000 | number.
  return com::Error(number, u"ADODB." + std::u16string(object),
                    std::u16string(AdoErrorText(number)));
}

void ThrowAdo(std::int32_t number, std::u16string_view object) {
  throw AdoError(number, object);
}

}  // namespace ado
