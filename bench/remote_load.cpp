// The load driver of the scale-out run (scripts/cluster --load): client processes that call
// Orlinde.QC_ArtQc through their registry (a proxy to the balancer in front of the hosts),
// and the check that reads every article back afterwards.
//
//   orlinde_remote_load run    --db DB --client K --calls N --journal FILE [--own M]
//   orlinde_remote_load verify --db DB --clients C --journals DIR [--own M] [--kill-ms T]
//   orlinde_remote_load point  --server HOST:PORT|unix:PATH [--cert F --key F --ca F]
//                              [--timeout SECONDS]
//
// point writes the client side of the registry ($ORLINDE_REGISTRY): Orlinde.QC_ArtQc's AppID
// with RemoteServerName and the TLS files, as an administrator would for a client machine.
//
// A client makes N mixed calls: reads of shared and own documents (GetContent, BillList,
// CheckRight), AddNew and Edit of its own articles (100000 + K*100 + j, j < M) and Edits of the
// shared articles 1001 and 1002, and a picture (SetImage, then GetImage compared byte by byte)
// on its own documents. Every write carries a signature in each of its items, so a document
// read back tells which write it is and whether it is whole. Each call goes into the journal
// as one line: what was written and how the call ended.
//
// verify reads every article back and compares with the journals: a document must be whole
// (all its items of one write, in number and content), an own article must hold its last
// answered write or one that failed after it (a call cut off may have committed), a shared one
// one of the writes sent to it; nothing is lost, nothing doubled. It prints the figures as
// JSON on standard output and exits 1 when any document is wrong. --kill-ms (the time of a
// host's SIGKILL, in milliseconds since the epoch) tells which remote-call failures were in
// flight at that moment.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "interfaces/qc_artqc.h"
#include "platform/ado/ado.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/error.h"
#include "platform/com/utf.h"
#include "platform/com/variant.h"
#include "platform/registry/registry.h"

namespace {

using orlinde::_QC_ArtQc;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kShared[] = {1001, 1002};
const char16_t* const kCategories[] = {u"01", u"02", u"03", u"04", u"05"};

std::string Hex(com::HRESULT h) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(h));
  return b;
}

std::int64_t EpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int32_t OwnArticle(int client, int j) {
  return 100000 + client * 100 + j;
}

ado::Recordset Items(const std::u16string& sig, int n) {
  ado::Recordset rs = ado::Recordset::Create();
  rs.SetCursorLocation(ado::adUseClient);
  for (const char16_t* f : {u"SortID", u"SortName", u"Standard", u"QcABC", u"Importance", u"Memo"}) {
    rs.AppendField(f, ado::adVarWChar, 255);
  }
  rs.OpenFabricated();
  for (int i = 1; i <= n; ++i) {
    const std::u16string id = com::Utf8ToUtf16(std::to_string(i));
    const char16_t* const levels[] = {u"A", u"B", u"C"};
    const std::u16string cells[] = {id, u"项" + id, sig + u"/" + id, levels[i % 3], u"", sig};
    rs.AddNew();
    for (int c = 0; c < 6; ++c) rs.Fields(static_cast<ado::LONG>(c)).SetValue(com::Variant::Text(cells[c]));
    rs.Update();
  }
  rs.MoveFirst();
  return rs;
}

