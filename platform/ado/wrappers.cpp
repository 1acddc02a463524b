// The throwing wrappers of ado.h: each call checks its HRESULT and throws com::Error with the
// error info the object set.
#include "platform/ado/ado.h"
#include "platform/ado/objects.h"

namespace ado {
namespace {

// The pointer is borrowed: no reference is added, so it lasts only as long as the wrapper keeps
// its own. An unset wrapper throws the object-not-set error here instead of being dereferenced.
template <class T>
T* Need(const com::ComPtr<T>& p) {
  if (!p) throw com::RuntimeError(com::kErrObjectNotSet, u"ADODB");
  return p.get();
}

// Wraps an object as a variant argument. The variant releases its pointer when it is cleared, so
// it gets a reference of its own first; a null `p` stays a VT_DISPATCH variant with a null
// pointer.
com::Variant DispatchArg(com::IDispatch* p) {
  com::Variant v;
  VARIANT& raw = *v.out();
  raw.vt = com::VT_DISPATCH;
  raw.pdispVal = p;
  if (p) p->AddRef();
  return v;
}

}  // namespace

// ---- Field_ ---------------------------------------------------------------------------------

std::u16string Field_::Name() const {
  com::Bstr name;
  com::check(Need(f_)->get_Name(name.out()));
  return name.str();
}

DataTypeEnum Field_::Type() const {
  DataTypeEnum t = adEmpty;
  com::check(Need(f_)->get_Type(&t));
  return t;
}

LONG Field_::DefinedSize() const {
  LONG n = 0;
  com::check(Need(f_)->get_DefinedSize(&n));
  return n;
}

LONG Field_::ActualSize() const {
  LONG n = 0;
  com::check(Need(f_)->get_ActualSize(&n));
  return n;
}

com::Variant Field_::Value() const {
  com::Variant v;
  com::check(Need(f_)->get_Value(v.out()));
  return v;
}

// True means the value is text and is in `text`; false means the caller finds it in `other`. Our
// own field fills the two itself, while for any other implementation the value is fetched into
// `other` first and a string is then copied out of it.
bool Field_::ReadText(std::u16string& text, com::Variant& other) const {
  if (auto* own = impl::Own<impl::FieldImpl>(Need(f_))) {
    bool isText = false;
    // The lambda's result travels by reference, since what Guard returns is the HRESULT that check
    // tests, just as for a COM call.
    com::check(com::Guard([&] {
      isText = own->Text(text, other);
      return com::S_OK;
    }));
    return isText;
  }
  other = Value();
  // `text` is left as it was here, so a caller reusing the buffer must look at the result before
  // reading it.
  if (other.vt() != com::VT_BSTR) return false;
  text.assign(com::BstrView(other.raw().bstrVal));
  return true;
}

void Field_::SetValue(const com::Variant& v) {
  com::check(Need(f_)->put_Value(v.raw()));
}

void Field_::AppendChunk(const com::Variant& v) {
  com::check(Need(f_)->AppendChunk(v.raw()));
}

// Need has already tested `f_` when the object turns out not to be ours, so the COM branch uses
// the pointer directly.
void Field_::AppendChunkInPlace(const VARIANT& v) {
  auto* own = impl::Own<impl::FieldImpl>(Need(f_));
  if (!own) {
    com::check(f_->AppendChunk(v));
    return;
  }
  com::check(com::Guard([&] {
    own->AppendChunkInPlace(v);
    return com::S_OK;
  }));
}

// Only our own field has Take; with any other implementation this is a plain read through
// get_Value.
com::Variant Field_::TakeValue() {
  auto* own = impl::Own<impl::FieldImpl>(Need(f_));
  if (!own) return Value();
  com::Variant v;
  com::check(com::Guard([&] {
    v = own->Take();
    return com::S_OK;
  }));
  return v;
}

// ---- Connection -----------------------------------------------------------------------------

Connection Connection::Create() {
  _Connection* p = nullptr;
  com::check(CreateConnection(&p));
  // Attach takes over the reference that creation handed out. Adding another one here would keep
  // the connection alive for good.
  return Connection(com::ComPtr<_Connection>::Attach(p));
}

void Connection::Open(std::u16string_view connectionString, std::u16string_view user,
                      std::u16string_view password, LONG options) {
  // OpenText is given nothing but the connection string, so the direct path serves only calls with
  // neither user nor password. One of the two is enough to send even our own object through the
  // COM call below.
  if (user.empty() && password.empty()) {
    if (auto* own = impl::Own<impl::ConnectionImpl>(Need(p_))) {
      com::check(com::Guard([&] {
        own->OpenText(connectionString);
        return com::S_OK;
      }));
      return;
    }
  }
  // A null BSTR is the empty string: no allocation for the usual empty user and password.
  com::Bstr cs(connectionString), u, pw;
  if (!user.empty()) u = com::Bstr(user);
  if (!password.empty()) pw = com::Bstr(password);
  com::check(Need(p_)->Open(cs.get(), u.get(), pw.get(), options));
}

void Connection::Close() {
  com::check(Need(p_)->Close());
}

LONG Connection::State() const {
  LONG s = adStateClosed;
  com::check(Need(p_)->get_State(&s));
  return s;
}

Recordset Connection::Execute(std::u16string_view commandText, LONG* recordsAffected,
                              LONG options) {
  com::Variant affected;
  // A null pointer tells the callee that nobody wants the count; otherwise the count comes back in
  // `affected`.
  VARIANT* const counted = recordsAffected ? affected.out() : nullptr;
  com::ComPtr<_Recordset> rs;
  if (auto* own = impl::Own<impl::ConnectionImpl>(Need(p_))) {
    com::check(com::Guard([&] {
      rs = own->ExecuteText(commandText, counted, options, true);
      return com::S_OK;
    }));
  } else {
    com::Bstr text(commandText);
    _Recordset* raw = nullptr;
    com::check(Need(p_)->Execute(text.get(), counted, options, &raw));
    rs = com::ComPtr<_Recordset>::Attach(raw);
  }
  // The count is passed on only when it came back as a VT_I4: a 3 is reported as 3, while a
  // variant left Empty is reported as -1.
  if (recordsAffected) *recordsAffected = affected.vt() == com::VT_I4 ? affected.raw().lVal : -1;
  return Recordset(std::move(rs));
}

// ---- Command --------------------------------------------------------------------------------

Command Command::Create() {
  _Command* p = nullptr;
  com::check(CreateCommand(&p));
  Command c;
  c.p_ = com::ComPtr<_Command>::Attach(p);
  return c;
}

void Command::SetActiveConnection(const Connection& cn) {
  com::check(Need(p_)->putref_ActiveConnection(cn.get()));
}

// Our own objects are called directly, without the BSTR and Parameter objects the COM calls
// need; any other implementation gets the COM calls. Errors come out the same either way.
void Command::SetCommandText(std::u16string_view text) {
  if (auto* own = impl::Own<impl::CommandImpl>(Need(p_))) {
    com::check(com::Guard([&] {
      own->SetText(text);
      return com::S_OK;
    }));
    return;
  }
  com::Bstr t(text);
  com::check(p_->put_CommandText(t.get()));
}

// The two AddParameter overloads call each other but cannot loop, because both ask the same
// question of the same object: our own command is served by the moving overload, any other by this
// one. The copy made here is what the moving overload consumes, so the caller's value stays
// intact.
void Command::AddParameter(std::u16string_view name, DataTypeEnum type, LONG size,
                           const com::Variant& value, ParameterDirectionEnum dir) {
  if (impl::Own<impl::CommandImpl>(Need(p_))) {
    AddParameter(name, type, size, com::Variant(value), dir);
    return;
  }
  com::Bstr n(name);
  com::ComPtr<_Parameter> p;
  // The parameter must be created and then appended; creating it alone does not add it to the
  // command.
  com::check(p_->CreateParameter(n.get(), type, dir, size, value.raw(), &p));
  com::check(p_->AppendParameter(p.get()));
}

void Command::AddParameter(std::u16string_view name, DataTypeEnum type, LONG size,
                           com::Variant&& value, ParameterDirectionEnum dir) {
  auto* own = impl::Own<impl::CommandImpl>(Need(p_));
  if (!own) {
    // The cast selects the copying overload explicitly. `value` is not moved from on this path.
    AddParameter(name, type, size, static_cast<const com::Variant&>(value), dir);
    return;
  }
  com::check(com::Guard([&] {
    // AddInput receives neither name nor size; those reach only the COM path.
    own->AddInput(type, dir, std::move(value));
    return com::S_OK;
  }));
}

void Command::SetParameterValue(std::size_t index, com::Variant&& value) {
  auto* own = impl::Own<impl::CommandImpl>(Need(p_));
  // There is no COM fallback for this call. The check throws on E_NOTIMPL, and the lambda below
  // relies on that, as it uses `own` without testing it again.
  if (!own) com::check(com::E_NOTIMPL);
  com::check(com::Guard([&] {
    own->SetInput(index, std::move(value));
    return com::S_OK;
  }));
}

// Like SetParameterValue, this works on our own command only and throws E_NOTIMPL for any other.
// The views are passed on as they are, so the texts behind them must stay alive during the call.
void Command::SetParameterTexts(std::size_t first, std::span<const std::u16string_view> texts) {
  auto* own = impl::Own<impl::CommandImpl>(Need(p_));
  if (!own) com::check(com::E_NOTIMPL);
  com::check(com::Guard([&] {
    own->SetInputTexts(first, texts);
    return com::S_OK;
  }));
}

Recordset Command::Execute(LONG* recordsAffected, LONG options) {
  com::Variant affected;
  _Recordset* rs = nullptr;
  // Our own command takes the COM route here too, so the returned raw pointer carries a reference,
  // which Attach takes over below.
  com::check(Need(p_)->Execute(recordsAffected ? affected.out() : nullptr, options, &rs));
  if (recordsAffected) *recordsAffected = affected.vt() == com::VT_I4 ? affected.raw().lVal : -1;
  return Recordset(com::ComPtr<_Recordset>::Attach(rs));
}

// ---- Recordset ------------------------------------------------------------------------------

Recordset Recordset::Create() {
  _Recordset* p = nullptr;
  com::check(CreateRecordset(&p));
  return Recordset(com::ComPtr<_Recordset>::Attach(p));
}

void Recordset::SetCursorLocation(CursorLocationEnum loc) {
  com::check(Need(p_)->put_CursorLocation(loc));
}

void Recordset::Open(std::u16string_view source, const Connection& cn, CursorTypeEnum cursor,
                     LockTypeEnum lock, LONG options) {
  // The direct call saves the source string's variant and the one wrapping the connection, which
  // the COM call needs.
  if (auto* own = impl::Own<impl::RecordsetImpl>(Need(p_))) {
    com::check(com::Guard([&] {
      own->OpenStatement(source, cn.get(), cursor, lock);
      return com::S_OK;
    }));
    return;
  }
  com::Variant src = com::Variant::Text(source);
  // Both variants hold their contents until the call has returned; a connection wrapper that is
  // unset goes in as a null object.
  com::Variant con = DispatchArg(cn.get());
  com::check(Need(p_)->Open(src.raw(), con.raw(), cursor, lock, options));
}

void Recordset::Open(const Command& source, CursorTypeEnum cursor, LockTypeEnum lock,
                     LONG options) {
  com::Variant src = DispatchArg(source.get());
  // Left Empty, because the connection is the one set on the command and is not given a second
  // time.
  com::Variant none;
  com::check(Need(p_)->Open(src.raw(), none.raw(), cursor, lock, options));
}

// Opens a recordset with neither source nor connection, on the fields that AppendField added. In
// ADO those have to be appended before the opening.
void Recordset::OpenFabricated() {
  com::Variant none;
  com::check(Need(p_)->Open(none.raw(), none.raw(), adOpenUnspecified, adLockUnspecified, -1));
}

// Setting a null connection is how ADO detaches a recordset from its source.
void Recordset::Disconnect() {
  com::check(Need(p_)->putref_ActiveConnection(nullptr));
}

LONG Recordset::State() const {
  LONG s = adStateClosed;
  com::check(Need(p_)->get_State(&s));
  return s;
}

bool Recordset::BOF() const {
  VARIANT_BOOL b = com::VARIANT_FALSE;
  com::check(Need(p_)->get_BOF(&b));
  // VARIANT_TRUE is -1, not 1, so the test is for anything other than VARIANT_FALSE.
  return b != com::VARIANT_FALSE;
}

bool Recordset::IsEOF() const {
  VARIANT_BOOL b = com::VARIANT_FALSE;
  com::check(Need(p_)->get_EOF(&b));
  return b != com::VARIANT_FALSE;
}

LONG Recordset::RecordCount() const {
  // In ADO, -1 also stands for a count that cannot be determined, so callers must not take the
  // result for a size unchecked.
  LONG n = -1;
  com::check(Need(p_)->get_RecordCount(&n));
  return n;
}

void Recordset::MoveFirst() {
  com::check(Need(p_)->MoveFirst());
}
void Recordset::MoveNext() {
  com::check(Need(p_)->MoveNext());
}
void Recordset::MovePrevious() {
  com::check(Need(p_)->MovePrevious());
}
void Recordset::MoveLast() {
  com::check(Need(p_)->MoveLast());
}

LONG Recordset::FieldCount() const {
  com::ComPtr<ado::Fields> fields;
  com::check(Need(p_)->get_Fields(&fields));
  LONG n = 0;
  com::check(fields->get_Count(&n));
  return n;
}

Field_ Recordset::Fields(std::u16string_view name) const {
  com::ComPtr<Field> f;
  if (auto* own = impl::Own<impl::RecordsetImpl>(Need(p_))) {
    // ItemByName returns an HRESULT itself, so check can test it without a Guard around the call.
    com::check(own->ItemByName(name, &f));
    return Field_(std::move(f));
  }
  com::ComPtr<ado::Fields> fields;
  com::check(p_->get_Fields(&fields));
  com::Variant index = com::Variant::Text(name);
  com::check(fields->get_Item(index.raw(), &f));
  return Field_(std::move(f));
}

Field_ Recordset::Fields(LONG index) const {
  com::ComPtr<Field> f;
  if (auto* own = impl::Own<impl::RecordsetImpl>(Need(p_))) {
    com::check(own->ItemByIndex(index, &f));
    return Field_(std::move(f));
  }
  com::ComPtr<ado::Fields> fields;
  com::check(p_->get_Fields(&fields));
  // The variant's type decides the lookup: a number selects by position, counted from 0, and a
  // string, as in the overload above, by name.
  com::Variant i = com::Variant::I4(index);
  com::check(fields->get_Item(i.raw(), &f));
  return Field_(std::move(f));
}

void Recordset::AppendField(std::u16string_view name, DataTypeEnum type, LONG definedSize,
                            LONG attrib) {
  com::ComPtr<ado::Fields> fields;
  com::check(Need(p_)->get_Fields(&fields));
  com::Bstr n(name);
  com::check(fields->Append(n.get(), type, definedSize, attrib));
}

void Recordset::AddNew() {
  com::check(Need(p_)->AddNew());
}
void Recordset::Update() {
  com::check(Need(p_)->Update());
}
void Recordset::AppendRows(std::vector<std::vector<com::Variant>> rows) {
  if (auto* own = impl::Own<impl::RecordsetImpl>(Need(p_))) return own->AppendRows(std::move(rows));
  // For other implementations, the rows are added one at a time. The field objects are fetched
  // once, before the loop, since an ADO field follows the current record.
  const LONG count = FieldCount();
  std::vector<Field_> fields;
  fields.reserve(static_cast<std::size_t>(count));
  for (LONG i = 0; i < count; ++i) fields.push_back(Fields(i));
  for (const auto& row : rows) {
    AddNew();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // The field count decides, not the row's length: with three fields, a row of two values gets
      // Null in the third, and from a row of five the last two are ignored.
      fields[i].SetValue(i < row.size() ? row[i] : com::Variant::Null());
    }
    Update();
  }
}

