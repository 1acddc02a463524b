/*
 * Fills the benchmark database with rows that depend only on the article count, so that both
 * backends hold equal data. On SQLite, Populate, Grow and ResetAddNew each open their own
 * connection; the inserts go through Prepare, Text and Step. On PostgreSQL they hand SQL text
 * joined by Cat to the environment. The two paths spell the same codes, names and items
 * separately, so a change to one has to be made in the other. Populate has to run first: Grow
 * relies on its categories and ResetAddNew on its articles.
 */
#include "bench/bench_data.h"

#include <sqlite3.h>

#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/com/utf.h"
#include "testing/scratch.h"

namespace orlinde::bench {
namespace {

using Db = test::SqliteHandle;
using Stmt = test::SqliteStatement;

// SQLite can hand back a handle even when opening fails, so raw is closed before the throw.
// Without SQLITE_OPEN_CREATE the database file has to exist already.
Db Open(const test::ErpEnvironment& env) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(env.DatabasePath().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close_v2(raw);
    throw std::runtime_error("cannot open the benchmark database");
  }
  // A statement waits up to 30 seconds for another connection's lock before it gives up with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(raw, 30000);
  return Db(raw);
}

void Exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    // The message belongs to SQLite's allocator, so it is copied before sqlite3_free.
    std::string m = msg ? msg : "?";
    sqlite3_free(msg);
    throw std::runtime_error("populating: " + m);
  }
}

Stmt Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("populating: ") + sqlite3_errmsg(db));
  }
  return Stmt(st);
}

// Accepts only SQLITE_DONE, so it serves statements that return no rows. The reset readies the
// statement for the next row but keeps its bindings: a caller rebinds whatever changes.
void Step(sqlite3* db, sqlite3_stmt* st) {
  if (sqlite3_step(st) != SQLITE_DONE) {
    throw std::runtime_error(std::string("populating: ") + sqlite3_errmsg(db));
  }
  sqlite3_reset(st);
}

