// The catalog: what installing a class records, and how creation follows it.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>

#include "platform/com/activation.h"
#include "platform/com/utf.h"
#include "platform/complus/complus.h"
#include "platform/complus/runtime.h"
#include "platform/registry/registry.h"
#include "tests/complus/world.h"

namespace probe::test {
namespace {

using complus::TxAttribute;

// The tests that change the catalog put it back before they end, by installing the class again or
// deleting the values they wrote, so that other tests find the entries as they expect them. A new
// test here has to do the same.
class Catalog : public RuntimeTest {};

TEST_F(Catalog, InstallReadsTheAttributeFromTheTypeLibrary) {
  const struct {
    const char16_t* progId;
    TxAttribute expected;
  } cases[] = {
      {kRequired, TxAttribute::Required},        {kRequiresNew, TxAttribute::RequiresNew},
      {kSupported, TxAttribute::Supported},      {kNotSupported, TxAttribute::NotSupported},
      {kNoAttribute, TxAttribute::NotSupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(com::Utf16ToUtf8(c.progId));
    const std::optional<complus::CatalogEntry> e = complus::FindConfiguredClass(ClsidOf(c.progId));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->clsid, ClsidOf(c.progId));
    EXPECT_EQ(e->progId, c.progId);
    EXPECT_EQ(e->application, u"Probes");
    EXPECT_EQ(e->transaction, c.expected);
    std::u16string stored;
    // The value is also read straight from the registry, because it is stored as the attribute's
    // name and not as a number. ToString therefore fixes the stored format, and changing a name
    // would break existing entries.
    ASSERT_EQ(
        reg::GetString(reg::HKEY_LOCAL_MACHINE, CatalogKey(c.progId), u"Transaction", &stored),
        reg::ERROR_SUCCESS);
    EXPECT_EQ(stored, complus::ToString(c.expected));
  }
}

// What a look-up keeps is found again under its own class and its own setting: the second
// round answers from what the first kept, in another order.
TEST_F(Catalog, KeptAnswersStayWithTheirClassAndSetting) {
  constexpr char16_t kCatalog[] = u"Software\\Orlinde\\Catalog";
  // 7 seconds and 2 retries differ from the defaults of 60 and 3 seen at the end, so reading them
  // back proves that the recorded values are in use.
  ASSERT_EQ(reg::SetDword(reg::HKEY_LOCAL_MACHINE, kCatalog, u"TransactionTimeout", 7),
            reg::ERROR_SUCCESS);
  ASSERT_EQ(reg::SetDword(reg::HKEY_LOCAL_MACHINE, kCatalog, u"TransactionRetries", 2),
            reg::ERROR_SUCCESS);
  const struct {
    const char16_t* progId;
    TxAttribute expected;
  } cases[] = {{kRequired, TxAttribute::Required},
               {kSupported, TxAttribute::Supported},
               {kRequiresNew, TxAttribute::RequiresNew}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      // Round 0 visits 0, 1, 2 and round 1 visits 2, 1, 0, so an answer kept by position, or for
      // the wrong class, would show.
      const auto& c = cases[round == 0 ? i : std::size(cases) - 1 - i];
      const std::optional<complus::CatalogEntry> e =
          complus::FindConfiguredClass(ClsidOf(c.progId));
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->clsid, ClsidOf(c.progId));
      EXPECT_EQ(e->progId, c.progId);
      EXPECT_EQ(e->transaction, c.expected);
    }
    EXPECT_EQ(complus::detail::TransactionRetries(), 2);
    EXPECT_EQ(complus::detail::TransactionTimeout(), std::chrono::seconds(7));
  }
  // A changed value has to take effect at once, even though the old one may have been kept. 0 is a
  // real setting here and must not be mistaken for a missing value, which reads as 3.
  ASSERT_EQ(reg::SetDword(reg::HKEY_LOCAL_MACHINE, kCatalog, u"TransactionRetries", 0),
            reg::ERROR_SUCCESS);
  EXPECT_EQ(complus::detail::TransactionRetries(), 0);
  EXPECT_EQ(complus::detail::TransactionTimeout(), std::chrono::seconds(7));
  reg::HKEY key = nullptr;
  ASSERT_EQ(reg::RegOpenKeyExW(reg::HKEY_LOCAL_MACHINE, kCatalog, 0, reg::KEY_ALL_ACCESS, &key),
            reg::ERROR_SUCCESS);
  // The values are deleted, not set to their defaults, so the checks below see what an absent
  // value gives.
  EXPECT_EQ(reg::RegDeleteValueW(key, u"TransactionTimeout"), reg::ERROR_SUCCESS);
  EXPECT_EQ(reg::RegDeleteValueW(key, u"TransactionRetries"), reg::ERROR_SUCCESS);
  reg::RegCloseKey(key);
  EXPECT_EQ(complus::detail::TransactionRetries(), 3);
  EXPECT_EQ(complus::detail::TransactionTimeout(), std::chrono::seconds(60));
}

