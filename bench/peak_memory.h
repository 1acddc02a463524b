// Peak resident memory of one call: the growth of the process's high-water mark over its
// resident size just before the call.
#pragma once

#include <cstdint>
#include <functional>

namespace orlinde::bench {

// Fixes malloc's mmap threshold, so that large blocks go back to the system when freed and
// the next measurement starts from a clean slate. Call once, after the timings.
void PrepareAllocatorForPeaks();
// The call's peak in bytes above the resident size before it; -1 when the kernel offers no
// way to reset the high-water mark.
std::int64_t PeakDuring(const std::function<void()>& call);

}  // namespace orlinde::bench
