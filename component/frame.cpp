/*
 * Carries a component call from entry to exit: the result is cleared at the start, the objects to
 * be closed are listed as they are registered, and the outcome becomes a vote on the object
 * context. Fail closes the held objects in registration order and then votes to abort, while
 * Succeed votes first and then sets the result. A fault is logged and written to the error text
 * before the same cleanup. The cleanup kind decides whether errors during cleanup escape (plain)
 * or are swallowed (tolerant). A context must have been obtained before any vote.
 */
#include "component/frame.h"

#include <new>
#include <stdexcept>

#include "platform/com/utf.h"

namespace orlinde::frame {

// The new string is allocated before the old one is freed, so a failed allocation leaves the
// caller's text intact. The target must hold null or a valid BSTR, since it is freed.
void Assign(com::BSTR* out, std::u16string_view text) {
  if (!out) return;
  com::BSTR fresh = com::SysAllocStringLen(text.data(), static_cast<std::uint32_t>(text.size()));
  if (!fresh) throw com::RuntimeError(com::kErrOutOfMemory, kErrSource);
  com::SysFreeString(*out);
  *out = fresh;
}

com::Error Trapped(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const com::Error& err) {
    return err;
  } catch (const std::bad_alloc&) {
    // Has to stand before the std::exception handler, which would otherwise catch it as an
    // internal error.
    return com::Error(com::kErrOutOfMemory, kErrSource, u"Out of memory");
  } catch (const std::exception& err) {
    return com::Error(com::kErrInternal, kErrSource,
                      u"Internal error: " + com::Utf8ToUtf16(err.what()));
  } catch (...) {
    return com::Error(com::kErrInternal, kErrSource, u"Internal error");
  }
}

Frame::Frame(std::u16string_view label, Cleanup kind, com::VARIANT_BOOL* result, com::BSTR* err)
    : label_(label), kind_(kind), boolResult_(result), err_(err) {
  if (boolResult_) *boolResult_ = com::VARIANT_FALSE;
}

Frame::Frame(std::u16string_view label, Cleanup kind, ado::_Recordset** result, com::BSTR* err)
    : label_(label), kind_(kind), rstResult_(result), err_(err) {
  // Overwritten without a release: what the caller's variable held on entry is not treated as a
  // reference.
  if (rstResult_) *rstResult_ = nullptr;
}

Frame::Frame(std::u16string_view label, Cleanup kind, bool* result, com::BSTR* err)
    : label_(label), kind_(kind), routineResult_(result), err_(err) {
  if (routineResult_) *routineResult_ = false;
}

void Frame::ObtainContext() {
  complus::IObjectContext* ctx = nullptr;
  const com::HRESULT h = complus::GetObjectContext(&ctx);
  ctx_ = com::ComPtr<complus::IObjectContext>::Attach(ctx);
  // A success code with a null pointer counts as a failure too.
  if (com::FAILED(h) || !ctx_) {
    ctx_.Reset();
    throw com::RuntimeError(com::kErrObjectNotSet, kErrSource);
  }
}

void Frame::SetComplete() {
  if (!ctx_) throw com::RuntimeError(com::kErrObjectNotSet, kErrSource);
  com::check(ctx_->SetComplete());
}

void Frame::SetAbort() {
  if (!ctx_) throw com::RuntimeError(com::kErrObjectNotSet, kErrSource);
  com::check(ctx_->SetAbort());
}

// The vote comes first, so if it raises, the result keeps the false set by the constructor.
Exit Frame::Succeed() {
  SetComplete();
  if (boolResult_) *boolResult_ = com::VARIANT_TRUE;
  if (routineResult_) *routineResult_ = true;
  return Exit();
}

Exit Frame::Fail() {
  CleanUp();
  return Exit();
}

Exit Frame::Fail(std::u16string_view message) {
  Assign(err_, message);
  return Fail();
}

// Votes only; held objects are not closed here, unlike in Fail.
Exit Frame::Abort() {
  SetAbort();
  return Exit();
}

void Frame::HandOver(ado::Recordset& rst) {
  rst.Disconnect();
  SetResult(rst);
}

// An earlier result is released before being replaced. Detach moves the reference out, so later
// cleanup finds the variable empty and leaves the handed-out recordset open.
void Frame::SetResult(ado::Recordset& rst) {
  if (!rstResult_) return;
  if (*rstResult_) (*rstResult_)->Release();
  *rstResult_ = rst.Detach();
}

void Frame::Add(Step step) {
  if (held_ == steps_.size()) throw std::logic_error("a frame holds at most kMaxHeld objects");
  steps_[held_++] = step;
}

// The untyped pointer lets recordsets and connections share one list of steps; it is the address
// of the caller's variable, so whatever that holds at cleanup time is what gets closed.
template <class Opened>
void Frame::CleanOpened(void* p, Cleanup kind) {
  auto& held = *static_cast<Opened*>(p);
  if (!held) return;
  if (kind == Cleanup::kPlain) {
    if (held.State() == ado::adStateOpen) held.Close();
  } else {
    // A State that cannot be read still lets the close be tried.
    bool open = true;
    try {
      open = held.State() == ado::adStateOpen;
    } catch (...) {
    }
    if (open) {
      try {
        held.Close();
      } catch (...) {
      }
    }
  }
  held.Release();
}
// The template body is visible only here, so each type cleaned this way needs its own
// instantiation line.
template void Frame::CleanOpened<ado::Recordset>(void*, Cleanup);
template void Frame::CleanOpened<ado::Connection>(void*, Cleanup);

void Frame::CleanUp() {
  if (kind_ == Cleanup::kPlain) {
    for (std::size_t i = 0; i < held_; ++i) steps_[i].clean(steps_[i].object, kind_);
    SetAbort();
    return;
  }
  // Each step has its own guard: if closing a recordset throws, the connection after it is still
  // closed and the abort vote still cast.
  for (std::size_t i = 0; i < held_; ++i) {
    try {
      steps_[i].clean(steps_[i].object, kind_);
    } catch (...) {
    }
  }
  try {
    SetAbort();
  } catch (...) {
  }
}

void Frame::FaultExit(const com::Error& fault) {
  const std::u16string text = LogError(label_, fault);
  try {
    Assign(err_, text);
  } catch (...) {
    // In tolerant mode a text that cannot be stored does not keep the cleanup from running.
    if (kind_ == Cleanup::kPlain) throw;
  }
  CleanUp();
}

// A result may already be out when a later step fails, as when GetContent hands over its items and
// closing the connection then throws.
com::HRESULT Frame::FailedCall(std::exception_ptr e) noexcept {
  // A failed call hands nothing out.
  if (rstResult_ && *rstResult_) {
    (*rstResult_)->Release();
    *rstResult_ = nullptr;
  }
  try {
    return Trapped(e).Report();
  } catch (...) {
    return com::E_FAIL;
  }
}

}  // namespace orlinde::frame
