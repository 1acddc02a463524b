// The private installation every test of the runtime runs in: a registry file in a fresh
// temporary directory (set before the registry is first used), the probe server registered,
// its classes installed in the catalog (all but probe::kPlain), and SQLite databases made on
// demand.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/error.h"
#include "platform/com/unknown.h"
#include "tests/complus/probe.h"

namespace probe::test {

// Sets the world up once per process; every fixture calls it first.
void EnsureWorld();

// A fresh database file with one table t(v INTEGER), and its ADO connection string.
struct Database {
  std::filesystem::path file;
  std::u16string connection;

  std::vector<long> Rows() const;  // the values in t, ascending
  // Whether a writer could take the database's write lock right now: nobody holds it.
  bool WriteLockFree() const;
};
Database MakeDatabase();

com::ComPtr<ITxProbe> Create(std::u16string_view progId);
com::CLSID ClsidOf(std::u16string_view progId);
// HKLM\Software\Orlinde\Catalog\Classes\{clsid of progId}
std::u16string CatalogKey(std::u16string_view progId);

// Replaces a class's recorded transaction attribute for one test.
class AttributeOverride {
 public:
  AttributeOverride(std::u16string_view progId, std::u16string_view value);
  ~AttributeOverride();
  AttributeOverride(const AttributeOverride&) = delete;
  AttributeOverride& operator=(const AttributeOverride&) = delete;

 private:
  std::u16string key_;
  std::u16string saved_;
};

// The description of this thread's error info (taken), or "" when there is none.
std::u16string TakeErrorDescription();

// What one Probe call saw.
struct Seen {
  LONG instance = 0;
  bool inTransaction = false;
  bool hasContext = false;
  std::u16string caller;
};
Seen ProbeOf(ITxProbe* p, std::u16string_view votes = u"");

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureWorld(); }
};

}  // namespace probe::test
