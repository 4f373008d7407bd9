#pragma once

#include "Utilities/PreferenceKeys.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quillmere {

// The answer of a secret read that must tell "locked or unavailable" apart from "absent".
struct KeychainReadOutcome {
    enum class Kind { found, transientFailure, notFound };
    Kind kind = Kind::notFound;
    std::string value;        // when found
    std::int32_t status = 0;  // when transientFailure

    static KeychainReadOutcome found(std::string v) { return {Kind::found, std::move(v), 0}; }
    static KeychainReadOutcome transientFailure(std::int32_t s) { return {Kind::transientFailure, {}, s}; }
    static KeychainReadOutcome notFound() { return {}; }
    bool operator==(const KeychainReadOutcome&) const = default;
};

// One secret text in one secret-store item, with the settings key where older versions kept it
// in plain text as the source of a one-time move. Never falls back to plain storage.
struct KeychainSecret {
    std::string service;
    std::string account;
    std::string legacyDefaultsKey;

    static KeychainSecret openAICompatibleKey() {
        return {"app.quillmere.secrets", "openai-compatible-key", PreferencesKey::Keys::openAICompatibleAPIKey};
    }
    static KeychainSecret webhookSigningSecret() {
        return {"app.quillmere.secrets", "webhook-signing-secret", PreferencesKey::Keys::webhookSecret};
    }
    static KeychainSecret geminiByok() {
        return {"app.quillmere.secrets", "gemini-byok", PreferencesKey::Keys::geminiByokApiKey};
    }

    // True when stored (or, for the empty text, removed or never there). On false nothing was
    // persisted, or for the empty text the stored secret could not be removed.
    bool write(const std::string& value) const;
    std::optional<std::string> read() const;
    KeychainReadOutcome readOutcome() const;
    void migrateIfNeeded() const;

private:
    KeychainReadOutcome readFromKeychain() const;
    bool writeToKeychain(const std::string& value) const;
    std::optional<std::string> legacyValue() const;
};

}  // namespace quillmere
