#include "tests/support/erp_fixture.h"

#include <exception>
#include <memory>

#include "testing/pg_database.h"

namespace orlinde::test {
namespace {

// A binary asked for PostgreSQL without a cluster runs none of its tests: the fixture could
// not build their database, and running them on SQLite instead would pass for what it is not.
class BackendCheck : public ::testing::Environment {
 public:
  void SetUp() override {
    Backend b;
    try {
      b = BackendFromEnvironment();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    if (b == Backend::kPostgresql && !PgClusterFromEnvironment()) {
      // The tag lets CTest count the test as skipped.
      GTEST_SKIP() << "[  SKIPPED ] ORLINDE_TEST_BACKEND=postgresql, but there is no "
                      "PostgreSQL test cluster: ORLINDE_PG_HOST, ORLINDE_PG_PORT, "
                      "ORLINDE_PG_USER and ORLINDE_PG_PASSWORD_FILE are not all set. Run the "
                      "tests under scripts/pg.sh (scripts/test does).";
    }
  }
};

// GoogleTest owns registered environments.
[[maybe_unused]] const ::testing::Environment* const kBackendCheck =
    ::testing::AddGlobalTestEnvironment(std::make_unique<BackendCheck>().release());

}  // namespace
}  // namespace orlinde::test
