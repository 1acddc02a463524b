/*
 * Opens connections, runs statements through them and hands back recordsets. Opening parses the
 * connection string, obtains a provider session and stamps it with a new generation. Direct and
 * command execution meet in ConnectionImpl::Run, which passes text and parameters to that session
 * and ties any rows to the connection and generation they came from. A command keeps its values in
 * params_ and, at the same index in objects_, the Parameter object a value came from, if any;
 * those objects are read again before each run. Connections, commands and parameters guard their
 * state with their own mu_, and a command's lock is taken before its connection's.
 */
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "platform/ado/connection_string.h"
#include "platform/ado/objects.h"
#include "platform/ado/sessions.h"

namespace ado {

using impl::CommandImpl;
using impl::ConnectionImpl;
using impl::ParameterImpl;
using impl::RecordsetImpl;

namespace impl {
namespace {

constexpr std::u16string_view kConnection = u"Connection";
constexpr std::u16string_view kCommand = u"Command";

// Whether an Execute's options leave the rows to the caller (adExecuteNoRecords asks for none).
bool RowsWanted(LONG options) {
  // -1 has all its bits set, adExecuteNoRecords among them, so it is tested first; otherwise
  // unspecified options would read as a request for no rows.
  return options == -1 || (options & adExecuteNoRecords) == 0;
}

// Removes every occurrence of the secrets from a message (a backend might echo its input).
std::u16string Scrub(std::u16string text, const std::vector<std::u16string>& secrets) {
  // Order matters: callers list the whole connection string first, because once a password inside
  // it were masked the full text would no longer match.
  for (const std::u16string& s : secrets) {
    // An empty entry would match at every position and the loop would never end.
    if (s.size() < 3) continue;
    for (std::size_t at = text.find(s); at != std::u16string::npos; at = text.find(s, at)) {
      text.replace(at, s.size(), u"****");
      // Continues after the four asterisks just written, so a secret made of asterisks is not
      // found again in its own replacement.
      at += 4;
    }
  }
  return text;
}

// The caller's VARIANT must be initialised, as its old content is released first. Counts are
// capped at the 32-bit maximum: 3,000,000,000 is reported as 2,147,483,647.
void SetRecordsAffected(VARIANT* out, std::int64_t n) {
  if (!out) return;
  com::VariantClear(out);
  out->vt = com::VT_I4;
  out->lVal = n > std::numeric_limits<std::int32_t>::max()
                  ? std::numeric_limits<std::int32_t>::max()
                  : static_cast<std::int32_t>(n);
}

// A connection string as parsed, with the secrets it holds. Parsing reads nothing but the
// text, so the last few texts this thread opened are kept as they parsed; one that did not
// parse is parsed (and refused) again.
struct Parsed {
  ConnectionString cs;
  // The whole text first, then the values of Password and PWD where present.
  std::vector<std::u16string> secrets;
  std::shared_ptr<const std::string> openKey;  // provider::OpenKey(cs), made once
};

// Matches texts by exact code units, so two spellings of one string are kept separately. The list
// belongs to the thread and needs no lock, and the shared pointer keeps a result valid for its
// user after its entry has been dropped.
std::shared_ptr<const Parsed> ParseKept(std::u16string_view text) {
  struct Kept {
    std::u16string text;
    std::shared_ptr<const Parsed> parsed;
  };
  constexpr std::size_t kKept = 8;
  thread_local std::vector<Kept> kept;
  for (const Kept& k : kept) {
    // The sizes are compared first, since memcmp would otherwise read past the shorter text.
    if (k.text.size() == text.size() &&
        std::memcmp(k.text.data(), text.data(), text.size() * sizeof(char16_t)) == 0) {
      return k.parsed;
    }
  }
  auto p = std::make_shared<Parsed>(
      Parsed{ConnectionString::Parse(text), {std::u16string(text)}, nullptr});
  for (const char16_t* key : {u"Password", u"PWD"}) {
    if (auto v = p->cs.Get(key)) p->secrets.push_back(*v);
  }
  p->openKey = std::make_shared<const std::string>(provider::OpenKey(p->cs));
  // Drops the entry added longest ago, not the one least recently used: a hit does not move its
  // entry. With eight kept, a ninth text displaces the first. A throw from Parse or OpenKey comes
  // before this point and leaves the list as it was.
  if (kept.size() >= kKept) kept.erase(kept.begin());
  kept.push_back(Kept{std::u16string(text), p});
  return p;
}

}  // namespace

// VariantCopyInd follows VT_BYREF, so the result holds the value itself and does not depend on the
// caller's variable staying alive or unchanged.
com::Variant Deref(const VARIANT& v) {
  com::Variant r;
  com::check(com::VariantCopyInd(r.out(), &v));
  return r;
}

// ---- Connection -----------------------------------------------------------------------------

HRESULT ConnectionImpl::Open(BSTR connectionString, BSTR user, BSTR password, LONG) {
  return com::Guard([&] {
    std::lock_guard lock(mu_);
    OpenLocked(com::BstrView(connectionString), user, password);
    return com::S_OK;
  });
}

// Lets exceptions through, where Open turns them into an HRESULT. The null user and password have
// length zero, so this takes the kept-parse path.
void ConnectionImpl::OpenText(std::u16string_view connectionString) {
  std::lock_guard lock(mu_);
  OpenLocked(connectionString, nullptr, nullptr);
}

// The caller holds mu_. Without separate credentials the kept parse and its ready key are used;
// with them the text is parsed afresh, so the overlaid values never enter the per-thread list.
// When opening fails, session_ and the generation stay as they were, and a com::Error is rethrown
// with the secrets masked.
void ConnectionImpl::OpenLocked(std::u16string_view text, BSTR user, BSTR password) {
  if (session_) ThrowAdo(adErrObjectOpen, kConnection);
  if (com::SysStringLen(user) == 0 && com::SysStringLen(password) == 0) {
    std::shared_ptr<const Parsed> parsed;
    try {
      parsed = ParseKept(text);
      provider::OpenedSession opened = provider::OpenKeyedSession(parsed->cs, parsed->openKey);
      session_ = std::move(opened.session);
      // The number sets this open apart from earlier ones: a recordset bound to generation 3 gets
      // no session from SessionOf once a close and reopen has moved on to 4.
      live_.store(++generation_, std::memory_order_release);
    } catch (const com::Error& e) {
      // A string that did not parse is a secret as a whole.
      throw com::Error(
          e.number(), e.source(),
          Scrub(e.description(),
                parsed ? parsed->secrets : std::vector<std::u16string>{std::u16string(text)}));
    }
    return;
  }
  // Lives outside the try so the handler can mask whatever was gathered before the throw: the text
  // alone if parsing fails, the effective passwords as well after that.
  std::vector<std::u16string> secrets{std::u16string(text)};
  try {
    ConnectionString cs = ConnectionString::Parse(text);
    // A separate credential replaces the value under the same key in the text; an empty one leaves
    // the text's own in force.
    if (com::SysStringLen(user) != 0) cs.Set(u"User ID", com::BstrView(user));
    if (com::SysStringLen(password) != 0) cs.Set(u"Password", com::BstrView(password));
    for (const char16_t* key : {u"Password", u"PWD"}) {
      if (auto p = cs.Get(key)) secrets.push_back(*p);
    }
    provider::OpenedSession opened = provider::OpenSession(cs);
    session_ = std::move(opened.session);
    live_.store(++generation_, std::memory_order_release);
  } catch (const com::Error& e) {
    throw com::Error(e.number(), e.source(), Scrub(e.description(), secrets));
  }
}

HRESULT ConnectionImpl::Close() {
  return com::Guard([&] {
    // Declared before the lock and therefore destroyed after it, so the session is let go with mu_
    // already free.
    std::shared_ptr<provider::Session> released;
    std::lock_guard lock(mu_);
    if (!session_) ThrowAdo(adErrObjectClosed, kConnection);
    // An enlisted session stays with its transaction; any other goes back to its pool.
    live_.store(0, std::memory_order_release);
    released = std::move(session_);
    return com::S_OK;
  });
}

HRESULT ConnectionImpl::get_State(LONG* out) {
  if (!out) return com::E_POINTER;
  std::lock_guard lock(mu_);
  *out = session_ ? adStateOpen : adStateClosed;
  return com::S_OK;
}

// Session and generation are read under one lock, so the pair belongs to a single open. The shared
// pointer keeps the session alive if the connection closes meanwhile.
ConnectionImpl::Bound ConnectionImpl::Bind() const {
  std::lock_guard lock(mu_);
  if (!session_) ThrowAdo(adErrInvalidConnection, kConnection);
  return {session_, generation_};
}

std::shared_ptr<provider::Session> ConnectionImpl::SessionOf(std::uint64_t generation) const {
  std::lock_guard lock(mu_);
  // Close leaves generation_ unchanged but empties session_, so a closed connection yields null
  // here just as an outdated generation does.
  return generation == generation_ ? session_ : nullptr;
}

com::ComPtr<_Recordset> ConnectionImpl::Run(std::u16string_view text,
                                            std::span<const provider::Param> params,
                                            VARIANT* recordsAffected, bool wantRows,
                                            bool closedIsInvalid) {
  Bound b;
  {
    // The lock covers only the copying of the binding. The statement runs without it, so Close on
    // another thread need not wait, and b.session keeps the session alive until the end.
    std::lock_guard lock(mu_);
    if (!session_)
      ThrowAdo(closedIsInvalid ? adErrInvalidConnection : adErrObjectClosed,
               closedIsInvalid ? kCommand : kConnection);
    b = {session_, generation_};
  }
  provider::ExecResult r = b.session->Execute(text, params);
  SetRecordsAffected(recordsAffected, r.rowsAffected);
  if (!wantRows) return nullptr;
  com::ComPtr<RecordsetImpl> rs = com::MakeObject<RecordsetImpl>();
  // A statement that returns no rows, such as an update, still gives the caller a Recordset, but
  // one that was not opened.
  if (r.returnsRows) {
    rs->OpenForwardOnly(std::move(r.rowset), com::ComPtr<ConnectionImpl>(this), b.generation);
  }
  return com::ComPtr<_Recordset>(rs);
}

HRESULT ConnectionImpl::Execute(BSTR commandText, VARIANT* recordsAffected, LONG options,
                                _Recordset** out) {
  // Cleared before anything can fail, so an error leaves null and not a stale pointer.
  if (out) *out = nullptr;
  return com::Guard([&] {
    com::ComPtr<_Recordset> rs =
        ExecuteText(com::BstrView(commandText), recordsAffected, options, out != nullptr);
    if (out) *out = rs.Detach();
    return com::S_OK;
  });
}

com::ComPtr<_Recordset> ConnectionImpl::ExecuteText(std::u16string_view commandText,
                                                    VARIANT* recordsAffected, LONG options,
                                                    bool wantRows) {
  // Rows need both a caller with somewhere to put them and options that do not decline them;
  // otherwise no Recordset is created.
  return Run(commandText, {}, recordsAffected, wantRows && RowsWanted(options), false);
}

// ---- Parameter ------------------------------------------------------------------------------

HRESULT ParameterImpl::get_Value(VARIANT* out) {
  if (!out) return com::E_POINTER;
  return com::Guard([&] {
    std::lock_guard lock(mu_);
    // VariantCopy clears its destination first, which on an uninitialised out argument would act
    // on garbage.
    com::VariantInit(out);
    com::check(com::VariantCopy(out, &value_.raw()));
    return com::S_OK;
  });
}

HRESULT ParameterImpl::put_Value(VARIANT v) {
  return com::Guard([&] {
    // Copied before the lock is taken, so a failed copy leaves the old value in place.
    com::Variant copy = Deref(v);
    std::lock_guard lock(mu_);
    value_ = std::move(copy);
    return com::S_OK;
  });
}

provider::Param ParameterImpl::Snapshot() const {
  std::lock_guard lock(mu_);
  return {type_, value_};
}

// ---- Command --------------------------------------------------------------------------------

HRESULT CommandImpl::putref_ActiveConnection(_Connection* cn) {
  return com::Guard([&] {
    com::ComPtr<ConnectionImpl> c;
    if (cn) {
      // Run is called directly on the implementation, so any other _Connection is refused. A null
      // cn detaches the command, and Execute then fails until another connection is set.
      auto* impl = Own<ConnectionImpl>(cn);
      if (!impl) ThrowAdo(adErrInvalidArgument, kCommand);
      c = com::ComPtr<ConnectionImpl>(impl);
    }
    std::lock_guard lock(mu_);
    connection_ = std::move(c);
    return com::S_OK;
  });
}

HRESULT CommandImpl::put_CommandText(BSTR text) {
  return com::Guard([&] {
    SetText(com::BstrView(text));
    return com::S_OK;
  });
}

void CommandImpl::SetText(std::u16string_view text) {
  std::lock_guard lock(mu_);
  text_.assign(text);
}

HRESULT CommandImpl::CreateParameter(BSTR name, DataTypeEnum type, ParameterDirectionEnum dir,
                                     LONG size, VARIANT value, _Parameter** out) {
  if (!out) return com::E_POINTER;
  *out = nullptr;
  return com::Guard([&] {
    // Input parameters only: nothing here can give a value back.
    if (dir != adParamInput) ThrowAdo(adErrInvalidArgument, u"Parameter");
    // The parameter is not attached to this command; it takes part in execution only after
    // AppendParameter.
    auto p = com::MakeObject<ParameterImpl>(std::u16string(com::BstrView(name)), type, size,
                                            Deref(value));
    *out = p.Detach();
    return com::S_OK;
  });
}

HRESULT CommandImpl::AppendParameter(_Parameter* p) {
  return com::Guard([&] {
    auto* impl = Own<ParameterImpl>(p);
    if (!impl) ThrowAdo(adErrInvalidArgument, kCommand);
    provider::Param now = impl->Snapshot();
    std::lock_guard lock(mu_);
    params_.push_back(std::move(now));
    // AddInput extends params_ alone, so objects_ may lag behind; resizing fills the gap with
    // nulls. After two AddInput calls and one append, params_ has three entries and objects_ holds
    // null, null, impl.
    objects_.resize(params_.size());
    objects_.back() = com::ComPtr<ParameterImpl>(impl);
    anyObjects_ = true;
    return com::S_OK;
  });
}

void CommandImpl::AddInput(DataTypeEnum type, ParameterDirectionEnum dir, com::Variant value) {
  if (dir != adParamInput) ThrowAdo(adErrInvalidArgument, u"Parameter");
  // A reference is resolved now, because the variable it points to may be gone by the time the
  // command runs.
  if (value.vt() & com::VT_BYREF) value = Deref(value.raw());
  std::lock_guard lock(mu_);
  // A statement's parameters come one after another; most have a handful.
  if (params_.empty()) params_.reserve(8);
  params_.push_back({type, std::move(value)});
}

// Replaces the value at a zero-based index and keeps its type. RefreshLocked would overwrite a
// value set over an appended object, hence the refusal below.
void CommandImpl::SetInput(std::size_t index, com::Variant value) {
  if (value.vt() & com::VT_BYREF) value = Deref(value.raw());
  std::lock_guard lock(mu_);
  // Only a value added with AddInput: an appended Parameter object's value is its holder's.
  if (index >= params_.size() || (index < objects_.size() && objects_[index])) {
    ThrowAdo(adErrInvalidArgument, u"Parameter");
  }
  params_[index].value = std::move(value);
}

// The range test subtracts instead of adding, so a huge count cannot wrap around. With five
// parameters and first = 3, two texts fit and three are refused.
void CommandImpl::SetInputTexts(std::size_t first, std::span<const std::u16string_view> texts) {
  std::lock_guard lock(mu_);
  // All checked before any changes.
  if (first > params_.size() || texts.size() > params_.size() - first) {
    ThrowAdo(adErrInvalidArgument, u"Parameter");
  }
  for (std::size_t index = first; index < first + texts.size(); ++index) {
    if (index < objects_.size() && objects_[index]) ThrowAdo(adErrInvalidArgument, u"Parameter");
  }
  for (std::size_t k = 0; k < texts.size(); ++k) {
    const std::u16string_view text = texts[k];
    com::Variant& v = params_[first + k].value;
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    // Resizes the BSTR already held, so running a command repeatedly with new texts need not build
    // a new Variant each time.
    if (v.vt() == com::VT_BSTR && v.raw().bstrVal) {
      if (!com::SysReAllocStringLen(&v.raw().bstrVal, text.data(),
                                    static_cast<std::uint32_t>(text.size()))) {
        throw std::bad_alloc();
      }
    } else {
      v = com::Variant::Text(text);
    }
  }
}

// The caller holds mu_. The connection is checked before the text, so a command lacking both
// reports the connection; whether that connection is open is left to Run.
void CommandImpl::RequireExecutableLocked() const {
  if (!connection_) ThrowAdo(adErrInvalidConnection, kCommand);
  if (text_.empty()) {
    throw com::Error(kDbCommandTextNotSet, u"ADODB.Command",
                     u"Command text was not set for the command object.");
  }
}

// Picks up values put into Parameter objects since they were appended. AppendParameter keeps
// objects_ no longer than params_, so the shared index stays in range.
void CommandImpl::RefreshLocked() const {
  if (!anyObjects_) return;
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    if (objects_[i]) params_[i] = objects_[i]->Snapshot();
  }
}

// Checks and refreshes as Execute does, under one lock, so connection, text and values belong
// together.
CommandImpl::State CommandImpl::Snapshot() const {
  std::lock_guard lock(mu_);
  RequireExecutableLocked();
  RefreshLocked();
  return State{connection_, text_, params_};
}

HRESULT CommandImpl::Execute(VARIANT* recordsAffected, LONG options, _Recordset** out) {
  if (out) *out = nullptr;
  return com::Guard([&] {
    // The command's own text and values go to the provider as they are: the lock keeps them
    // from changing meanwhile, so nothing is copied per execution.
    std::lock_guard lock(mu_);
    RequireExecutableLocked();
    RefreshLocked();
    // The final true makes a closed connection count as an invalid one, reported by the command.
    // Run locks the connection while this command's lock is held, so code holding a connection's
    // lock must not call into a command.
    com::ComPtr<_Recordset> rs =
        connection_->Run(text_, params_, recordsAffected, RowsWanted(options) && out, true);
    if (out) *out = rs.Detach();
    return com::S_OK;
  });
}

}  // namespace impl

// ---- Creation -------------------------------------------------------------------------------

HRESULT CreateConnection(_Connection** out) {
  // Detach passes the new object's reference to the caller, who must release it.
  if (!out) return com::E_POINTER;
  return com::Guard([&] {
    *out = com::MakeObject<ConnectionImpl>().Detach();
    return com::S_OK;
  });
}

HRESULT CreateRecordset(_Recordset** out) {
  if (!out) return com::E_POINTER;
  return com::Guard([&] {
    *out = com::MakeObject<RecordsetImpl>().Detach();
    return com::S_OK;
  });
}

HRESULT CreateCommand(_Command** out) {
  if (!out) return com::E_POINTER;
  return com::Guard([&] {
    *out = com::MakeObject<CommandImpl>().Detach();
    return com::S_OK;
  });
}

}  // namespace ado
