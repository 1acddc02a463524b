#include <string>
#include <string_view>

#include "platform/ado/ado.h"
#include "platform/com/error.h"
#include "platform/complus/complus.h"
#include "shared/share_bus.h"
#include "siblings/sm_user/server.h"

namespace felvaro {
namespace {

using namespace std::literals;

constexpr char16_t kEventSource[] = u"Felvaro";

void Assign(BSTR* out, std::u16string_view text) {
  if (!out) return;
  BSTR fresh = com::SysAllocStringLen(text.data(), static_cast<std::uint32_t>(text.size()));
  if (!fresh) throw std::bad_alloc();
  com::SysFreeString(*out);
  *out = fresh;
}

std::u16string NotAUser(std::u16string_view name) {
  std::u16string text = u"用户“";
  text.append(name).append(u"”不是本系统的用户，请与管理员联系！");
  return text;
}

constexpr char16_t kNoIdentity[] = u"无法确定当前用户，请与管理员联系！";

// The original caller of the activity; outside any context, the account of the process.
com::Bstr CurrentIdentity(complus::IObjectContext* ctx) {
  if (!ctx) return com::Bstr(complus::ProcessAccountName());
  com::Bstr name;
  com::check(ctx->GetOriginalCallerName(name.out()));
  return name;
}

// Runs one answer: SetComplete after it, whatever it said, and SetAbort only when the call
// itself failed, so that a refusal never dooms the caller's transaction. The body is given the
// call's context (null outside one).
template <class F>
HRESULT Answer(F&& body) noexcept {
  complus::IObjectContext* raw = nullptr;
  complus::GetObjectContext(&raw);
  auto ctx = com::ComPtr<complus::IObjectContext>::Attach(raw);
  const HRESULT h = com::Guard([&] {
    body(ctx.get());
    return com::S_OK;
  });
  if (ctx) {
    if (com::FAILED(h)) {
      ctx->SetAbort();
    } else {
      ctx->SetComplete();
    }
  }
  return h;
}

ado::LONG SizeOf(std::u16string_view s) {
  return s.empty() ? 1 : static_cast<ado::LONG>(s.size());
}

ado::Connection OpenDatabase(std::u16string_view db) {
  ado::Connection cnn = ado::Connection::Create();
  orlinde::OpenConnection(cnn, db, kEventSource);
  return cnn;
}

// Rows of `sql`, whose one parameter is the user name.
ado::Recordset SelectForUser(const ado::Connection& cnn, std::u16string_view sql,
                             std::u16string_view user) {
  ado::Command cmd = ado::Command::Create();
  cmd.SetActiveConnection(cnn);
  cmd.SetCommandText(sql);
  cmd.AddParameter(u"UserName"sv, ado::adVarWChar, SizeOf(user), com::Variant::Text(user));
  return cmd.Execute();
}

// One statement tells whether the user is known (a row) and the rights it holds: Held is 1
// on a row that carries one, 0 on the single row of a user without any.
// A view, so that its length is not counted again at every call.
constexpr std::u16string_view kUserAndRights =
    u"Select Case When SM_UserRight.UserName Is Null Then 0 Else 1 End As Held, "
    u"SM_UserRight.RightCode From SM_User Left Join SM_UserRight "
    u"On SM_UserRight.UserName = SM_User.UserName Where SM_User.UserName = ?"sv;

void ReadTextOf(const ado::Field_& field, std::u16string& text) {
  com::Variant other;
  if (field.ReadText(text, other)) return;
  text = other.IsNull() ? std::u16string() : other.ToText();
}

std::u16string TextOf(const ado::Field_& field) {
  std::u16string text;
  ReadTextOf(field, text);
  return text;
}

// Each code of a comma-separated list, empty ones included; an empty list has none.
template <class F>
void ForEachCode(std::u16string_view codes, F&& f) {
  if (codes.empty()) return;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = codes.find(u',', from);
    f(codes.substr(from, comma - from));
    if (comma == std::u16string_view::npos) return;
    from = comma + 1;
  }
}

}  // namespace

HRESULT SM_User::CurrentUserName(BSTR* err, BSTR* result) {
  if (!result) return com::E_POINTER;
  *result = nullptr;
  return Answer([&](complus::IObjectContext* ctx) {
    // No database is named here, so the name cannot be checked against SM_User; the
    // operations that do name one (QueryUserLang, QueryRights) refuse unknown users.
    com::Bstr name = CurrentIdentity(ctx);
    if (name.empty()) {
      Assign(err, kNoIdentity);
      return;
    }
    *result = name.Detach();
  });
}

HRESULT SM_User::QueryUserLang(BSTR* lang, BSTR db, BSTR* err, VARIANT_BOOL* result) {
  if (!result || !lang) return com::E_POINTER;
  *result = com::VARIANT_FALSE;
  return Answer([&](complus::IObjectContext* ctx) {
    const com::Bstr name = CurrentIdentity(ctx);
    ado::Connection cnn = OpenDatabase(com::BstrView(db));
    ado::Recordset rs =
        SelectForUser(cnn, u"Select Lang From SM_User Where UserName = ?"sv, name.view());
    const bool known = !rs.IsEOF();
    const std::u16string code = known ? TextOf(rs.Fields(u"Lang")) : std::u16string();
    rs.Close();
    cnn.Close();
    if (!known) {
      Assign(err, NotAUser(name.view()));
      return;
    }
    Assign(lang, code);
    *result = com::VARIANT_TRUE;
  });
}

HRESULT SM_User::QueryRights(BSTR rightCodes, BSTR* grants, BSTR db, BSTR* err,
                             VARIANT_BOOL* result) {
  if (!result || !grants) return com::E_POINTER;
  *result = com::VARIANT_FALSE;
  return Answer([&](complus::IObjectContext* ctx) {
    const com::Bstr name = CurrentIdentity(ctx);
    ado::Connection cnn = OpenDatabase(com::BstrView(db));
    ado::Recordset rights = SelectForUser(cnn, kUserAndRights, name.view());
    const bool known = !rights.IsEOF();
    // One character per requested code, in the order asked: '1' once a held right names it.
    const std::u16string_view codes = com::BstrView(rightCodes);
    std::u16string answer;
    ForEachCode(codes, [&](std::u16string_view) { answer += u'0'; });
    if (known) {
      ado::Field_ holds = rights.Fields(u"Held"sv);
      ado::Field_ code = rights.Fields(u"RightCode"sv);
      std::u16string text;
      for (; !rights.IsEOF(); rights.MoveNext()) {
        if (holds.Value().ToI4() == 0) continue;
        ReadTextOf(code, text);
        std::size_t i = 0;
        ForEachCode(codes, [&](std::u16string_view c) {
          if (c == text) answer[i] = u'1';
          ++i;
        });
      }
    }
    rights.Close();
    cnn.Close();
    if (!known) {
      Assign(err, NotAUser(name.view()));
      return;
    }
    Assign(grants, answer);
    *result = com::VARIANT_TRUE;
  });
}

}  // namespace felvaro
