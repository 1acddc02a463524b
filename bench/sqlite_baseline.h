// The floor: the work of each method written by hand against SQLite's C API. Each call reads
// the connection settings through the registry API, takes this thread's pooled connection
// for them (as the provider pools its sessions), keeps its prepared statements by their text
// on that connection (as many as the provider keeps per session),
// asks for the user's language and rights with the session component's statements,
// materializes every row it reads and writes in one transaction.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bench/baseline.h"

namespace orlinde::bench {

class SqliteBaseline final : public Baseline {
 public:
  SqliteBaseline(std::u16string db, std::u16string user);

  bool GetContent(std::int32_t id, Content& out) const override;
  std::vector<ListRow> BillList(std::int32_t id) const override;
  bool AddNew(std::int32_t id, std::u16string_view cate, const std::vector<test::Row>& items,
              std::u16string& err) const override;
  bool Edit(std::int32_t id, std::u16string_view cate, const std::vector<test::Row>& items,
            std::u16string& err) const override;
  bool SetImage(std::int32_t id, std::span<const std::uint8_t> picture) const override;
  bool GetImage(std::int32_t id, std::vector<std::uint8_t>& out) const override;
  bool CheckRight(bool& read, bool& edit) const override;
  std::vector<std::u16string> GetAQLRst() const override;
  bool PictureFloor(std::int32_t id, std::span<const std::uint8_t> picture,
                    std::vector<std::uint8_t>& out) const override;

 private:
  bool Write(bool edit, std::int32_t id, std::u16string_view cate,
             const std::vector<test::Row>& items, std::u16string& err) const;
  std::u16string db_;
  std::u16string user_;
};

// Drops this thread's pooled SQLite connections.
void CloseSqliteConnections();

}  // namespace orlinde::bench
