// The call frame every voting method and routine of the component runs in: the result preset,
// the fault trap, the object context, the three exits with their clean-up and votes.
//
// A method names its label, its clean-up kind, its result and its error text, lists the
// objects it may hold in the order the clean-up releases them, and runs its steps in a body
// that ends through one of the exits:
//
//   HRESULT QC_ArtQc::GetAQLRst(BSTR vstrDB, BSTR* vstrErr, ado::_Recordset** result) {
//     frame::Frame f(u"Orlinde.GetAQLRst", frame::Cleanup::kPlain, result, vstrErr);
//     const std::u16string db(com::BstrView(vstrDB));
//     ado::Recordset rst;
//     ado::Connection cnn;
//     f.Holds(rst, cnn);
//     return f.Run([&] {
//       cnn = ado::Connection::Create();
//       OpenConnection(cnn, db);
//       rst = ado::Recordset::Create();
//       rst.SetCursorLocation(ado::adUseClient);
//       rst.Open(u"Select Distinct AQL From QC_Sample Order By AQL", cnn);
//       f.HandOver(rst);
//       cnn.Close();
//       cnn.Release();
//       return f.Succeed();
//     });
//   }
//
// What the frame does:
// - Construction presets the result (False, no recordset). Nothing else is touched.
// - Run arms the trap and obtains the object context; outside one that is run-time error 91.
// - Succeed() votes SetComplete, then a Boolean result becomes True. Whatever the success
//   path must release comes before it, in the body, in the method's own order.
// - Fail() is the failure exit: clean-up, then SetAbort; Fail(text) first writes the text
//   into the error text. Abort() votes SetAbort without clean-up.
// - Any fault in the body (a thrown com::Error, or any other exception) is the fault exit:
//   the error text becomes LogError(label, fault), then clean-up and SetAbort.
// - Clean-up takes each held object on its own, in the order of Holds: a recordset or a
//   connection that is held is closed when its State is open, then released; a sibling
//   object that is held is released. An object not held skips only its own step.
// - Plain clean-up runs as written. In the failure exit the trap is still armed, so a fault
//   there is a fault exit, whose clean-up starts again from the first object. A fault in the
//   fault exit's clean-up (SetAbort without a context, say) is not trapped: Run returns it as
//   a failed call with its error info; RunRaising lets it propagate to the calling method.
// - Tolerant clean-up abandons a step that faults and goes on with the next one (a fault
//   while reading a State still lets the close be tried); SetAbort is always attempted and
//   the call returns its failure value.
// - HandOver(rst) disconnects the recordset, makes it the result and drops the method's own
//   reference, so it must come before the connection is closed. A handed-over recordset stays
//   the result of a later fault exit, unless the call ends as a failed call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/ado/ado.h"
#include "platform/com/bstr.h"
#include "platform/com/error.h"
#include "platform/com/types.h"
#include "platform/com/unknown.h"
#include "platform/complus/complus.h"
#include "shared/share_bus.h"

namespace orlinde::frame {

enum class Cleanup { kPlain, kTolerant };

// Replaces the text behind an in/out BSTR argument. Throws com::Error on exhaustion.
void Assign(com::BSTR* out, std::u16string_view text);

// The trap's view of any exception: a com::Error as it is, std::bad_alloc as "Out of memory"
// (7), anything else as an internal error (51) with its message.
com::Error Trapped(std::exception_ptr e);

// How a body left: only the frame's exits make one, so every path of a body ends in an exit.
class Exit {
 private:
  friend class Frame;
  Exit() = default;
};

class Frame {
 public:
  // The label is kept as a view: a method passes its literal.
  Frame(std::u16string_view label, Cleanup kind, com::VARIANT_BOOL* result, com::BSTR* err);
  Frame(std::u16string_view label, Cleanup kind, ado::_Recordset** result, com::BSTR* err);
  // For routines: the Boolean result of a routine is a plain bool.
  Frame(std::u16string_view label, Cleanup kind, bool* result, com::BSTR* err);
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ~Frame() = default;

