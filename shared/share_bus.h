// The routines the ERP's components share: connection settings and error reports. (The
// component's own routines, which run inside its call frame, are in component/messages.h and
// component/usage_log.h.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ado/ado.h"
#include "platform/com/bstr.h"
#include "platform/com/error.h"

namespace orlinde {

// Event source and event identifier of the component's error reports.
inline constexpr char16_t kEventSource[] = u"Orlinde";
inline constexpr std::uint32_t kEventId = 1;

// The source our own run-time faults carry, as the project that raised them.
inline constexpr char16_t kErrSource[] = u"Orlinde";

// Each connection setting is read into a buffer of this many bytes, its terminating NUL
// included: a longer value is not read at all.
inline constexpr std::size_t kSettingBufferBytes = 255;

// The connection string for the ERP database `db`, built from the server, login and password
// under HKLM\SoftWare\Tobrenvik\Vantrel\<db>. Registry failures are reported to the event log
// (under `eventSource`) and leave the value empty. A fault inside raises com::Error with the
// fault's number plus 0x80040000 (or an overflow fault), so call it inside a trapped region.
std::u16string GetCnnString(std::u16string_view db, std::u16string_view eventSource = kEventSource);

// Opens `cnn` on GetCnnString(db, eventSource). The settings and the provider they name come
// from one reading of the registry, made now. Faults as GetCnnString's and the open's.
void OpenConnection(ado::Connection& cnn, std::u16string_view db,
                    std::u16string_view eventSource = kEventSource);

// Writes the five-line error report for `fault` under `label` and returns the one-line error
// text "<number>-<description>-<source>-<label>". Never raises.
std::u16string LogError(std::u16string_view label, const com::Error& fault,
                        std::u16string_view eventSource = kEventSource) noexcept;

}  // namespace orlinde