// i counts from 1. SQLITE_TRANSIENT makes SQLite copy the bytes at once, which callers need: they
// pass temporaries that are gone before Step runs.
void Text(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// Article id gets category "C" + id % 20, so the IDs run from C0 to C19, and Populate has to
// create them all.
constexpr int kCategories = 20;

// A prefix and a number. (Spelled out: GCC 12's optimizer warns wrongly about literal + string.)
template <class N>
std::string Join(const char* prefix, N n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

// Both ends of the range are included. The caller holds the transaction.
void AddArticles(sqlite3* db, int from, int to) {
  Stmt art = Prepare(db, "INSERT INTO FD_Article (ID, ArtCode, Name) VALUES (?1, ?2, ?3)");
  Stmt plan = Prepare(db, "INSERT INTO FD_ArtPlan (ID, Type, QcCateID) VALUES (?1, ?2, ?3)");
  for (int id = from; id <= to; ++id) {
    // Codes out of ID order, so that the list's sort does real work.
    const unsigned scrambled = (static_cast<unsigned>(id) * 2654435761u) % 1000000007u;
    // The unsigned product wraps at 2^32, which PgArticles repeats with % 4294967296: ID 1 gets
    // A654435747 and ID 2 gets A13904219.
    sqlite3_bind_int(art.get(), 1, id);
    Text(art.get(), 2, Join("A", scrambled));
    Text(art.get(), 3, Join("物品 ", id) + " 螺栓 M8x40");
    Step(db, art.get());
    sqlite3_bind_int(plan.get(), 1, id);
    Text(plan.get(), 2, "P");
    // No category and no items is the state that ResetAddNew restores.
    if (id == Ids::kAddNew || id == Ids::kAddNew10x) {
      sqlite3_bind_null(plan.get(), 3);
    } else {
      Text(plan.get(), 3, Join("C", id % kCategories));
    }
    Step(db, plan.get());
  }
}

void AddItems(sqlite3* db, std::int32_t art, int n) {
  Stmt st = Prepare(db,
                    "INSERT INTO QC_ArtQcDetail (ArtID, SortID, SortName, Standard, QcABC, "
                    "Importance, Memo) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  for (const test::Row& r : MakeItemRows(n)) {
    sqlite3_bind_int(st.get(), 1, art);
    // The six cells fill parameters 2 to 7. Each has to hold a value, as those of MakeItemRows do.
    for (int c = 0; c < 6; ++c) Text(st.get(), c + 2, com::Utf16ToUtf8(*r[c]));
    Step(db, st.get());
  }
}

// Pieces joined by appending (see Join).
std::string Cat(std::initializer_list<std::string_view> parts) {
  // The views may point at temporaries such as N(from); s has its own copy before those end.
  std::string s;
  for (std::string_view p : parts) s += p;
  return s;
}
std::string N(int n) {
  return std::to_string(n);
}

// On PostgreSQL the same rows are made by the server itself: one statement per table.
std::string PgArticles(int from, int to) {
  const std::string range = Cat({"generate_series(", N(from), ", ", N(to), ") g"});
  return Cat(
      {"INSERT INTO FD_Article (ID, ArtCode, Name) SELECT g, 'A' || "
       "((g::bigint * 2654435761) % 4294967296 % 1000000007), '物品 ' || g || ' 螺栓 "
       "M8x40' FROM ",
       range, "; INSERT INTO FD_ArtPlan (ID, Type, QcCateID) SELECT g, 'P', CASE WHEN g IN (",
       N(Ids::kAddNew), ", ", N(Ids::kAddNew10x), ") THEN NULL ELSE 'C' || (g % ", N(kCategories),
       ") END FROM ", range, ";"});
}

// generate_series(1, 0) yields no rows, so the two AddNew articles get no items. For 10 000
// articles the statement makes 50 + 500 + 9996 x 5 = 50 530 items.
void PopulatePg(const test::ErpEnvironment& env, int articles) {
  // The items as MakeItemRows spells them, numbered s = 1..n.
  const std::string items = Cat(
      {"INSERT INTO QC_ArtQcDetail (ArtID, SortID, SortName, Standard, QcABC, Importance, Memo) "
       "SELECT a, s::text, '外观检查项目 ' || s, "
       "'表面无划痕、无锈蚀，尺寸按图纸公差检验，抽样按 GB/T 2828.1 执行', "
       "(ARRAY['A','B','C'])[(s - 1) % 3 + 1], (ARRAY['A','B','C'])[s % 3 + 1], '首件全检' "
       "FROM generate_series(1, ",
       N(articles), ") a CROSS JOIN LATERAL generate_series(1, CASE a WHEN ", N(Ids::kContent),
       " THEN ", N(kContentItems), " WHEN ", N(Ids::kContent10x), " THEN ", N(10 * kContentItems),
       " WHEN ", N(Ids::kAddNew), " THEN 0 WHEN ", N(Ids::kAddNew10x), " THEN 0 ELSE ",
       N(kItemsPerArticle), " END) s ORDER BY a, s;"});
  env.Exec(
      Cat({"INSERT INTO QC_Cate (ID, Name) SELECT 'C' || c, '质检类别 ' || c FROM "
           "generate_series(0, ",
           N(kCategories - 1),
           ") c; INSERT INTO QC_Sample (ID, AQL) SELECT i, (ARRAY['0.065', '0.10', "
           "'0.15', '0.25', '0.40', '0.65', '1.0', '1.5', '2.5', '4.0', '6.5'])[(i - 1) % "
           "11 + 1] FROM generate_series(1, 200) i;",
           PgArticles(1, articles), items, "ANALYZE;"}));
}

}  // namespace

// Each byte is the low eight bits of the next xorshift state. The seed must not be zero, or every
// later state would be zero too.
std::vector<std::uint8_t> Picture(std::size_t bytes) {
  std::vector<std::uint8_t> p(bytes);
  std::uint32_t x = 2463534242u;
  for (auto& b : p) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return p;
}

std::vector<test::Row> MakeItemRows(int n) {
  std::vector<test::Row> rows;
  rows.reserve(static_cast<std::size_t>(n));
  static const char16_t* kLevels[] = {u"A", u"B", u"C"};
  // Item 1 gets levels A and B, item 3 gets C and A; PopulatePg reaches the same pairs with its
  // one-based s.
  for (int i = 0; i < n; ++i) {
    std::u16string sort = com::Utf8ToUtf16(std::to_string(i + 1));
    rows.push_back({sort, u"外观检查项目 " + sort,
                    u"表面无划痕、无锈蚀，尺寸按图纸公差检验，抽样按 GB/T 2828.1 执行",
                    std::u16string(kLevels[i % 3]), std::u16string(kLevels[(i + 1) % 3]),
                    u"首件全检"});
  }
  return rows;
}

void Populate(const test::ErpEnvironment& env, int articles) {
  if (env.OnPostgresql()) return PopulatePg(env, articles);
  Db db = Open(env);
  Exec(db.get(), "BEGIN");
  {
    Stmt cate = Prepare(db.get(), "INSERT INTO QC_Cate (ID, Name) VALUES (?1, ?2)");
    for (int c = 0; c < kCategories; ++c) {
      Text(cate.get(), 1, Join("C", c));
      Text(cate.get(), 2, Join("质检类别 ", c));
      Step(db.get(), cate.get());
    }
    Stmt aql = Prepare(db.get(), "INSERT INTO QC_Sample (ID, AQL) VALUES (?1, ?2)");
    static const char* kAql[] = {"0.065", "0.10", "0.15", "0.25", "0.40", "0.65",
                                 "1.0",   "1.5",  "2.5",  "4.0",  "6.5"};
    // The 200 rows cycle through 11 values: row 12 is 0.065 again.
    for (int i = 0; i < 200; ++i) {
      sqlite3_bind_int(aql.get(), 1, i + 1);
      Text(aql.get(), 2, kAql[i % 11]);
      Step(db.get(), aql.get());
    }
    AddArticles(db.get(), 1, articles);
    for (int id = 1; id <= articles; ++id) {
      switch (id) {
        case Ids::kContent:
          AddItems(db.get(), id, kContentItems);
          break;
        case Ids::kContent10x:
          AddItems(db.get(), id, 10 * kContentItems);
          break;
        case Ids::kAddNew:
        case Ids::kAddNew10x:
          break;
        default:
          AddItems(db.get(), id, kItemsPerArticle);
      }
    }
  }
  Exec(db.get(), "COMMIT");
  // Refreshes the planner's statistics, which would otherwise not reflect the rows just added.
  Exec(db.get(), "ANALYZE");
}

// from is the first new ID and articles the last: 10001 and 100000 add 90 000 articles.
void Grow(const test::ErpEnvironment& env, int from, int articles) {
  if (env.OnPostgresql()) return env.Exec(Cat({PgArticles(from, articles), "ANALYZE;"}));
  Db db = Open(env);
  Exec(db.get(), "BEGIN");
  AddArticles(db.get(), from, articles);
  Exec(db.get(), "COMMIT");
  Exec(db.get(), "ANALYZE");
}

void ResetAddNew(const test::ErpEnvironment& env, std::int32_t id) {
  const std::string n = std::to_string(id);
  if (env.OnPostgresql()) {
    return env.Exec(Cat({"UPDATE FD_ArtPlan SET QcCateID = NULL WHERE ID = ", n,
                         "; DELETE FROM QC_ArtQcDetail WHERE ArtID = ", n}));
  }
  Db db = Open(env);
  // One transaction covers both statements, so no reader sees the category gone but the items
  // still there.
  Exec(db.get(), ("BEGIN; UPDATE FD_ArtPlan SET QcCateID = NULL WHERE ID = " + n +
                  "; DELETE FROM QC_ArtQcDetail WHERE ArtID = " + n + "; COMMIT")
                     .c_str());
}

}  // namespace orlinde::bench
