/*
 * Reads and writes an article's check items and picture straight through the SQLite C API, as the
 * counterpart the component is timed against. A method gets its thread's connection from Connect,
 * takes kept statements from Prepare, then binds, steps and copies the results out. GetContent,
 * BillList, Write, SetImage and GetImage first ask for the user's language and rights; Write and
 * SetImage then work inside a Transaction, which rolls back unless Commit is reached. Connections
 * and statements are thread-local and last from call to call, so CloseSqliteConnections has to run
 * on each thread that used them.
 */
#include "bench/sqlite_baseline.h"

#include <sqlite3.h>

#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "platform/com/utf.h"
#include "platform/registry/registry.h"
#include "testing/scratch.h"

namespace orlinde::bench {
namespace {

using DbPtr = test::SqliteHandle;
using StmtPtr = test::SqliteStatement;

// As many prepared statements as the provider keeps per session, least recently used dropped
// first: a program that runs the same statements again keeps them prepared.
constexpr std::size_t kKept = 32;

// The session component's statement for a user and its rights: Held is 0 on the one row of a
// known user without any.
constexpr char kUserAndRights[] =
    "Select Case When SM_UserRight.UserName Is Null Then 0 Else 1 End As Held, "
    "SM_UserRight.RightCode From SM_User Left Join SM_UserRight "
    "On SM_UserRight.UserName = SM_User.UserName "
    "Where SM_User.UserName = ?";

// The list owns the statements, most recently used first, and the index finds them by text. The
// index keys are views into the list's strings; they stay valid because list nodes do not move.
// Destruction runs in reverse order of declaration, so the statements go before the connection
// they belong to.
struct Connection {
  DbPtr db;
  std::list<std::pair<std::string, StmtPtr>> lru;
  std::unordered_map<std::string_view, decltype(lru)::iterator> index;
};

// Keyed by file path. A map keeps references to its entries valid when others are added, so the
// Connection& from Connect stays good until the pool is cleared.
thread_local std::map<std::string, Connection> t_pool;

// Reads the connection's latest error, so call it before anything else is done on that connection.
[[noreturn]] void Fail(sqlite3* db) {
  throw std::runtime_error(std::string("baseline: ") + sqlite3_errmsg(db));
}

Connection& Connect(std::u16string_view db) {
  // The settings are read from the registry on every call; only the open connection is kept.
  const ConnectionSettings s = ReadConnectionSettings(db);
  std::string path = s.server + "/" + com::Utf16ToUtf8(db) + ".db";
  // Creates an empty slot on first use. If the open fails, the slot stays without a handle and the
  // next call tries again.
  Connection& slot = t_pool[path];
  if (!slot.db) {
    sqlite3* raw = nullptr;
    // Each thread its own connections, so SQLite's own locking of a connection buys nothing.
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      // SQLite usually hands out a handle even when the open fails, and it has to be closed; a
      // null one is ignored.
      sqlite3_close_v2(raw);
      throw std::runtime_error("baseline: cannot open " + path);
    }
    // Wait up to 30 seconds for another connection's lock before a step fails as busy.
    sqlite3_busy_timeout(raw, 30000);
    slot.db.reset(raw);
  }
  return slot;
}

// A kept statement in use: reset and unbound when it leaves scope, so that it holds no lock.
class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* st) : st_(st) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { reset(); }
  sqlite3_stmt* get() const { return st_; }
  // Gives the statement back without finalising it, as the list still owns it. Afterwards get()
  // returns null and the destructor has nothing to do.
  void reset() {
    if (!st_) return;
    sqlite3_reset(st_);
    // sqlite3_reset keeps the bound values, so they are cleared separately; a picture bound
    // without a copy must not stay referenced.
    sqlite3_clear_bindings(st_);
    st_ = nullptr;
  }

 private:
  sqlite3_stmt* st_;
};

