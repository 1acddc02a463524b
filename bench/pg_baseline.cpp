#include "bench/pg_baseline.h"

#include <libpq-fe.h>

#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "bench/sqlite_baseline.h"
#include "platform/ado/postgresql/pg_connect.h"
#include "platform/com/utf.h"
#include "testing/scratch.h"

namespace orlinde::bench {
namespace {

std::atomic<std::uint64_t> g_reruns{0};

using ConnPtr = test::PgHandle;
using Result = test::PgResult;

constexpr Oid kTextOid = 25;
constexpr Oid kInt4Oid = 23;
constexpr Oid kByteaOid = 17;

// The session component's statement for a user and its rights: Held is 0 on the one row of a
// known user without any.
constexpr char kUserAndRightsPg[] =
    "Select Case When SM_UserRight.UserName Is Null Then 0 Else 1 End As Held, "
    "SM_UserRight.RightCode From SM_User Left Join SM_UserRight "
    "On SM_UserRight.UserName = SM_User.UserName "
    "Where SM_User.UserName = $1";

thread_local std::map<std::string, ConnPtr> t_pool;

PGconn* Connect(std::u16string_view db) {
  const ConnectionSettings s = ReadConnectionSettings(db);
  const std::string name = com::Utf16ToUtf8(db);
  ConnPtr& slot = t_pool[s.server + '\n' + name + '\n' + s.login];
  if (!slot) {
    const std::optional<ado::postgresql::ServerAddress> address =
        ado::postgresql::ParseDataSource(com::Utf8ToUtf16(s.server));
    if (!address) throw std::runtime_error("baseline: the server is not a PostgreSQL address");
    // The provider's session settings, so that the server does the same conversions.
    ado::postgresql::ConnectKeywords keywords;
    keywords.Add(*address)
        .Add("dbname", name)
        .Add("user", s.login)
        .Add("password", s.password)
        .Add("client_encoding", "UTF8")
        .Add("options",
             "-c DateStyle=ISO,MDY -c IntervalStyle=postgres -c bytea_output=hex "
             "-c standard_conforming_strings=on -c extra_float_digits=3");
    ConnPtr conn(keywords.Connect());
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
      throw std::runtime_error("baseline: cannot connect to the PostgreSQL database");
    }
    slot = std::move(conn);
  }
  return slot.get();
}

// Parameters as the provider sends them: text typed text, integers int4 in text form,
// pictures bytea in binary.
class Params {
 public:
  Params& Text(std::u16string_view v) {
    owned_.push_back(com::Utf16ToUtf8(v));
    Push(kTextOid, 0, 0);
    return *this;
  }
  Params& Untyped(std::string v) {
    owned_.push_back(std::move(v));
    Push(0, 0, 0);
    return *this;
  }
  Params& Int(std::int32_t v) {
    owned_.push_back(std::to_string(v));
    Push(kInt4Oid, 0, 0);
    return *this;
  }
  Params& Bytes(std::span<const std::uint8_t> v) {
    owned_.emplace_back();
    Push(kByteaOid, static_cast<int>(v.size()), 1);
    raw_.back() = reinterpret_cast<const char*>(v.data());
    return *this;
  }
  int size() const { return static_cast<int>(types_.size()); }
  const Oid* types() const { return types_.data(); }
  const char* const* values() {
    for (std::size_t i = 0; i < owned_.size(); ++i) {
      if (!raw_[i]) values_[i] = owned_[i].c_str();
    }
    for (std::size_t i = 0; i < raw_.size(); ++i) {
      if (raw_[i]) values_[i] = raw_[i];
    }
    return values_.data();
  }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  void Push(Oid type, int length, int format) {
    types_.push_back(type);
    lengths_.push_back(length);
    formats_.push_back(format);
    raw_.push_back(nullptr);
    values_.push_back(nullptr);
  }
  std::vector<std::string> owned_;
  std::vector<const char*> raw_, values_;
  std::vector<Oid> types_;
  std::vector<int> lengths_, formats_;
};

// A statement's failure, with the server's SQLSTATE when it sent one.
struct StatementError : std::runtime_error {
  StatementError(const std::string& what, const char* state)
      : std::runtime_error(what), contention(Contention(state)) {}
  // Serialization failure or deadlock: the transaction may simply be run again.
  static bool Contention(const char* state) {
    return state && (std::string_view(state) == "40001" || std::string_view(state) == "40P01");
  }
  bool contention;
};

Result Run(PGconn* c, const std::string& sql, Params p = {}, int resultFormat = 0) {
  Result r(PQexecParams(c, sql.c_str(), p.size(), p.types(), p.values(), p.lengths(), p.formats(),
                        resultFormat));
  const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    throw StatementError(std::string("baseline: ") + PQerrorMessage(c),
                         r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr);
  }
  return r;
}

