// The data every benchmark works on, written straight into the environment's database so
// that the component and the baselines read the same rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/erp_environment.h"

namespace orlinde::bench {

// Articles with a fixed role; every other article 1..articles has a document of
// kItemsPerArticle items and a category.
struct Ids {
  static constexpr std::int32_t kContent = 1;     // read: kContentItems items
  static constexpr std::int32_t kContent10x = 2;  // read: 10 x kContentItems items
  static constexpr std::int32_t kEdit = 3;        // rewritten with kWriteItems items
  static constexpr std::int32_t kEdit10x = 4;     // rewritten with 10 x kWriteItems items
  static constexpr std::int32_t kAddNew = 5;      // reset to "no document" before each AddNew
  static constexpr std::int32_t kAddNew10x = 6;
  static constexpr std::int32_t kPicture = 7;      // the picture row's article
  static constexpr std::int32_t kThreadEdit = 20;  // 20 + thread index: the mixed load's writes
};
constexpr int kContentItems = 50;
constexpr int kWriteItems = 200;
constexpr int kItemsPerArticle = 5;

// Items as a caller builds them: valid for every check of the writing methods.
std::vector<test::Row> MakeItemRows(int n);

// A picture of `bytes` bytes that compresses as little as a photograph (xorshift noise), the
// same bytes every time.
std::vector<std::uint8_t> Picture(std::size_t bytes);

// Fills a fresh environment's database with `articles` articles (IDs 1..articles), their
// planning rows and categories, the documents above and the AQL table.
void Populate(const test::ErpEnvironment& env, int articles);
// Adds articles up to `articles` (planning rows with a category, no items).
void Grow(const test::ErpEnvironment& env, int from, int articles);
// Takes an AddNew article back to "no document".
void ResetAddNew(const test::ErpEnvironment& env, std::int32_t id);

}  // namespace orlinde::bench