// Finds a statement by its exact text or compiles it. Two live Stmts must not share a text, since
// they would step and reset the same statement. Texts with an article number in them take one
// entry per number.
Stmt Prepare(Connection& c, std::string_view sql) {
  if (auto it = c.index.find(sql); it != c.index.end()) {
    // splice relinks the node without invalidating its iterator, so the index entry needs no
    // update.
    c.lru.splice(c.lru.begin(), c.lru, it->second);
    return Stmt(it->second->second.get());
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(c.db.get(), sql.data(), static_cast<int>(sql.size()),
                         SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    Fail(c.db.get());
  }
  c.lru.emplace_front(std::string(sql), StmtPtr(st));
  // The key must view the list's own copy of the text, as `sql` may be a temporary of the caller.
  c.index[c.lru.front().first] = c.lru.begin();
  if (c.lru.size() > kKept) {
    // The index entry goes first, because its key points into the node that pop_back destroys.
    // This happens when the 33rd statement comes in.
    c.index.erase(c.lru.back().first);
    c.lru.pop_back();
  }
  return Stmt(st);
}

void BindText(sqlite3_stmt* st, int i, std::u16string_view s) {
  // The length is in bytes, two per UTF-16 unit. SQLITE_TRANSIENT makes SQLite copy the text, so
  // callers may pass temporaries.
  sqlite3_bind_text16(st, i, s.data(), static_cast<int>(s.size() * 2), SQLITE_TRANSIENT);
}

test::Cell Text(sqlite3_stmt* st, int col) {
  // The text is fetched before its length, so that the byte count is that of the UTF-16 form: 10
  // bytes make 5 units. NULL becomes nullopt and stays distinct from an empty string.
  const void* p = sqlite3_column_text16(st, col);
  if (!p) return std::nullopt;
  return std::u16string(static_cast<const char16_t*>(p),
                        static_cast<std::size_t>(sqlite3_column_bytes16(st, col)) / 2);
}

// For statements that return no rows; a row counts as a failure here, just like an error code.
void Done(sqlite3* db, sqlite3_stmt* st) {
  if (sqlite3_step(st) != SQLITE_DONE) Fail(db);
}

// The session component's two questions, with its statements.
bool UserLang(Connection& db, std::u16string_view user, std::u16string& lang) {
  Stmt st = Prepare(db, "Select Lang From SM_User Where UserName = ?");
  BindText(st.get(), 1, user);
  // An unknown user and a failed step both give false. A known user with a NULL language gives
  // true and an empty string.
  if (sqlite3_step(st.get()) != SQLITE_ROW) return false;
  lang = Text(st.get(), 0).value_or(u"");
  return true;
}

// Whether the user is known and the rights it holds, in the session component's one statement.
bool Rights(Connection& db, std::u16string_view user, bool& read, bool& edit) {
  // The left join tells two cases apart: an unknown user gives no row, while a known user without
  // rights gives one row with Held 0.
  Stmt st = Prepare(db, kUserAndRights);
  BindText(st.get(), 1, user);
  bool known = false;
  std::vector<std::u16string> held;
  while (sqlite3_step(st.get()) == SQLITE_ROW) {
    known = true;
    if (sqlite3_column_int(st.get(), 0) != 0) held.push_back(Text(st.get(), 1).value_or(u""));
  }
  if (!known) return false;
  bool r = false, e = false;
  for (const auto& h : held) {
    r = r || h == u"QC1301";
    e = e || h == u"QC1302";
  }
  read = r;
  // Editing needs both rights: a user with QC1302 alone gets read = false and edit = false.
  edit = r && e;
  return true;
}

}  // namespace

