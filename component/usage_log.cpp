// MakeLog: one SM_UseLog row, written inside the caller's transaction.
#include "component/usage_log.h"

#include <ctime>
#include <string>

#include "component/frame.h"
#include "component/messages.h"
#include "interfaces/sm_user.h"
#include "platform/com/utf.h"
#include "platform/complus/complus.h"
#include "resources/version.h"
#include "shared/share_bus.h"

namespace orlinde {
namespace {

constexpr char16_t kNotInTransaction[] = u"对象没有在事务中！(Object Not In Transction!)";
// 1 + 128: the command is statement text and returns no recordset.
constexpr ado::LONG kNoRecordsText = ado::adCmdText | ado::adExecuteNoRecords;  // 129

// The local time now, read once.
std::u16string LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own buffer, so concurrent calls do not share a result; it gives
  // null when the time cannot be converted.
  if (!localtime_r(&now, &local)) throw com::RuntimeError(com::kErrInvalidArgument, kErrSource);
  return FormatLogDate(local);
}

// Parameter size in UTF-16 units: "Edit" gives 4, an empty text 1, because ADO does not accept a
// variable-length parameter of size 0.
ado::LONG SizeOf(std::u16string_view s) {
  return s.empty() ? 1 : static_cast<ado::LONG>(s.size());
}

}  // namespace

std::u16string FormatLogDate(const std::tm& local) {
  char text[32];
  // strftime returns 0 when the result does not fit; a four-digit year needs 19 characters and the
  // terminator, well within 32.
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
    throw com::RuntimeError(com::kErrInvalidArgument, kErrSource);
  }
  return com::Utf8ToUtf16(text);
}

bool MakeLog(std::u16string_view desc, std::u16string_view db, com::BSTR* err) {
  bool ok = false;
  frame::Frame f(u"Share_Bus.MakeLog", frame::Cleanup::kTolerant, &ok, err);
  ado::Connection cnn;
  com::ComPtr<felvaro::_SM_User> user;
  f.Holds(cnn, user);
  f.RunRaising([&] {
    // Asked only to confirm that the session component answers for this user and database.
    std::u16string lang;
    if (!GetUserLang(lang, db, err)) return f.Fail();
    // Tested before the connection is opened, so a call outside a transaction ends here with
    // nothing written.
    if (!f.Context()->IsInTransaction()) return f.Fail(kNotInTransaction);

    user = complus::CreateInstanceIn<felvaro::_SM_User>(f.Context(), felvaro::kProgId);
    com::Bstr name;
    com::check(user->CurrentUserName(err, name.out()));
    // A refusal can come back with a successful HRESULT, which check lets through, so the error
    // text decides whether the name is usable.
    if (com::SysStringLen(*err) != 0) return f.Fail();
    user.Reset();

    cnn = ado::Connection::Create();
    OpenConnection(cnn, db);
    const std::u16string date = LocalNow();
    const std::u16string_view component = resources::VersionText(u"Comments");
    ado::Command cmd = ado::Command::Create();
    cmd.SetActiveConnection(cnn);
    // The question marks are filled by position, so the parameters below must be added in the
    // order of the column list.
    cmd.SetCommandText(
        u"Insert Into SM_UseLog (UserName, Date, Component, LogDesc) Values (?, ?, ?, ?)");
    cmd.AddParameter(u"UserName", ado::adVarWChar, SizeOf(name.view()),
                     com::Variant::Text(name.view()));
    // The date goes as plain text, converted by the database.
    cmd.AddParameter(u"Date", ado::adVarChar, SizeOf(date), com::Variant::Text(date));
    cmd.AddParameter(u"Component", ado::adVarWChar, SizeOf(component),
                     com::Variant::Text(component));
    cmd.AddParameter(u"LogDesc", ado::adVarWChar, SizeOf(desc), com::Variant::Text(desc));
    // The row count is not asked for; a failed insert is raised as an error and never reaches
    // Succeed.
    cmd.Execute(nullptr, kNoRecordsText);
    cnn.Close();
    cnn.Release();
    return f.Succeed();
  });
  // Starts out false and is set through the pointer given to the frame.
  return ok;
}

}  // namespace orlinde
