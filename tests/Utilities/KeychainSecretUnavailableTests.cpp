#include "Utilities/KeychainSecret.hpp"

#include "Platform/Preferences/PreferenceStore.hpp"
#include "Platform/Secrets/SecretStore.hpp"
#include "Utilities/AppDefaults.hpp"

#include "CapturedLog.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

// The D-Bus client library keeps the first session-bus connection it makes for the life of the
// process, so an unreachable Secret Service is tested in a program that never reaches one.

namespace quillmere {
namespace {

const KeychainSecret secret = KeychainSecret::webhookSigningSecret();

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