test::Cell Text(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return std::nullopt;
  return com::Utf8ToUtf16(std::string_view(PQgetvalue(r, row, col),
                                           static_cast<std::size_t>(PQgetlength(r, row, col))));
}

bool UserLang(PGconn* c, std::u16string_view user, std::u16string& lang) {
  Result r = Run(c, "Select Lang From SM_User Where UserName = $1", Params().Text(user));
  if (PQntuples(r.get()) == 0) return false;
  lang = Text(r.get(), 0, 0).value_or(u"");
  return true;
}

// Whether the user is known and the rights it holds, in the session component's one statement.
bool Rights(PGconn* c, std::u16string_view user, bool& read, bool& edit) {
  Result r = Run(c, kUserAndRightsPg, Params().Text(user));
  if (PQntuples(r.get()) == 0) return false;
  std::vector<std::u16string> held;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    if (std::string_view(PQgetvalue(r.get(), i, 0)) != "0") {
      held.push_back(Text(r.get(), i, 1).value_or(u""));
    }
  }
  bool rd = false, ed = false;
  for (const auto& h : held) {
    rd = rd || h == u"QC1301";
    ed = ed || h == u"QC1302";
  }
  read = rd;
  edit = rd && ed;
  return true;
}

// The method's look-up of the document's first item (its statement reads the picture too),
// then the picture written by that item's key. False when the document has no item.
bool WritePicture(PGconn* c, std::int32_t id, std::span<const std::uint8_t> picture) {
  std::u16string sort;
  {
    Result first =
        Run(c,
            "Select ArtID,SortID,Picture From QC_ArtQcDetail Where ArtID =" + std::to_string(id) +
                " ORDER BY QC_ArtQcDetail.ID LIMIT 1",
            {}, 1);
    if (PQntuples(first.get()) == 0) return false;
    sort = Text(first.get(), 0, 1).value();
  }
  Run(c, "Update QC_ArtQcDetail Set Picture = $1 Where ArtID = $2 And SortID = $3",
      Params().Bytes(picture).Int(id).Text(sort));
  return true;
}

class Transaction {
 public:
  explicit Transaction(PGconn* c) : c_(c) { Run(c_, "BEGIN ISOLATION LEVEL SERIALIZABLE"); }
  ~Transaction() {
    if (c_) PQclear(PQexec(c_, "ROLLBACK"));
  }
  // A failed COMMIT has ended the transaction already: nothing is left to roll back.
  void Commit() { Run(std::exchange(c_, nullptr), "COMMIT"); }

 private:
  PGconn* c_;
};

}  // namespace

void ClosePgConnections() {
  t_pool.clear();
}

void CloseBaselineConnections() {
  CloseSqliteConnections();
  ClosePgConnections();
}

std::unique_ptr<Baseline> MakeBaseline(const test::ErpEnvironment& env) {
  if (env.OnPostgresql()) return std::make_unique<PgBaseline>(env.DbName(), env.UserName());
  return std::make_unique<SqliteBaseline>(env.DbName(), env.UserName());
}

PgBaseline::PgBaseline(std::u16string db, std::u16string user)
    : db_(std::move(db)), user_(std::move(user)) {}

bool PgBaseline::CheckRight(bool& read, bool& edit) const {
  return Rights(Connect(db_), user_, read, edit);
}

std::vector<std::u16string> PgBaseline::GetAQLRst() const {
  Result r = Run(Connect(db_), "Select Distinct AQL From QC_Sample Order By AQL");
  std::vector<std::u16string> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) out.push_back(Text(r.get(), i, 0).value_or(u""));
  return out;
}