void Recordset::AppendRowBlock(provider::Rows rows) {
  if (auto* own = impl::Own<impl::RecordsetImpl>(Need(p_)))
    return own->AppendRowBlock(std::move(rows));
  std::vector<std::vector<com::Variant>> each;
  each.reserve(rows.size());
  // `rows` belongs to this call, so the values are moved out of the block instead of copied.
  // AppendRows then finds again that the object is not ours and adds them field by field.
  for (auto row : rows)
    each.emplace_back(std::make_move_iterator(row.begin()), std::make_move_iterator(row.end()));
  AppendRows(std::move(each));
}

void Recordset::ReadRows(const std::function<bool(std::span<const com::Variant>)>& row) {
  if (auto* own = impl::Own<impl::RecordsetImpl>(Need(p_))) return own->ReadRows(row);
  const LONG count = FieldCount();
  std::vector<Field_> fields;
  fields.reserve(static_cast<std::size_t>(count));
  for (LONG i = 0; i < count; ++i) fields.push_back(Fields(i));
  std::vector<com::Variant> values(fields.size());
  // Reading starts at the current record, without a MoveFirst, and an empty recordset never calls
  // `row`. `values` is refilled for each record, so the callback must copy whatever it wants to
  // keep.
  while (!IsEOF()) {
    for (std::size_t i = 0; i < fields.size(); ++i) values[i] = fields[i].Value();
    // Stopping comes before the move, so the recordset stays on the record that the callback
    // refused.
    if (!row(values)) return;
    MoveNext();
  }
}

void Recordset::Close() {
  com::check(Need(p_)->Close());
}

}  // namespace ado