TEST_F(Catalog, AClassNeverInstalledIsNotConfigured) {
  // Its type library asks for a transaction; only installation makes it configured.
  EXPECT_FALSE(complus::FindConfiguredClass(ClsidOf(kPlain)).has_value());
}

TEST_F(Catalog, InstallRefusesWhatIsNotRegistered) {
  // The names cover both ways to name a class, a program ID and a class ID in braces; the second
  // is well formed, so it fails for not being registered and not for its syntax.
  for (const char16_t* name : {u"Orlinde.Test.Nobody", u"{0BADF00D-0000-0000-0000-000000000001}"}) {
    SCOPED_TRACE(com::Utf16ToUtf8(name));
    EXPECT_TRUE(com::FAILED(complus::InstallClass(name, u"Probes")));
    EXPECT_FALSE(TakeErrorDescription().empty());
  }
}

TEST_F(Catalog, UninstallRemovesTheEntryOnce) {
  ASSERT_EQ(complus::UninstallClass(kNoAttribute), com::S_OK);
  EXPECT_FALSE(complus::FindConfiguredClass(ClsidOf(kNoAttribute)).has_value());
  // Nothing left to remove is reported as S_FALSE, a success code, so uninstalling twice is no
  // error but can still be told apart.
  EXPECT_EQ(complus::UninstallClass(kNoAttribute), com::S_FALSE);
  // By class ID in braces, after installing again.
  ASSERT_EQ(complus::InstallClass(kNoAttribute, u"Probes"), com::S_OK);
  EXPECT_EQ(complus::UninstallClass(com::FormatGuidW(ClsidOf(kNoAttribute))), com::S_OK);
  ASSERT_EQ(complus::InstallClass(kNoAttribute, u"Probes"), com::S_OK);
  EXPECT_TRUE(complus::FindConfiguredClass(ClsidOf(kNoAttribute)).has_value());
}

TEST_F(Catalog, AttributeNamesReadInAnyCase) {
  for (TxAttribute a : {TxAttribute::Disabled, TxAttribute::NotSupported, TxAttribute::Supported,
                        TxAttribute::Required, TxAttribute::RequiresNew}) {
    // The name is copied into a string of its own because the loop changes it in place.
    std::u16string upper(complus::ToString(a));
    for (char16_t& ch : upper) {
      if (ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - u'a' + u'A');
    }
    EXPECT_EQ(complus::ParseTxAttribute(complus::ToString(a)), a);
    EXPECT_EQ(complus::ParseTxAttribute(upper), a);
  }
  // Letter case is all that is forgiven: a shortened name or a trailing blank is refused, and
  // empty text does not stand for a default.
  for (std::u16string_view bad : {u"", u"Require", u"Required ", u"Never"}) {
    EXPECT_FALSE(complus::ParseTxAttribute(bad).has_value());
  }
}

TEST_F(Catalog, ConfiguredClassWithoutInterceptionFailsToCreateClearly) {
  com::ComPtr<ITxProbe> p;
  const HRESULT h = com::CoCreateInstance(ClsidOf(kNoInterceptor), nullptr,
                                          com::CLSCTX_INPROC_SERVER, ITxProbe::iid, p.out());
  // Creation fails as a whole and leaves p empty; the caller is not handed an object that would
  // run without its configured attribute.
  EXPECT_EQ(h, com::E_NOINTERFACE);
  EXPECT_FALSE(p);
  EXPECT_NE(TakeErrorDescription().find(u"cannot intercept"), std::u16string::npos);
}

