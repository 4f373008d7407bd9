#include "Utilities/KeychainSecret.hpp"

#include "Platform/Preferences/PreferenceStore.hpp"
#include "Platform/Secrets/SecretServiceFixture.hpp"
#include "Platform/Secrets/SecretStore.hpp"
#include "Utilities/AdHocKeychainGuard.hpp"
#include "Utilities/AppDefaults.hpp"

#include "CapturedLog.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using Kind = KeychainReadOutcome::Kind;

const KeychainSecret secret = KeychainSecret::webhookSigningSecret();

class KeychainSecretServiceTest : public testing::XdgSandboxTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.ready()) << service.failure();
        SecretStore::shared().useCollectionAlias("session");
    }
    PreferenceStore& defaults() { return AppDefaults::standard(); }
    testing::PrivateSecretService service;
};

TEST_F(KeychainSecretServiceTest, WriteReplaceAndRemove) {
    EXPECT_TRUE(AdHocKeychainGuard::promptPolicyEnforced());  // an unsigned executable never prompts
    defaults().setString(secret.legacyDefaultsKey, "old-plain");
    EXPECT_TRUE(secret.write(""));  // no item yet: still fine
    EXPECT_FALSE(defaults().hasStoredValue(secret.legacyDefaultsKey));

    defaults().setString(secret.legacyDefaultsKey, "old-plain");
    ASSERT_TRUE(secret.write("first"));
    EXPECT_FALSE(defaults().hasStoredValue(secret.legacyDefaultsKey));  // no plain copy survives
    ASSERT_TRUE(secret.write("second"));
    EXPECT_EQ(secret.read(), "second");
    EXPECT_EQ(secret.readOutcome(), KeychainReadOutcome::found("second"));
    EXPECT_EQ(KeychainSecret::openAICompatibleKey().read(), std::nullopt);  // other items are apart

    EXPECT_TRUE(secret.write(""));
    EXPECT_EQ(secret.read(), std::nullopt);
    EXPECT_EQ(secret.readOutcome(), KeychainReadOutcome::notFound());
}

TEST_F(KeychainSecretServiceTest, LegacyValueIsReadThenMovedOnce) {
    defaults().setString(secret.legacyDefaultsKey, "plain-secret");
    EXPECT_EQ(secret.read(), "plain-secret");
    EXPECT_EQ(secret.readOutcome(), KeychainReadOutcome::found("plain-secret"));

    secret.migrateIfNeeded();
    EXPECT_FALSE(defaults().hasStoredValue(secret.legacyDefaultsKey));
    EXPECT_EQ(SecretStore::shared().copy(secret.service, secret.account).data, "plain-secret");
    EXPECT_EQ(secret.read(), "plain-secret");

    // The keychain wins over a legacy value that reappears; migration leaves both alone.
    defaults().setString(secret.legacyDefaultsKey, "stale");
    secret.migrateIfNeeded();
    EXPECT_EQ(secret.read(), "plain-secret");
    EXPECT_TRUE(defaults().hasStoredValue(secret.legacyDefaultsKey));
}

TEST_F(KeychainSecretServiceTest, EmptyLegacyValueCountsAsAbsentAndNonTextItemAsMissing) {
    defaults().setString(secret.legacyDefaultsKey, "");
    EXPECT_EQ(secret.read(), std::nullopt);
    secret.migrateIfNeeded();
    EXPECT_EQ(SecretStore::shared().copy(secret.service, secret.account).status, SecretStatus::itemNotFound);

    ASSERT_EQ(SecretStore::shared().add(secret.service, secret.account, "\xff\xfe"), SecretStatus::success);
    EXPECT_EQ(secret.readOutcome(), KeychainReadOutcome::notFound());
}

}  // namespace
}  // namespace quillmere