std::vector<std::uint8_t> Picture(std::uint32_t seed, std::size_t size) {
  std::vector<std::uint8_t> b(size);
  std::mt19937 g(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(g());
  return b;
}

struct Document {
  bool found = false;
  std::u16string cate;
  std::vector<std::vector<std::u16string>> items;
};

Document Read(_QC_ArtQc* qc, std::int32_t art, const com::Bstr& db, com::HRESULT* hr) {
  Document d;
  com::Bstr code, name, cate, cateName, err;
  ado::_Recordset* raw = nullptr;
  *hr = qc->GetContent(art, code.out(), name.out(), cate.out(), cateName.out(), db.get(), err.out(),
                       &raw);
  if (com::FAILED(*hr) || !raw) return d;
  ado::Recordset rs(com::ComPtr<ado::_Recordset>::Attach(raw));
  d.found = true;
  d.cate = std::u16string(cate.view());
  for (; !rs.IsEOF(); rs.MoveNext()) {
    std::vector<std::u16string> row;
    for (const char16_t* f : {u"SortID", u"SortName", u"Standard", u"QcABC", u"Importance", u"Memo"}) {
      com::Variant v = rs.Fields(f).Value();
      row.push_back(v.IsNull() ? u"<null>" : v.ToText());
    }
    d.items.push_back(std::move(row));
  }
  return d;
}

// The signature a whole document carries, or "" when it is not one write's items.
std::u16string SignatureOf(const Document& d, int* count) {
  *count = static_cast<int>(d.items.size());
  if (d.items.empty()) return u"";
  const std::u16string sig = d.items[0][5];
  for (std::size_t i = 0; i < d.items.size(); ++i) {
    const auto& r = d.items[i];
    const std::u16string id = com::Utf8ToUtf16(std::to_string(i + 1));
    if (r[5] != sig || r[2] != sig + u"/" + id) return u"<mixed>";
  }
  return sig;
}

int Run(const std::string& db8, int client, int calls, const std::string& journalPath, int own) {
  const com::Bstr db = com::Bstr::FromUtf8(db8);
  std::ofstream journal(journalPath, std::ios::app);
  std::mt19937 rng(static_cast<std::uint32_t>(client * 7919 + 17));
  std::vector<bool> hasDocument(static_cast<std::size_t>(own), false);
  std::vector<bool> hasPicture(static_cast<std::size_t>(own), false);
  com::ComPtr<_QC_ArtQc> qc;
  int mismatches = 0;
  for (int i = 0; i < calls; ++i) {
    nlohmann::ordered_json line{{"client", client}, {"i", i}, {"start_ms", EpochMs()}};
    const auto t0 = Clock::now();
    com::HRESULT hr = com::S_OK;
    std::string result = "ok";
    try {
      if (!qc) qc = com::CreateInstance<_QC_ArtQc>(u"Orlinde.QC_ArtQc");
      const int pick = static_cast<int>(rng() % 100);
      const int j = static_cast<int>(rng() % static_cast<unsigned>(own));
      const std::int32_t mine = OwnArticle(client, j);
      com::Bstr err;
      com::VARIANT_BOOL ok = 0;
      if (pick < 25) {
        const std::int32_t art = pick < 12 ? kShared[pick % 2] : mine;
        line["op"] = "GetContent";
        line["art"] = art;
        Document d = Read(qc.get(), art, db, &hr);
      } else if (pick < 35) {
        line["op"] = "BillList";
        ado::_Recordset* raw = nullptr;
        hr = qc->BillList(0, db.get(), err.out(), &raw);
        if (raw) raw->Release();
      } else if (pick < 45) {
        line["op"] = "CheckRight";
        com::VARIANT_BOOL r = 0, w = 0;
        hr = qc->CheckRight(&r, &w, db.get(), err.out(), &ok);
      } else if (pick < 85) {
        const bool shared = pick < 55;
        const std::int32_t art = shared ? kShared[rng() % 2] : mine;
        const std::u16string sig =
            com::Utf8ToUtf16("c" + std::to_string(client) + "." + std::to_string(i));
        const int n = 1 + static_cast<int>(rng() % 4);
        const std::u16string cate = kCategories[rng() % 5];
        const bool addNew = !shared && !hasDocument[static_cast<std::size_t>(j)];
        ado::Recordset items = Items(sig, n);
        com::Bstr c(cate);
        line["op"] = addNew ? "AddNew" : "Edit";
        line["art"] = art;
        line["sig"] = com::Utf16ToUtf8(sig);
        line["n"] = n;
        line["cate"] = com::Utf16ToUtf8(cate);
        hr = addNew ? qc->AddNew(art, c.get(), items.get(), db.get(), err.out(), &ok)
                    : qc->Edit(art, c.get(), items.get(), db.get(), err.out(), &ok);
        if (com::SUCCEEDED(hr) && ok != com::VARIANT_TRUE) {
          result = "refused";
          line["why"] = err.utf8();
          // An AddNew cut off earlier may have committed after all: look.
          if (addNew) {
            com::HRESULT readHr;
            Document d = Read(qc.get(), art, db, &readHr);
            if (d.found && !d.items.empty()) hasDocument[static_cast<std::size_t>(j)] = true;
          }
        }
        if (com::SUCCEEDED(hr) && ok == com::VARIANT_TRUE && !shared) {
          hasDocument[static_cast<std::size_t>(j)] = true;
          hasPicture[static_cast<std::size_t>(j)] = false;
        }
      } else {
        line["op"] = "Picture";
        line["art"] = mine;
        if (!hasDocument[static_cast<std::size_t>(j)]) {
          com::VARIANT_BOOL r = 0, w = 0;
          hr = qc->CheckRight(&r, &w, db.get(), err.out(), &ok);
        } else {
          auto bytes = Picture(static_cast<std::uint32_t>(client * 100000 + i),
                               16384 + rng() % 49152);
          com::Variant pic = com::Variant::Bytes(bytes);
          hr = qc->SetImage(0, mine, pic.raw(), db.get(), err.out(), &ok);
          if (com::SUCCEEDED(hr) && ok == com::VARIANT_TRUE) {
            com::Variant back = com::Variant::Null();
            hr = qc->GetImage(mine, back.inout(), db.get(), err.out(), &ok);
            if (com::SUCCEEDED(hr) && (!back.IsByteArray() || back.ToBytes() != bytes)) {
              ++mismatches;
              result = "picture-mismatch";
            }
          } else if (com::SUCCEEDED(hr)) {
            result = "refused";
            line["why"] = err.utf8();
          }
        }
      }
    } catch (const com::Error& e) {
      hr = e.hresult();
      line["why"] = com::Utf16ToUtf8(e.description());
    }
    if (com::FAILED(hr)) {
      result = "failed";
      line["hr"] = Hex(hr);
      qc.Reset();  // a fresh proxy for the next call, as a caller would make one
    }
    line["result"] = result;
    line["end_ms"] = EpochMs();
    line["ms"] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    journal << line.dump() << '\n';
    journal.flush();
  }
  return mismatches == 0 ? 0 : 1;
}

int Verify(const std::string& db8, int clients, const std::string& dir, int own,
           std::int64_t killMs) {
  int remoteInFlight = 0, remoteOther = 0;
  struct Write {
    std::string sig;
    int n;
    std::string cate;
    bool answered;
  };
  std::map<std::int32_t, std::vector<Write>> writes;  // in each client's order
  std::map<std::string, int> outcomes, failedBy;
  std::set<std::string> sigs;
  int duplicates = 0, calls = 0;
  for (int k = 0; k < clients; ++k) {
    std::ifstream in(dir + "/client-" + std::to_string(k) + ".jsonl");
    std::string text;
    while (std::getline(in, text)) {
      auto j = nlohmann::json::parse(text);
      ++calls;
      const std::string result = j["result"];
      ++outcomes[result];
      if (result == "failed") {
        const std::string hr = j.value("hr", "?");
        ++failedBy[hr + " " + j.value("op", "?")];
        // A remote-call failure is explained when the call was in flight as the host died.
        if (hr == "0x800706BE" || hr == "0x800706BA") {
          const bool inFlight = killMs > 0 && j.value("start_ms", std::int64_t{0}) <= killMs &&
                                j.value("end_ms", std::int64_t{0}) >= killMs;
          ++(inFlight ? remoteInFlight : remoteOther);
        }
      }
      if (j.contains("sig")) {
        if (!sigs.insert(j["sig"].get<std::string>()).second) ++duplicates;
        if (result == "ok" || result == "failed") {
          writes[j["art"].get<std::int32_t>()].push_back(
              {j["sig"], j["n"], j["cate"], result == "ok"});
        }
      }
    }
  }
  const com::Bstr db = com::Bstr::FromUtf8(db8);
  auto qc = com::CreateInstance<_QC_ArtQc>(u"Orlinde.QC_ArtQc");
  int checked = 0, lost = 0, halfWritten = 0, doubled = 0;
  std::vector<std::string> problems;
  auto check = [&](std::int32_t art, bool shared) {
    com::HRESULT hr;
    Document d = Read(qc.get(), art, db, &hr);
    ++checked;
    int count = 0;
    const std::string sig = com::Utf16ToUtf8(SignatureOf(d, &count));
    const auto& list = writes[art];
    if (list.empty()) return;  // never written: sample content or nothing
    if (sig == "<mixed>") {
      ++halfWritten;
      problems.push_back(std::to_string(art) + ": items of several writes");
      return;
    }
    // The writes that may stand: for a shared article any; for an own one the last
    // answered and every failed one after it.
    std::size_t from = 0;
    if (!shared) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].answered) from = i;
      }
    }
    for (std::size_t i = from; i < list.size(); ++i) {
      if (list[i].sig != sig) continue;
      if (count != list[i].n) {
        ++doubled;
        problems.push_back(std::to_string(art) + ": " + std::to_string(count) + " items of " +
                           sig + ", written with " + std::to_string(list[i].n));
      } else if (com::Utf16ToUtf8(d.cate) != list[i].cate) {
        ++halfWritten;
        problems.push_back(std::to_string(art) + ": category does not match " + sig);
      }
      return;
    }
    ++lost;
    problems.push_back(std::to_string(art) + ": holds " + (sig.empty() ? "nothing" : sig) +
                       ", not a write that may stand");
  };
  for (std::int32_t art : kShared) check(art, true);
  for (int k = 0; k < clients; ++k) {
    for (int j = 0; j < own; ++j) check(OwnArticle(k, j), false);
  }
  nlohmann::ordered_json out{{"calls", calls},
                             {"outcomes", outcomes},
                             {"failed_by", failedBy},
                             {"remote_failures_in_flight_at_kill", remoteInFlight},
                             {"remote_failures_otherwise", remoteOther},
                             {"articles_checked", checked},
                             {"lost", lost},
                             {"half_written", halfWritten},
                             {"doubled_items", doubled},
                             {"duplicate_writes", duplicates},
                             {"problems", problems}};
  std::printf("%s\n", out.dump(2).c_str());
  return lost + halfWritten + doubled + duplicates == 0 ? 0 : 1;
}