bool PgBaseline::GetContent(std::int32_t id, Content& out) const {
  PGconn* c = Connect(db_);
  std::u16string lang;
  bool read = false, edit = false;
  if (!UserLang(c, user_, lang) || !Rights(c, user_, read, edit) || !read) return false;
  const std::string n = std::to_string(id);
  {
    Result head = Run(c,
                      "Select FD_Article.ArtCode, FD_Article.Name, FD_ArtPlan.QcCateID,"
                      "QC_Cate.Name As QcCateName From FD_Article Inner Join FD_ArtPlan On "
                      "FD_Article.ID = FD_ArtPlan.ID Left Outer Join QC_Cate On "
                      "FD_ArtPlan.QcCateID=Qc_Cate.ID Where FD_Article.ID = " +
                          n);
    if (PQntuples(head.get()) == 0) return false;
    out.code = Text(head.get(), 0, 0).value();
    out.name = Text(head.get(), 0, 1).value();
    out.cateId = Text(head.get(), 0, 2).value_or(u"");
    out.cateName = Text(head.get(), 0, 3).value_or(u"");
  }
  Result items = Run(c,
                     "Select SortID, SortName, Standard, QcABC,Importance, Memo From "
                     "QC_ArtQcDetail Where ArtID = " +
                         n + " Order By SortID");
  const int rows = PQntuples(items.get());
  out.items.reserve(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    test::Row row;
    row.reserve(6);
    for (int col = 0; col < 6; ++col) row.push_back(Text(items.get(), i, col));
    out.items.push_back(std::move(row));
  }
  return true;
}

std::vector<ListRow> PgBaseline::BillList(std::int32_t id) const {
  PGconn* c = Connect(db_);
  std::u16string lang;
  bool read = false, edit = false;
  if (!UserLang(c, user_, lang) || !Rights(c, user_, read, edit) || !read) return {};
  std::string sql =
      "Select FD_Article.ID, FD_Article.ArtCode, FD_Article.Name As ArtName, FD_ArtPlan.Type, "
      "FD_ArtPlan.QcCateID, QC_Cate.Name As QcCateName From FD_Article Inner Join FD_ArtPlan On "
      "FD_Article.ID = FD_ArtPlan.ID Inner Join QC_Cate On FD_ArtPlan.QcCateID = QC_Cate.ID ";
  if (id != 0) sql += " Where FD_ArtPlan.ID = " + std::to_string(id);
  sql += " Order By FD_Article.ArtCode";
  Result r = Run(c, sql);
  std::vector<ListRow> rows;
  const int n = PQntuples(r.get());
  rows.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    rows.push_back({std::stoll(PQgetvalue(r.get(), i, 0)), Text(r.get(), i, 1), Text(r.get(), i, 2),
                    Text(r.get(), i, 3), Text(r.get(), i, 4), Text(r.get(), i, 5)});
  }
  return rows;
}

bool PgBaseline::AddNew(std::int32_t id, std::u16string_view cate,
                        const std::vector<test::Row>& items, std::u16string& err) const {
  return Write(false, id, cate, items, err);
}

bool PgBaseline::Edit(std::int32_t id, std::u16string_view cate,
                      const std::vector<test::Row>& items, std::u16string& err) const {
  return Write(true, id, cate, items, err);
}

// A transaction lost to contention (40001, 40P01) is run again from its start, up to three
// more times, as any program writing under SERIALIZABLE must and as the component's host does
// by default; after that, or for any other error, the call failed, but the run goes on.
std::uint64_t BaselineReruns() {
  return g_reruns.load(std::memory_order_relaxed);
}

