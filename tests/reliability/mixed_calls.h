// The mixed calls of one load client, shared by the load test's threads and the worker
// processes it starts: AddNew races on articles without a document, Edits of articles every
// client edits and of the client's own article, refused AddNews, SetImage with a 4 MB picture
// or none, and the readers. Every outcome must be one the data justifies; the client keeps
// what it saw for the test to check against the database.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com/variant.h"
#include "testing/erp_environment.h"
#include "testing/qc_calls.h"

namespace orlinde::test::load {

constexpr int kRaceArticles[] = {1, 2, 3};    // no document at first: AddNew races here
constexpr int kSharedArticles[] = {4, 5, 6};  // a document at first: every client edits them
constexpr int kFirstOwnArticle = 100;         // client c edits article 100 + c, and only it
constexpr std::u16string_view kDocumentExists = u"物品品质文档已经存在!";

// A generation's items: all carry its name, and their count is in every Standard, so that a
// reader can tell a whole document from a mixed or partial one.
inline std::vector<Row> Generation(int g) {
  const int n = 1 + g % 5;
  std::vector<Row> rows;
  for (int i = 1; i <= n; ++i) {
    rows.push_back({Utf16(std::to_string(i)), Utf16("g" + std::to_string(g)),
                    Utf16(std::to_string(n)), u"B", u"", u""});
  }
  return rows;
}

// Whether the rows are exactly one generation's items, in order.
inline bool IsWholeGeneration(const std::vector<Row>& rows, std::string* why) {
  if (rows.empty()) return true;
  const Cell name = rows[0][1];
  const std::u16string count = rows[0][2].value_or(u"?");
  if (count != Utf16(std::to_string(rows.size()))) {
    *why = "a document of " + Utf8(count) + " items shows " + std::to_string(rows.size());
    return false;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i][1] != name || rows[i][0] != Utf16(std::to_string(i + 1))) {
      *why = "items of two writes mixed: " + Utf8(name.value_or(u"")) + " and " +
             Utf8(rows[i][1].value_or(u""));
      return false;
    }
  }
  return true;
}

// The articles and categories every client expects; own articles for `clients` clients.
inline void CreateArticles(const ErpEnvironment& env, int clients) {
  env.Exec("INSERT INTO QC_Cate (ID, Name) VALUES ('C1', 'Castings')");
  auto article = [&](int id, bool documented) {
    const std::string n = std::to_string(id);
    env.Exec("INSERT INTO FD_Article (ID, ArtCode, Name) VALUES (" + n + ", 'ART-" + n +
             "', 'Article')");
    env.Exec("INSERT INTO FD_ArtPlan (ID, Type, QcCateID) VALUES (" + n + ", 'P', " +
             (documented ? "'C1'" : "NULL") + ")");
    if (documented) {
      env.Exec(
          "INSERT INTO QC_ArtQcDetail (ArtID, SortID, SortName, Standard, QcABC, Importance, "
          "Memo) VALUES (" +
          n + ", '1', 'g0', '1', 'B', '', '')");
    }
  };
  for (int id : kRaceArticles) article(id, false);
  for (int id : kSharedArticles) article(id, true);
  for (int c = 0; c < clients; ++c) article(kFirstOwnArticle + c, true);
}

// What one client saw. Written as one line for the parent of a worker process.
struct ClientResult {
  int calls = 0;
  std::vector<std::string> problems;   // outcomes the data does not justify
  std::map<int, int> addNewSucceeded;  // race article -> successful AddNew calls
  int editsSucceeded = 0;              // Edits that returned True (each logs one row)
  int lastOwnGeneration = 0;           // of the client's last successful Edit of its own article
  unsigned long long retries = 0;      // calls its process ran again (worker processes only)

  void Problem(std::string p) {
    if (problems.size() < 20) problems.push_back(std::move(p));
  }
  std::string Line() const {
    std::ostringstream o;
    o << "calls " << calls << " edits " << editsSucceeded << " own " << lastOwnGeneration
      << " addnew";
    for (int id : kRaceArticles)
      o << ' ' << (addNewSucceeded.count(id) ? addNewSucceeded.at(id) : 0);
    o << " retries " << retries << " problems " << problems.size();
    for (const std::string& p : problems) o << '\n' << p;
    return o.str();
  }
  // Reads Line()'s output back; false when it is not one.
  bool Parse(const std::string& text) {
    std::istringstream in(text);
    std::string w;
    std::size_t n = 0;
    if (!(in >> w >> calls >> w >> editsSucceeded >> w >> lastOwnGeneration >> w)) return false;
    for (int id : kRaceArticles) in >> addNewSucceeded[id];
    if (!(in >> w >> retries >> w >> n)) return false;
    std::string line;
    std::getline(in, line);
    while (n-- > 0 && std::getline(in, line)) problems.push_back(line);
    return true;
  }
};