TEST_F(Catalog, UnknownRecordedAttributeFailsCreationRatherThanRunningWithoutOne) {
  AttributeOverride bogus(kNoAttribute, u"Sometimes");
  com::ComPtr<ITxProbe> p;
  const HRESULT h = com::CoCreateInstance(ClsidOf(kNoAttribute), nullptr, com::CLSCTX_INPROC_SERVER,
                                          ITxProbe::iid, p.out());
  EXPECT_EQ(h, com::hr(0x80040153));  // REGDB_E_INVALIDVALUE
  EXPECT_FALSE(p);
  // The description has to quote the recorded word, which is what leads a reader to the bad entry.
  EXPECT_NE(TakeErrorDescription().find(u"Sometimes"), std::u16string::npos);
}

// An entry is read as the file holds it at each look-up, all of its values together.
TEST_F(Catalog, AnEntryIsReadAsTheFileHoldsItNow) {
  const std::u16string key = CatalogKey(kNoAttribute);
  struct Step {
    const char* name;
    std::u16string_view application;  // written before the look-up
    bool dropTransaction;
    bool transactionAsNumber;
    bool configured;
    std::u16string_view expectApplication;
  };
  // The steps build on each other and cannot be reordered: the third still expects the name
  // "Other" that the second wrote, and the fourth puts a number where the third deleted the text.
  const Step steps[] = {
      {"as installed", {}, false, false, true, u"Probes"},
      {"application renamed", u"Other", false, false, true, u"Other"},
      {"no transaction value", {}, true, false, true, u"Other"},
      {"transaction of another type", {}, false, true, false, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.application.empty()) {
      ASSERT_EQ(reg::SetString(reg::HKEY_LOCAL_MACHINE, key, u"Application", step.application),
                reg::ERROR_SUCCESS);
    }
    if (step.dropTransaction) {
      reg::HKEY h = nullptr;
      // RegCreateKeyExW opens the key if it exists already, which it does here, so the other
      // values of the entry are kept.
      ASSERT_EQ(reg::RegCreateKeyExW(reg::HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                                     reg::KEY_ALL_ACCESS, nullptr, &h, nullptr),
                reg::ERROR_SUCCESS);
      EXPECT_EQ(reg::RegDeleteValueW(h, u"Transaction"), reg::ERROR_SUCCESS);
      reg::RegCloseKey(h);
    }
    if (step.transactionAsNumber) {
      ASSERT_EQ(reg::SetDword(reg::HKEY_LOCAL_MACHINE, key, u"Transaction", 1), reg::ERROR_SUCCESS);
    }
    const std::optional<complus::CatalogEntry> e =
        complus::FindConfiguredClass(ClsidOf(kNoAttribute));
    // ASSERT is needed because the checks further down read through e, which holds an entry just
    // when the step is a configured one.
    ASSERT_EQ(e.has_value(), step.configured);
    com::ComPtr<ITxProbe> p;
    const HRESULT h = com::CoCreateInstance(ClsidOf(kNoAttribute), nullptr,
                                            com::CLSCTX_INPROC_SERVER, ITxProbe::iid, p.out());
    // An unreadable entry gives no result from the look-up, like a class never installed, but
    // creation does not treat the two alike: it fails with an error instead of making the object
    // as if it were unconfigured.
    if (!step.configured) {
      EXPECT_EQ(h, com::hr(0x80040153));  // REGDB_E_INVALIDVALUE
      EXPECT_NE(TakeErrorDescription().find(u"cannot be read"), std::u16string::npos);
      continue;
    }
    EXPECT_EQ(h, com::S_OK);
    EXPECT_EQ(e->progId, kNoAttribute);
    EXPECT_EQ(e->application, step.expectApplication);
    // This also holds for the step without a Transaction value: a missing value reads as
    // NotSupported, while one of the wrong type makes the entry unreadable.
    EXPECT_EQ(e->transaction, TxAttribute::NotSupported);
  }
  // The last step left the entry unreadable, so it is removed and written anew, which brings back
  // both the application name and the attribute.
  ASSERT_EQ(complus::UninstallClass(kNoAttribute), com::S_OK);
  ASSERT_EQ(complus::InstallClass(kNoAttribute, u"Probes"), com::S_OK);
}

}  // namespace
}  // namespace probe::test
