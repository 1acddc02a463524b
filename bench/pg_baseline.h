// The floor on PostgreSQL: the work of each method written by hand against libpq. Each call
// reads the connection settings through the registry API, takes this thread's connection for
// them, kept open (the provider pools its sessions), and sends the statements the method and
// the session component send, with the provider's rewrites (LIMIT for TOP, the identity order
// of "the first row", $n markers), each parsed anew as the provider's unnamed statements are.
// Every row read is materialized as UTF-16 text; the writes run in one serializable
// transaction. Pictures go and come in binary, as a hand-written program would read them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bench/baseline.h"

namespace orlinde::bench {

class PgBaseline final : public Baseline {
 public:
  PgBaseline(std::u16string db, std::u16string user);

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
  bool WriteOnce(bool edit, std::int32_t id, std::u16string_view cate,
                 const std::vector<test::Row>& items, std::u16string& err) const;
  std::u16string db_;
  std::u16string user_;
};

// Drops this thread's PostgreSQL connections.
void ClosePgConnections();

}  // namespace orlinde::bench