// Expects six cells in the order SortID, SortName, Standard, QcABC, Importance, Memo. The rules
// run in sequence and the first one broken sets the message. Null cells pass, since both helpers
// are false for them. Lengths are in UTF-16 units: a SortID of 4 is accepted, one of 5 refused.
bool ValidItem(const test::Row& item, std::u16string& err) {
  auto refuse = [&](const char16_t* msg) {
    err = u"明细项" + item[0].value_or(u"") + u"发生错误:\r\n" + msg;
    return false;
  };
  auto is = [](const test::Cell& c, std::u16string_view v) { return c && *c == v; };
  auto longer = [](const test::Cell& c, std::size_t n) { return c && c->size() > n; };
  if (is(item[0], u"")) return refuse(u"检查项目序号不能为空！");
  if (longer(item[0], 4)) return refuse(u"检查项目序号长度不能大于4！");
  if (is(item[1], u"")) return refuse(u"检查项目名称不能为空！");
  if (longer(item[1], 20)) return refuse(u"检查项目名称长度不能大于20！");
  if (longer(item[2], 255)) return refuse(u"检查标准说明长度不能大于255！");
  if (longer(item[5], 255)) return refuse(u"检查项目备注长度不能大于255！");
  if (item[3] && !is(item[3], u"A") && !is(item[3], u"B") && !is(item[3], u"C")) {
    return refuse(u"非法对应检查水平！");
  }
  // Unlike QcABC above, Importance may also be an empty string.
  if (item[4] && !is(item[4], u"") && !is(item[4], u"A") && !is(item[4], u"B") &&
      !is(item[4], u"C")) {
    return refuse(u"非法重要程度！");
  }
  return true;
}

ConnectionSettings ReadConnectionSettings(std::u16string_view db) {
  const std::string path = "SoftWare\\Tobrenvik\\Vantrel\\" + com::Utf16ToUtf8(db);
  reg::HKEY key = nullptr;
  if (reg::RegOpenKeyExA(reg::HKEY_LOCAL_MACHINE, path.c_str(), 0, reg::KEY_QUERY_VALUE, &key) !=
      reg::ERROR_SUCCESS) {
    throw std::runtime_error("baseline: no connection settings");
  }
  auto read = [&](const char* name) {
    char buf[255];
    reg::DWORD len = sizeof buf;
    // A missing value, or one that does not fit the buffer, is read as an empty string and not
    // reported.
    if (reg::RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<std::uint8_t*>(buf),
                              &len) != reg::ERROR_SUCCESS ||
        len == 0) {
      return std::string();
    }
    // The stored length includes the terminating zero, so "abc" arrives with length 4 and is cut
    // to 3.
    return std::string(buf, len - 1);
  };
  ConnectionSettings s{read("Server"), read("UserID"), read("PWD")};
  reg::RegCloseKey(key);
  return s;
}

namespace {

// BEGIN, COMMIT and ROLLBACK kept prepared too, as the provider keeps them per session.
class Transaction {
 public:
  explicit Transaction(Connection& c) : c_(&c) {
    // IMMEDIATE takes the write lock at the start, so what the transaction reads cannot be changed
    // by another writer before it commits. If it fails, the constructor throws and the destructor,
    // with its ROLLBACK, does not run.
    Done(c.db.get(), Prepare(c, "BEGIN IMMEDIATE").get());
  }
  ~Transaction() {
    // Runs on every early return and exception before Commit. Statements declared after the
    // Transaction are destroyed first, so they are already reset here.
    if (c_) sqlite3_step(Prepare(*c_, "ROLLBACK").get());
  }
  void Commit() {
    Done(c_->db.get(), Prepare(*c_, "COMMIT").get());
    // Cleared only after COMMIT has succeeded; if it throws, the destructor still rolls back.
    c_ = nullptr;
  }

 private:
  Connection* c_;
};

}  // namespace

void CloseSqliteConnections() {
  // Clears the calling thread's pool only; no Stmt or Connection& of this thread may be in use.
  t_pool.clear();
}

SqliteBaseline::SqliteBaseline(std::u16string db, std::u16string user)
    : db_(std::move(db)), user_(std::move(user)) {}

// For an unknown user the result is false and both flags keep their old values.
bool SqliteBaseline::CheckRight(bool& read, bool& edit) const {
  Connection& db = Connect(db_);
  return Rights(db, user_, read, edit);
}