  // The objects the clean-up takes care of, in its order. Each must outlive Run.
  template <class... Held>
  void Holds(Held&... held) {
    static_assert(sizeof...(Held) <= kMaxHeld, "a frame holds at most kMaxHeld objects");
    (Hold(held), ...);
  }

  // Runs the body in the frame. Returns S_OK, or the failed call of a fault the frame could
  // not trap (its HRESULT, with the thread's error info set).
  template <class Body>
  com::HRESULT Run(Body&& body) noexcept {
    try {
      RunRaising(std::forward<Body>(body));
      return com::S_OK;
    } catch (...) {
      return FailedCall(std::current_exception());
    }
  }

  // As Run, but a fault the frame could not trap propagates as com::Error, into the trap of
  // the method that called this routine.
  template <class Body>
  void RunRaising(Body&& body) {
    static_assert(std::is_same_v<decltype(body()), Exit>, "a body ends through an exit");
    // Made only when something faulted: an error is a handful of strings.
    std::optional<com::Error> fault;
    try {
      ObtainContext();
      (void)body();
    } catch (...) {
      fault.emplace(Trapped(std::current_exception()));
    }
    if (fault) FaultExit(*fault);
  }

  // The context of the call, obtained when Run began.
  complus::IObjectContext* Context() const { return ctx_.get(); }

  // The exits.
  [[nodiscard]] Exit Succeed();
  [[nodiscard]] Exit Fail();
  [[nodiscard]] Exit Fail(std::u16string_view message);
  [[nodiscard]] Exit Abort();

  // Votes on the call's context; error 91 without one.
  void SetComplete();
  void SetAbort();

  // Makes the recordset the result: disconnected first, the method's own reference dropped.
  void HandOver(ado::Recordset& rst);
  // Makes the recordset the result as it is (one that is already disconnected).
  void SetResult(ado::Recordset& rst);

  std::u16string_view label() const { return label_; }

 private:
  // A method holds a handful of objects; kept in place, a frame costs no allocation for them.
  static constexpr std::size_t kMaxHeld = 6;
  struct Step {
    void* object;
    void (*clean)(void* object, Cleanup kind);
  };
  void Add(Step step);
  void Hold(ado::Recordset& rst) { Add({&rst, &CleanOpened<ado::Recordset>}); }
  void Hold(ado::Connection& cnn) { Add({&cnn, &CleanOpened<ado::Connection>}); }
  template <class T>
  void Hold(com::ComPtr<T>& obj) {
    Add({&obj, [](void* p, Cleanup) { static_cast<com::ComPtr<T>*>(p)->Reset(); }});
  }
  // Closes a held recordset or connection that is open, then releases it.
  template <class Opened>
  static void CleanOpened(void* p, Cleanup kind);

  void ObtainContext();
  void CleanUp();  // the held objects, then SetAbort
  void FaultExit(const com::Error& fault);
  com::HRESULT FailedCall(std::exception_ptr e) noexcept;

  std::u16string_view label_;  // the method's label, a literal
  Cleanup kind_;
  com::VARIANT_BOOL* boolResult_ = nullptr;
  ado::_Recordset** rstResult_ = nullptr;
  bool* routineResult_ = nullptr;
  com::BSTR* err_;
  com::ComPtr<complus::IObjectContext> ctx_;
  std::array<Step, kMaxHeld> steps_{};
  std::size_t held_ = 0;
};

// The trap alone, for the gates that neither hold a context nor vote: a fault is reported
// under `label` (its text dropped) and the result is `fallback`.
template <class R, class Body>
R TrapOnly(std::u16string_view label, R fallback, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    (void)LogError(label, Trapped(std::current_exception()));
    return fallback;
  }
}

}  // namespace orlinde::frame
