/*
 * Builds, borrows, locks, copies and destroys one-dimensional byte vectors in SAFEARRAY form. A
 * vector is two heap blocks, descriptor and data, and the lock count in the descriptor ties the
 * calls together: SafeArrayAccessData raises it, SafeArrayUnaccessData lowers it, and
 * SafeArrayDestroy refuses while it is above zero. A borrowed descriptor shares the data of
 * another array and frees only itself.
 */
#include <cstdlib>
#include <cstring>

#include "platform/com/variant.h"
#include "platform/com/variant_detail.h"

namespace com {

bool IsByteVector(const SAFEARRAY* sa) {
  return sa && sa->cDims == 1 && sa->cbElements == 1;
}

namespace detail {

SAFEARRAY* NewByteVector(std::int32_t lbound, std::uint32_t count) {
  auto* sa = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
  if (!sa) return nullptr;
  // An empty vector still gets a one-byte block, so a null pvData here means the allocation
  // failed.
  sa->pvData = std::malloc(count ? count : 1);
  if (!sa->pvData) {
    std::free(sa);
    return nullptr;
  }
  sa->cDims = 1;
  sa->cbElements = 1;
  sa->rgsabound[0].cElements = count;
  sa->rgsabound[0].lLbound = lbound;
  return sa;
}

}  // namespace detail

using detail::NewByteVector;

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, std::int32_t lbound, std::uint32_t count) {
  if (vt != VT_UI1) return nullptr;
  SAFEARRAY* sa = NewByteVector(lbound, count);
  if (sa && count) std::memset(sa->pvData, 0, count);
  return sa;
}

// The bytes are left uninitialised: the caller must write all of them before anything reads them.
SAFEARRAY* SafeArrayCreateByteVectorToFill(std::uint32_t count) {
  return NewByteVector(0, count);
}

SAFEARRAY* SafeArrayBorrow(const SAFEARRAY* of) {
  if (!of || !IsByteVector(of)) return nullptr;
  auto* sa = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
  if (!sa) return nullptr;
  *sa = *of;
  // This flag makes SafeArrayDestroy leave pvData alone, so the source must outlive the borrowed
  // descriptor. The lock count restarts at zero because locks on the source are not released
  // through this one.
  sa->fFeatures = FADF_STATIC;
  sa->cLocks = 0;
  return sa;
}

HRESULT SafeArrayDestroy(SAFEARRAY* sa) {
  if (!sa) return S_OK;
  if (sa->cLocks) return DISP_E_ARRAYISLOCKED;
  if (!(sa->fFeatures & FADF_STATIC)) std::free(sa->pvData);
  std::free(sa);
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* sa, void** data) {
  if (!sa || !data) return E_INVALIDARG;
  ++sa->cLocks;
  *data = sa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* sa) {
  if (!sa) return E_INVALIDARG;
  if (sa->cLocks == 0) return E_UNEXPECTED;
  --sa->cLocks;
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* sa, std::uint32_t dim, std::int32_t* out) {
  if (!sa || !out) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *out = sa->rgsabound[0].lLbound;
  return S_OK;
}

// The bound is inclusive: lower bound 1 with 5 elements gives 5, and an empty vector from 0 gives
// -1.
HRESULT SafeArrayGetUBound(SAFEARRAY* sa, std::uint32_t dim, std::int32_t* out) {
  if (!sa || !out) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *out = static_cast<std::int32_t>(static_cast<std::int64_t>(sa->rgsabound[0].lLbound) +
                                   sa->rgsabound[0].cElements - 1);
  return S_OK;
}

// A null source copies to null with S_OK. The copy owns its data, keeps the lower bound and starts
// unlocked, whatever the locks and flags of the source.
HRESULT SafeArrayCopy(SAFEARRAY* sa, SAFEARRAY** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!sa) return S_OK;
  if (!IsByteVector(sa)) return E_INVALIDARG;
  SAFEARRAY* copy = NewByteVector(sa->rgsabound[0].lLbound, sa->rgsabound[0].cElements);
  if (!copy) return E_OUTOFMEMORY;
  if (sa->rgsabound[0].cElements) {
    std::memcpy(copy->pvData, sa->pvData, sa->rgsabound[0].cElements);
  }
  *out = copy;
  return S_OK;
}

}  // namespace com