std::vector<std::u16string> SqliteBaseline::GetAQLRst() const {
  Connection& db = Connect(db_);
  Stmt st = Prepare(db, "Select Distinct AQL From QC_Sample Order By AQL");
  std::vector<std::u16string> out;
  while (sqlite3_step(st.get()) == SQLITE_ROW) out.push_back(Text(st.get(), 0).value_or(u""));
  return out;
}

bool SqliteBaseline::GetContent(std::int32_t id, Content& out) const {
  Connection& db = Connect(db_);
  std::u16string lang;
  bool read = false, edit = false;
  // The checks stop at the first refusal. The language itself is not used further; the query only
  // has to find the user.
  if (!UserLang(db, user_, lang) || !Rights(db, user_, read, edit) || !read) return false;
  const std::string n = std::to_string(id);
  Stmt head = Prepare(db,
                      "Select FD_Article.ArtCode, FD_Article.Name, FD_ArtPlan.QcCateID,"
                      "QC_Cate.Name As QcCateName From FD_Article Inner Join FD_ArtPlan On "
                      "FD_Article.ID = FD_ArtPlan.ID Left Outer Join QC_Cate On "
                      "FD_ArtPlan.QcCateID=Qc_Cate.ID Where FD_Article.ID = " +
                          n);
  if (sqlite3_step(head.get()) != SQLITE_ROW) return false;
  // Code and name must not be NULL, as value() throws then. The category columns may be, because
  // of the outer joins, and become empty strings.
  out.code = Text(head.get(), 0).value();
  out.name = Text(head.get(), 1).value();
  out.cateId = Text(head.get(), 2).value_or(u"");
  out.cateName = Text(head.get(), 3).value_or(u"");
  head.reset();
  Stmt items = Prepare(db,
                       "Select SortID, SortName, Standard, QcABC,Importance, Memo From "
                       "QC_ArtQcDetail Where ArtID = " +
                           n + " Order By SortID");
  while (sqlite3_step(items.get()) == SQLITE_ROW) {
    test::Row row;
    row.reserve(6);
    for (int c = 0; c < 6; ++c) row.push_back(Text(items.get(), c));
    // Rows are appended to what `out` already holds, so the caller passes an empty Content. NULL
    // cells stay nullopt.
    out.items.push_back(std::move(row));
  }
  return true;
}

std::vector<ListRow> SqliteBaseline::BillList(std::int32_t id) const {
  Connection& db = Connect(db_);
  std::u16string lang;
  bool read = false, edit = false;
  // A refused user gets the same empty list as a query without matches.
  if (!UserLang(db, user_, lang) || !Rights(db, user_, read, edit) || !read) return {};
  std::string sql =
      "Select FD_Article.ID, FD_Article.ArtCode, FD_Article.Name As ArtName, FD_ArtPlan.Type, "
      "FD_ArtPlan.QcCateID, QC_Cate.Name As QcCateName From FD_Article Inner Join FD_ArtPlan On "
      "FD_Article.ID = FD_ArtPlan.ID Inner Join QC_Cate On FD_ArtPlan.QcCateID = QC_Cate.ID ";
  // An id of 0 lists all articles. The inner join on QC_Cate leaves out those without a category,
  // which GetContent would still return.
  if (id != 0) sql += " Where FD_ArtPlan.ID = " + std::to_string(id);
  sql += " Order By FD_Article.ArtCode";
  Stmt st = Prepare(db, sql);
  std::vector<ListRow> rows;
  while (sqlite3_step(st.get()) == SQLITE_ROW) {
    rows.push_back({sqlite3_column_int64(st.get(), 0), Text(st.get(), 1), Text(st.get(), 2),
                    Text(st.get(), 3), Text(st.get(), 4), Text(st.get(), 5)});
  }
  return rows;
}

bool SqliteBaseline::AddNew(std::int32_t id, std::u16string_view cate,
                            const std::vector<test::Row>& items, std::u16string& err) const {
  return Write(false, id, cate, items, err);
}

bool SqliteBaseline::Edit(std::int32_t id, std::u16string_view cate,
                          const std::vector<test::Row>& items, std::u16string& err) const {
  return Write(true, id, cate, items, err);
}

