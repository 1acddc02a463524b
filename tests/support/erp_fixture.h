// The GoogleTest fixture around ErpEnvironment (testing/erp_environment.h): a complete, private
// ERP installation for every test.
#pragma once

#include <gtest/gtest.h>

#include "component/qc_artqc.h"
#include "testing/erp_environment.h"

namespace orlinde::test {

class ErpFixture : public ::testing::Test, public ErpEnvironment {};

}  // namespace orlinde::test