int Point(const std::map<std::string, std::string>& opt) {
  const std::u16string clsid = com::FormatGuidW(orlinde::kClsidQC_ArtQc);
  const std::u16string appId = u"{3A7EEA5A-827A-4DE4-9A72-AA1EC8EDFDBD}";  // the class's own
  const std::u16string key = u"AppID\\" + appId;
  auto set = [](const std::u16string& k, std::u16string_view name, const std::string& v) {
    if (reg::SetString(reg::HKEY_CLASSES_ROOT, k, name, com::Utf8ToUtf16(v)) !=
        reg::ERROR_SUCCESS) {
      throw std::runtime_error("cannot write HKEY_CLASSES_ROOT\\" + com::Utf16ToUtf8(k));
    }
  };
  set(u"CLSID\\" + clsid, u"AppID", com::Utf16ToUtf8(appId));
  set(key, u"", "Orlinde.QC_ArtQc");
  set(key, u"RemoteServerName", opt.at("server"));
  const std::pair<const char*, std::u16string_view> files[] = {
      {"cert", u"ClientCertificate"}, {"key", u"ClientKey"}, {"ca", u"ServerCA"}};
  for (const auto& [flag, name] : files) {
    if (auto it = opt.find(flag); it != opt.end()) set(key, name, it->second);
  }
  if (auto it = opt.find("timeout"); it != opt.end()) {
    reg::SetDword(reg::HKEY_CLASSES_ROOT, key, u"CallTimeout",
                  static_cast<reg::DWORD>(std::stoul(it->second)));
  }
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: orlinde_remote_load run --db DB --client K --calls N --journal FILE "
               "[--own M]\n"
               "       orlinde_remote_load verify --db DB --clients C --journals DIR [--own M]\n"
               "       orlinde_remote_load point --server ADDRESS [--cert F --key F --ca F] "
               "[--timeout S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::map<std::string, std::string> opt;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0) return Usage();
    opt[argv[i] + 2] = argv[i + 1];
  }
  const std::string mode = argv[1];
  try {
    const int own = opt.count("own") ? std::stoi(opt["own"]) : 8;
    if (mode == "run" && opt.count("db") && opt.count("client") && opt.count("calls") &&
        opt.count("journal")) {
      return Run(opt["db"], std::stoi(opt["client"]), std::stoi(opt["calls"]), opt["journal"],
                 own);
    }
    if (mode == "point" && opt.count("server")) return Point(opt);
    if (mode == "verify" && opt.count("db") && opt.count("clients") && opt.count("journals")) {
      const std::int64_t killMs = opt.count("kill-ms") ? std::stoll(opt["kill-ms"]) : 0;
      return Verify(opt["db"], std::stoi(opt["clients"]), opt["journals"], own, killMs);
    }
  } catch (const com::Error& e) {
    std::fprintf(stderr, "failed: %s (%s)\n", e.what(), Hex(e.hresult()).c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
  return Usage();
}