// Does the work of AddNew and Edit in one transaction. A false result leaves the data unchanged;
// `err` is set only when ValidItem refuses an item, not for a missing right or article.
bool SqliteBaseline::Write(bool edit, std::int32_t id, std::u16string_view cate,
                           const std::vector<test::Row>& items, std::u16string& err) const {
  Connection& db = Connect(db_);
  std::u16string lang;
  bool read = false, maintain = false;
  if (!UserLang(db, user_, lang) || !Rights(db, user_, read, maintain) || !maintain) return false;
  const std::string n = std::to_string(id);
  Transaction tx(db);
  if (!edit) {
    Stmt plan = Prepare(db, "Select QcCateID From FD_ArtPlan Where ID = " + n);
    if (sqlite3_step(plan.get()) != SQLITE_ROW) return false;
    // An article can be added only while its plan has no category. The update below sets one, so a
    // second AddNew for the same article normally stops here.
    if (sqlite3_column_type(plan.get(), 0) != SQLITE_NULL) return false;
  }
  std::u16string code;
  {
    Stmt art = Prepare(db, "Select ArtCode From FD_Article Where ID = " + n);
    if (sqlite3_step(art.get()) != SQLITE_ROW) return false;
    code = Text(art.get(), 0).value();
  }
  // All items are checked before the first row is changed.
  for (const test::Row& item : items) {
    if (!ValidItem(item, err)) return false;
  }
  if (edit) {
    // An edit replaces the article's rows as a whole. Picture is not among the columns inserted
    // below, so pictures in the old rows are not carried over.
    Stmt del = Prepare(db, "Delete From QC_ArtQcDetail Where ArtID = " + n);
    Done(db.db.get(), del.get());
  }
  Stmt ins = Prepare(db,
                     "Insert Into QC_ArtQcDetail (ArtID, SortID, SortName, Standard, QcABC, "
                     "Importance, Memo) Values (?, ?, ?, ?, ?, ?, ?)");
  for (const test::Row& item : items) {
    sqlite3_bind_int(ins.get(), 1, id);
    // Parameter 1 is the article, so cell c goes to parameter c + 2: cell 0 to 2, cell 5 to 7. A
    // null cell is stored as an empty string.
    for (int c = 0; c < 6; ++c) BindText(ins.get(), c + 2, item[c].value_or(u""));
    Done(db.db.get(), ins.get());
    // Resets the raw statement and not the wrapper, whose reset() would drop the pointer needed
    // for the next item. The old bindings may stay, as each pass sets all seven again.
    sqlite3_reset(ins.get());
  }
  Stmt upd = Prepare(db, "Update FD_ArtPlan Set QcCateID = ? Where ID = ?");
  BindText(upd.get(), 1, cate);
  sqlite3_bind_int(upd.get(), 2, id);
  Done(db.db.get(), upd.get());
  // The usage log: the language is asked once more, then the row goes in.
  if (!UserLang(db, user_, lang)) return false;
  char date[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  Stmt log = Prepare(db,
                     "Insert Into SM_UseLog (UserName, Date, Component, LogDesc) "
                     "Values (?, ?, ?, ?)");
  BindText(log.get(), 1, user_);
  sqlite3_bind_text(log.get(), 2, date, -1, SQLITE_TRANSIENT);
  BindText(log.get(), 3, u"物品质检文档");
  BindText(log.get(), 4, (edit ? u"修改物品质检文档" : u"新增物品质检文档") + code + u"！");
  Done(db.db.get(), log.get());
  tx.Commit();
  return true;
}

bool SqliteBaseline::SetImage(std::int32_t id, std::span<const std::uint8_t> picture) const {
  Connection& db = Connect(db_);
  std::u16string lang;
  bool read = false, maintain = false;
  if (!UserLang(db, user_, lang) || !Rights(db, user_, read, maintain) || !maintain) return false;
  // Covers the look-up and the update, so the row found cannot be changed by another writer in
  // between.
  Transaction tx(db);
  std::u16string sort;
  {
    // As the method's lookup, this reads the picture too.
    Stmt first = Prepare(db, "Select ArtID,SortID,Picture From QC_ArtQcDetail Where ArtID =" +
                                 std::to_string(id) + " Limit 1");
    if (sqlite3_step(first.get()) != SQLITE_ROW) return false;
    (void)sqlite3_column_blob(first.get(), 2);
    // Copied out before the block ends, which resets the query and releases the row before it is
    // updated.
    sort = Text(first.get(), 1).value();
  }
  Stmt upd = Prepare(db, "Update QC_ArtQcDetail Set Picture = ? Where ArtID = ? And SortID = ?");
  // SQLITE_STATIC binds the caller's bytes without a copy, so they must stay unchanged until `upd`
  // is reset at the end of this method.
  sqlite3_bind_blob64(upd.get(), 1, picture.data(), picture.size(), SQLITE_STATIC);
  sqlite3_bind_int(upd.get(), 2, id);
  BindText(upd.get(), 3, sort);
  Done(db.db.get(), upd.get());
  tx.Commit();
  return true;
}

bool SqliteBaseline::GetImage(std::int32_t id, std::vector<std::uint8_t>& out) const {
  Connection& db = Connect(db_);
  std::u16string lang;
  bool read = false, maintain = false;
  if (!UserLang(db, user_, lang) || !Rights(db, user_, read, maintain) || !read) return false;
  Stmt st = Prepare(db,
                    "Select Qc_ArtQcDetail.Picture From QC_ArtQcDetail Where "
                    "QC_ArtQcDetail.ArtID =" +
                        std::to_string(id) + " Limit 1");
  // An article without rows still gives true, with `out` empty; false means that the user may not
  // read.
  out.clear();
  if (sqlite3_step(st.get()) == SQLITE_ROW) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.get(), 0));
    // The blob belongs to the statement and is valid only until it is reset, so it is copied here.
    // A NULL or empty picture has length 0 and leaves `out` empty.
    out.assign(p, p + sqlite3_column_bytes(st.get(), 0));
  }
  return true;
}

}  // namespace orlinde::bench

