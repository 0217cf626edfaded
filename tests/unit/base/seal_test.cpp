#include "base/seal.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velmo {
namespace {

using testing::TempDir;

class SealFile : public ::testing::Test {
 protected:
  void SetUp() override { setSealOptions({KeyStore::File, dir_.file("keys/datakey")}); }
  TempDir dir_;
};

TEST_F(SealFile, SealsWithVisibleMarkAndOpensAgain) {
  auto sealed = seal("secret-token");
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_TRUE(isSealed(*sealed));
  EXPECT_TRUE(sealed->starts_with("velmo-sealed:file:"));
  EXPECT_EQ(sealed->find("secret-token"), std::string::npos);
  auto plain = unseal(*sealed);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "secret-token");
  // Fresh nonces: sealing twice never gives the same text.
  EXPECT_NE(*seal("secret-token"), *sealed);
}

TEST_F(SealFile, PlainValuesPassThrough) {
  auto plain = unseal("old-plain-token");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "old-plain-token");
}

TEST_F(SealFile, KeyFileIsPrivate) {
  ASSERT_TRUE(seal("x"));
  auto perms = std::filesystem::status(dir_.file("keys/datakey")).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(SealFile, ChangedOrMissingKeyIsAClearErrorNeverPlainText) {
  auto sealed = seal("secret-token");
  ASSERT_TRUE(sealed);
  TempDir other;
  setSealOptions({KeyStore::File, other.file("datakey")});
  auto missing = unseal(*sealed);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("не вдалося розкрити захищене значення"))
      << missing.error().message();
  ASSERT_TRUE(seal("another"));  // creates a different key in the other place
  auto changed = unseal(*sealed);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            "не вдалося розкрити захищене значення: ключ сховища змінився або значення "
            "пошкоджено");
}

TEST_F(SealFile, TamperedValueFails) {
  auto sealed = seal("secret-token");
  ASSERT_TRUE(sealed);
  std::string bad = *sealed;
  // A character well inside the text: every bit of it counts (the last ones may be padding).
  size_t at = std::string("velmo-sealed:file:").size() + 20;
  bad[at] = bad[at] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(unseal(bad));
  EXPECT_FALSE(unseal("velmo-sealed:file:!!"));
  EXPECT_FALSE(unseal("velmo-sealed:nowhere:AAAA"));
}

// Runs only inside a private D-Bus session with an unlocked keyring (see tests/with-keyring.sh).
TEST(SealSecretService, StoresTheKeyInTheKeyring) {
  if (!std::getenv("VELMO_TEST_SECRET_SERVICE")) GTEST_SKIP() << "no Secret Service session";
  setSealOptions({KeyStore::SecretService, ""});
  auto sealed = seal("token-in-keyring");
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_TRUE(sealed->starts_with("velmo-sealed:ss:"));
  // A second process start finds the same key in the keyring.
  setSealOptions({KeyStore::SecretService, ""});
  auto plain = unseal(*sealed);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, "token-in-keyring");
  // Auto mode prefers the keyring when a session bus is there.
  setSealOptions({KeyStore::Auto, ""});
  auto store = activeKeyStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(*store, "ss");
}

}  // namespace
}  // namespace velmo