bool PgBaseline::Write(bool edit, std::int32_t id, std::u16string_view cate,
                       const std::vector<test::Row>& items, std::u16string& err) const {
  constexpr int kRetries = 3;
  for (int attempt = 0;; ++attempt) {
    try {
      return WriteOnce(edit, id, cate, items, err);
    } catch (const StatementError& e) {
      if (e.contention && attempt < kRetries) {
        g_reruns.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      err = com::Utf8ToUtf16(e.what());
      return false;
    } catch (const std::runtime_error& e) {
      err = com::Utf8ToUtf16(e.what());
      return false;
    }
  }
}

bool PgBaseline::WriteOnce(bool edit, std::int32_t id, std::u16string_view cate,
                           const std::vector<test::Row>& items, std::u16string& err) const {
  PGconn* c = Connect(db_);
  std::u16string lang;
  bool read = false, maintain = false;
  if (!UserLang(c, user_, lang) || !Rights(c, user_, read, maintain) || !maintain) return false;
  const std::string n = std::to_string(id);
  Transaction tx(c);
  if (!edit) {
    Result plan = Run(c, "Select QcCateID From FD_ArtPlan Where ID = " + n);
    if (PQntuples(plan.get()) == 0 || !PQgetisnull(plan.get(), 0, 0)) return false;
  }
  std::u16string code;
  {
    Result art = Run(c, "Select ArtCode From FD_Article Where ID = " + n);
    if (PQntuples(art.get()) == 0) return false;
    code = Text(art.get(), 0, 0).value();
  }
  for (const test::Row& item : items) {
    if (!ValidItem(item, err)) return false;
  }
  if (edit) Run(c, "Delete From QC_ArtQcDetail Where ArtID = " + n);
  for (const test::Row& item : items) {
    Params p;
    p.Int(id);
    for (int col = 0; col < 6; ++col) p.Text(item[col].value_or(u""));
    Run(c,
        "Insert Into QC_ArtQcDetail (ArtID, SortID, SortName, Standard, QcABC, Importance, "
        "Memo) Values ($1, $2, $3, $4, $5, $6, $7)",
        std::move(p));
  }
  Run(c, "Update FD_ArtPlan Set QcCateID = $1 Where ID = $2", Params().Text(cate).Int(id));
  // The usage log: the language is asked once more, then the row goes in.
  if (!UserLang(c, user_, lang)) return false;
  char date[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  Run(c, "Insert Into SM_UseLog (UserName, Date, Component, LogDesc) Values ($1, $2, $3, $4)",
      Params()
          .Text(user_)
          .Untyped(date)
          .Text(u"物品质检文档")
          .Text((edit ? u"修改物品质检文档" : u"新增物品质检文档") + code + u"！"));
  tx.Commit();
  return true;
}

bool PgBaseline::SetImage(std::int32_t id, std::span<const std::uint8_t> picture) const {
  PGconn* c = Connect(db_);
  std::u16string lang;
  bool read = false, edit = false;
  if (!UserLang(c, user_, lang) || !Rights(c, user_, read, edit) || !edit) return false;
  Transaction tx(c);
  if (!WritePicture(c, id, picture)) return false;
  tx.Commit();
  return true;
}

bool PgBaseline::GetImage(std::int32_t id, std::vector<std::uint8_t>& out) const {
  PGconn* c = Connect(db_);
  std::u16string lang;
  bool read = false, edit = false;
  if (!UserLang(c, user_, lang) || !Rights(c, user_, read, edit) || !read) return false;
  Result r = Run(c,
                 "Select Qc_ArtQcDetail.Picture From QC_ArtQcDetail  Where QC_ArtQcDetail.ArtID "
                 "=" +
                     std::to_string(id) + " ORDER BY QC_ArtQcDetail.ID LIMIT 1",
                 {}, 1);
  out.clear();
  if (PQntuples(r.get()) > 0 && !PQgetisnull(r.get(), 0, 0)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PQgetvalue(r.get(), 0, 0));
    out.assign(p, p + PQgetlength(r.get(), 0, 0));
  }
  return true;
}

bool PgBaseline::PictureFloor(std::int32_t id, std::span<const std::uint8_t> picture,
                              std::vector<std::uint8_t>& out) const {
  PGconn* c = Connect(db_);
  if (!WritePicture(c, id, picture)) return false;
  Result r = Run(c,
                 "Select Picture From QC_ArtQcDetail Where ArtID =" + std::to_string(id) +
                     " ORDER BY QC_ArtQcDetail.ID LIMIT 1",
                 {}, 1);
  if (PQntuples(r.get()) == 0 || PQgetisnull(r.get(), 0, 0)) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(PQgetvalue(r.get(), 0, 0));
  out.assign(p, p + PQgetlength(r.get(), 0, 0));
  return true;
}

}  // namespace orlinde::bench