// `calls` mixed calls as client `client` (0-based), with pictures of `pictureBytes`.
inline ClientResult RunClient(_QC_ArtQc* qc, const com::Bstr& db, int client, int calls,
                              std::size_t pictureBytes) {
  ClientResult out;
  std::mt19937 rng(static_cast<unsigned>(client) * 7919u + 17u);
  auto pick = [&](const auto& list) { return list[rng() % std::size(list)]; };
  const int own = kFirstOwnArticle + client;
  auto anyArticle = [&]() -> int {
    const unsigned k = rng() % 7;
    return k < 3 ? kRaceArticles[k] : k < 6 ? kSharedArticles[k - 3] : own;
  };
  std::vector<std::uint8_t> picture(pictureBytes);
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 31);

  for (int i = 0; i < calls; ++i) {
    const int g = client * 100000 + i + 1;
    const int op = static_cast<int>(rng() % 12);
    std::string what;
    com::HRESULT hr = com::S_OK;
    bool ok = true;
    bool refusalExpected = false;  // a refusal the data justifies may come
    std::u16string err;
    switch (op) {
      case 0:
      case 1: {  // AddNew: on a race article, or refused on a documented one
        const int id = op == 0 ? pick(kRaceArticles) : pick(kSharedArticles);
        what = "AddNew " + std::to_string(id);
        ado::Recordset items = ErpEnvironment::MakeItems(Generation(g));
        auto r = qc::AddNew(qc, id, u"C1", items, db);
        hr = r.hr, ok = r.ok, err = r.err;
        if (ok && op == 0) ++out.addNewSucceeded[id];
        if (ok && op == 1) out.Problem(what + ": a second document");
        refusalExpected = !ok && err == kDocumentExists;
        break;
      }
      case 2:
      case 3:
      case 4: {  // Edit: of a shared article, or of the client's own one
        const int id = op == 4 ? own : pick(kSharedArticles);
        what = "Edit " + std::to_string(id);
        ado::Recordset items = ErpEnvironment::MakeItems(Generation(g));
        auto r = qc::Edit(qc, id, u"C1", items, db);
        hr = r.hr, ok = r.ok, err = r.err;
        if (ok) {
          ++out.editsSucceeded;
          if (id == own) out.lastOwnGeneration = g;
        }
        break;
      }
      case 5:
      case 6: {
        const int id = anyArticle();
        what = "GetContent " + std::to_string(id);
        auto r = qc::GetContent(qc, id, db);
        hr = r.hr, err = r.err;
        ok = static_cast<bool>(r.rs);
        if (ok) {
          std::string why;
          std::vector<Row> rows = ReadAll(r.rs, ItemFields());
          if (!IsWholeGeneration(rows, &why)) out.Problem(what + ": " + why);
        }
        break;
      }
      case 7: {
        what = "BillList";
        auto r = qc::BillList(qc, 0, db);
        hr = r.hr, ok = static_cast<bool>(r.rs), err = r.err;
        break;
      }
      case 8: {  // a 4 MB picture, on a shared or the own article
        const int id = rng() % 2 ? own : pick(kSharedArticles);
        what = "SetImage " + std::to_string(id);
        picture[0] = static_cast<std::uint8_t>(g);
        auto r = qc::SetImage(qc, com::VARIANT_FALSE, id, com::Variant::Bytes(picture), db);
        hr = r.hr, ok = r.ok, err = r.err;
        break;
      }
      case 9: {  // no picture: a call that writes nothing
        const int id = anyArticle();
        what = "SetImage without a picture " + std::to_string(id);
        auto r = qc::SetImage(qc, com::VARIANT_FALSE, id, com::Variant(), db);
        hr = r.hr, ok = true, err = r.err;
        break;
      }
      default: {
        const int id = anyArticle();
        what = "GetImage " + std::to_string(id);
        auto r = qc::GetImage(qc, id, db);
        hr = r.hr, ok = r.ok, err = r.err;
        // An article without items has no row to read a picture from.
        refusalExpected = !ok && !err.empty() && err.find(u"-Orlinde.") == std::u16string::npos;
        break;
      }
    }
    ++out.calls;
    if (hr != com::S_OK) {
      out.Problem(what + ": failed call 0x" + std::to_string(static_cast<std::uint32_t>(hr)) + " " +
                  Utf8(err));
    } else if (!ok && !refusalExpected) {
      out.Problem(what + ": " + (err.empty() ? std::string("failed without a text") : Utf8(err)));
    }
  }
  return out;
}

}  // namespace orlinde::test::load