namespace orlinde::bench {

// Writes a picture and reads it back with no language or rights query and no Transaction, so each
// statement commits by itself. The look-up and the update have the same texts as in SetImage and
// share its kept statements.
bool SqliteBaseline::PictureFloor(std::int32_t id, std::span<const std::uint8_t> picture,
                                  std::vector<std::uint8_t>& out) const {
  Connection& db = Connect(db_);
  std::u16string sort;
  {
    Stmt first = Prepare(db, "Select ArtID,SortID,Picture From QC_ArtQcDetail Where ArtID =" +
                                 std::to_string(id) + " Limit 1");
    // Only SortID is fetched from the row; unlike SetImage, this does not ask for the picture's
    // bytes.
    if (sqlite3_step(first.get()) != SQLITE_ROW) return false;
    sort = Text(first.get(), 1).value();
  }
  {
    Stmt upd = Prepare(db, "Update QC_ArtQcDetail Set Picture = ? Where ArtID = ? And SortID = ?");
    sqlite3_bind_blob64(upd.get(), 1, picture.data(), picture.size(), SQLITE_STATIC);
    sqlite3_bind_int(upd.get(), 2, id);
    BindText(upd.get(), 3, sort);
    // The update is complete here, and leaving the block unbinds the caller's bytes before the
    // picture is read back.
    Done(db.db.get(), upd.get());
  }
  Stmt st = Prepare(
      db, "Select Picture From QC_ArtQcDetail Where ArtID =" + std::to_string(id) + " Limit 1");
  // The row was just written, so a missing one counts as a failure, unlike in GetImage.
  if (sqlite3_step(st.get()) != SQLITE_ROW) return false;
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.get(), 0));
  out.assign(p, p + sqlite3_column_bytes(st.get(), 0));
  return true;
}

}  // namespace orlinde::bench
