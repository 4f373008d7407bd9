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

class KeychainSecretWithoutServiceTest : public testing::XdgSandboxTest {
protected:
    KeychainSecretWithoutServiceTest() : bus_("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmere-bus") {}
    testing::ScopedEnv bus_;
};

TEST_F(KeychainSecretWithoutServiceTest, UnreachableStoreIsTransientAndNeverFallsBackToPlainText) {
    auto& defaults = AppDefaults::standard();
    defaults.setString(secret.legacyDefaultsKey, "plain-secret");
    EXPECT_EQ(secret.read(), std::nullopt);  // not the legacy value: the item may well exist
    EXPECT_EQ(secret.readOutcome(), KeychainReadOutcome::transientFailure(SecretStatus::notAvailable));
    secret.migrateIfNeeded();
    EXPECT_EQ(defaults.stringForKey(secret.legacyDefaultsKey), "plain-secret");

    // Clearing cannot reach the store that still holds the secret: not a success.
    EXPECT_FALSE(secret.write(""));
    EXPECT_FALSE(defaults.hasStoredValue(secret.legacyDefaultsKey));

    testing::CapturedLog log;
    EXPECT_FALSE(secret.write("new-secret"));
    EXPECT_FALSE(defaults.hasStoredValue(secret.legacyDefaultsKey));  // nothing stored in the clear

    // The read failure goes to "system"; the add and write failures to a category of their own.
    const std::string account = secret.account;
    EXPECT_EQ(log.matching("Keychain"),
              (std::vector<std::string>{
                  "ERROR|keychain|Keychain SecItemAdd failed for " + account + ": OSStatus=-25291",
                  "ERROR|keychain|Keychain write failed for " + account +
                      " on a signed build — refusing plaintext UserDefaults fallback; secret was NOT persisted"}));
    EXPECT_FALSE(log.anyContains("new-secret"));
    secret.read();
    EXPECT_EQ(log.matching("Keychain read failed"),
              std::vector<std::string>{"ERROR|system|Keychain read failed for " + account + ": OSStatus -25291"});
}

TEST_F(KeychainSecretWithoutServiceTest, SandboxNeverTouchesTheStore) {
    testing::TempDir sandbox;
    testing::ScopedEnv dataDir("QUILLMERE_DATA_DIR", sandbox.path().string());
    // With the store unreachable, any touch would show as a transient failure.
    EXPECT_EQ(secret.readOutcome(), KeychainReadOutcome::notFound());
    EXPECT_FALSE(secret.write("value"));
    EXPECT_TRUE(secret.write(""));
    AppDefaults::standard().setString(secret.legacyDefaultsKey, "sandbox-plain");
    EXPECT_EQ(secret.read(), "sandbox-plain");  // the sandbox's own settings still answer
}

}  // namespace
}  // namespace quillmere
