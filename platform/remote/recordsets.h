// Values of a host's answer as the COM values a local call would have given: the declared
// type of a parameter decides a scalar's type, and a recordset becomes a client-side
// recordset with the fields' own names, types and sizes (wire::BuildRecordset).
#pragma once

#include "platform/ado/ado.h"
#include "platform/com/variant.h"
#include "platform/wire/values.h"

namespace remote {

// Throws com::Error when the value cannot be one of the declared type.
com::Variant ToVariant(const wire::Value& v, com::VARTYPE declared);

}  // namespace remote
