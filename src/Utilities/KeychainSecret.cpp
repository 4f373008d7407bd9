#include "Utilities/KeychainSecret.hpp"

#include "Core/Text.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Platform/Secrets/SecretStore.hpp"
#include "Utilities/AdHocKeychainGuard.hpp"
#include "Utilities/AppDefaults.hpp"
#include "Utilities/BenchSandbox.hpp"
#include "Utilities/DevLogger.hpp"

#include <string_view>

namespace quillmere {

namespace {

// Every keychain path passes here first: the prompt policy is in force before any call, and a
// test sandbox never reaches the user's secret store.
bool keychainGateOpen() {
    (void)AdHocKeychainGuard::promptPolicyEnforced();
    return !BenchSandbox::resolution().has_value();
}

}  // namespace

std::optional<std::string> KeychainSecret::legacyValue() const {
    auto value = AppDefaults::standard().stringForKey(legacyDefaultsKey);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

KeychainReadOutcome KeychainSecret::readFromKeychain() const {
    if (!keychainGateOpen()) return KeychainReadOutcome::notFound();
    const auto result = SecretStore::shared().copy(service, account);
    if (result.status == SecretStatus::itemNotFound) return KeychainReadOutcome::notFound();
    if (result.status != SecretStatus::success) {
        Log::system().error("Keychain read failed for " + account + ": OSStatus " + std::to_string(result.status));
        return KeychainReadOutcome::transientFailure(result.status);
    }
    if (!result.data || !text::isValidUtf8(*result.data)) return KeychainReadOutcome::notFound();
    return KeychainReadOutcome::found(*result.data);
}

bool KeychainSecret::writeToKeychain(const std::string& value) const {
    if (!keychainGateOpen()) return false;
    if (!text::isValidUtf8(value)) return false;
    auto& store = SecretStore::shared();
    const std::int32_t status = store.add(service, account, value);
    if (status == SecretStatus::duplicateItem) return store.update(service, account, value) == SecretStatus::success;
    if (status == SecretStatus::success) return true;
    Log::keychain().error("Keychain SecItemAdd failed for " + account + ": OSStatus=" + std::to_string(status));
    return false;
}

bool KeychainSecret::write(const std::string& value) const {
    if (value.empty()) {
        AppDefaults::standard().removeObject(legacyDefaultsKey);
        if (!keychainGateOpen()) return true;
        // A store that could not be reached still holds the old secret, which would come back
        // on the next read: that is a failure, not a cleared secret.
        const std::int32_t status = SecretStore::shared().remove(service, account);
        if (status == SecretStatus::success || status == SecretStatus::itemNotFound) return true;
        Log::keychain().error("Keychain delete failed for " + account + ": OSStatus=" + std::to_string(status));
        return false;
    }
    if (writeToKeychain(value)) {
        AppDefaults::standard().removeObject(legacyDefaultsKey);  // no plain copy survives
        return true;
    }
    Log::keychain().error("Keychain write failed for " + account +
                          " on a signed build — refusing plaintext UserDefaults fallback; secret was NOT persisted");
    return false;
}

std::optional<std::string> KeychainSecret::read() const {
    const auto outcome = readFromKeychain();
    switch (outcome.kind) {
    case KeychainReadOutcome::Kind::found:
        return outcome.value;
    case KeychainReadOutcome::Kind::transientFailure:
        return std::nullopt;
    case KeychainReadOutcome::Kind::notFound:
        return legacyValue();
    }
    return std::nullopt;
}

KeychainReadOutcome KeychainSecret::readOutcome() const {
    auto outcome = readFromKeychain();
    if (outcome.kind != KeychainReadOutcome::Kind::notFound) return outcome;
    if (auto legacy = legacyValue()) return KeychainReadOutcome::found(*legacy);
    return KeychainReadOutcome::notFound();
}

void KeychainSecret::migrateIfNeeded() const {
    const auto legacy = legacyValue();
    if (!legacy) return;
    if (readFromKeychain().kind != KeychainReadOutcome::Kind::notFound) return;
    if (!writeToKeychain(*legacy)) return;
    AppDefaults::standard().removeObject(legacyDefaultsKey);
    Log::keychain().info("Migrated " + account + " secret from UserDefaults to Keychain");
}

}  // namespace quillmere
