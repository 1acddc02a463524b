// What a baseline does for each workload: the work of one method written by hand against a
// backend's C API. The benchmarks call it through this interface so that one benchmark body
// serves both backends.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "testing/erp_environment.h"

namespace orlinde::bench {

struct Content {
  std::u16string code, name, cateId, cateName;
  std::vector<test::Row> items;
};

struct ListRow {
  std::int64_t id = 0;
  test::Cell code, name, type, cateId, cateName;
};

// Transactions the baselines ran again after a loss to contention, in this process so far.
std::uint64_t BaselineReruns();

class Baseline {
 public:
  virtual ~Baseline() = default;
  virtual bool GetContent(std::int32_t id, Content& out) const = 0;
  virtual std::vector<ListRow> BillList(std::int32_t id) const = 0;
  virtual bool AddNew(std::int32_t id, std::u16string_view cate,
                      const std::vector<test::Row>& items, std::u16string& err) const = 0;
  virtual bool Edit(std::int32_t id, std::u16string_view cate, const std::vector<test::Row>& items,
                    std::u16string& err) const = 0;
  virtual bool SetImage(std::int32_t id, std::span<const std::uint8_t> picture) const = 0;
  virtual bool GetImage(std::int32_t id, std::vector<std::uint8_t>& out) const = 0;
  virtual bool CheckRight(bool& read, bool& edit) const = 0;
  virtual std::vector<std::u16string> GetAQLRst() const = 0;
  // The least a SetImage and GetImage pair must do with the raw API: the look-up (whose
  // statement selects the picture, so it is read once), one write by key, one read back and
  // one copy into the caller's array. No settings, rights or transaction.
  virtual bool PictureFloor(std::int32_t id, std::span<const std::uint8_t> picture,
                            std::vector<std::uint8_t>& out) const = 0;
};

// The baseline for the environment's backend, for its database and user.
std::unique_ptr<Baseline> MakeBaseline(const test::ErpEnvironment& env);

struct ConnectionSettings {
  std::string server, login, password;
};
// What GetCnnString reads, through the same registry API.
ConnectionSettings ReadConnectionSettings(std::u16string_view db);

// Drops this thread's pooled connections of both baselines.
void CloseBaselineConnections();

// The writing methods' checks of one item, in their order; Null passes every one.
bool ValidItem(const test::Row& item, std::u16string& err);

}  // namespace orlinde::bench
