#include "Utilities/AdHocKeychainGuard.hpp"

#include "Core/Text.hpp"
#include "Platform/Secrets/SecretStore.hpp"
#include "Utilities/BenchSandbox.hpp"
#include "Utilities/DevLogger.hpp"

#include <cstdlib>

#ifndef QUILLMERE_RELEASE_TEAM_ID
#define QUILLMERE_RELEASE_TEAM_ID ""
#endif

namespace quillmere::AdHocKeychainGuard {

namespace {

std::string trimmedLower(const std::string& value) { return text::lowercased(text::trimmed(value)); }

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

KeychainOverride parseOverride(const char* environmentValue) {
    if (environmentValue == nullptr) return KeychainOverride::none;
    const std::string value = trimmedLower(environmentValue);
    if (value == "1" || value == "true" || value == "yes" || value == "on") return KeychainOverride::on;
    if (value == "0" || value == "false" || value == "no" || value == "off") return KeychainOverride::off;
    return KeychainOverride::none;
}

KeychainOverride keychainOverride() { return parseOverride(std::getenv("QUILLMERE_NO_KEYCHAIN")); }

const SigningInfo& signingInfo() {
    // ELF executables carry no code signature: no identifier, no team, not ad hoc.
    static const SigningInfo info{};
    return info;
}

bool isTrusted(const SigningInfo& info, const std::string& releaseTeamIdentifier) {
    return !info.isAdHoc && info.identifier == std::string("app.quillmere") && info.teamIdentifier.has_value() &&
           !releaseTeamIdentifier.empty() && *info.teamIdentifier == releaseTeamIdentifier;
}

bool isTrustedSignedProcess() { return isTrusted(signingInfo(), QUILLMERE_RELEASE_TEAM_ID); }

namespace {
// The first argument that marks a run nobody watches, if any.
const std::string* firstNonInteractiveArgument(const std::vector<std::string>& argv) {
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a == "--mcp-server" || startsWith(a, "--replay-") || startsWith(a, "--test-") ||
            startsWith(a, "--benchmark-"))
            return &a;
    }
    return nullptr;
}
}  // namespace

bool isNonInteractive(const std::vector<std::string>& argv) { return firstNonInteractiveArgument(argv) != nullptr; }

std::string nonInteractiveReason(const std::vector<std::string>& argv) {
    const std::string* argument = firstNonInteractiveArgument(argv);
    return argument != nullptr ? *argument : std::string("unknown");
}

bool isNonInteractiveRun() { return isNonInteractive(BenchSandbox::processArguments()); }
std::string nonInteractiveReason() { return nonInteractiveReason(BenchSandbox::processArguments()); }

std::optional<std::string> suppressionReason(KeychainOverride override, const SigningInfo& info, bool trusted,
                                             const std::vector<std::string>& argv) {
    if (override == KeychainOverride::off) return std::nullopt;
    if (override == KeychainOverride::on) return std::string("QUILLMERE_NO_KEYCHAIN=1");
    const bool nonInteractive = isNonInteractive(argv);
    if (trusted && !nonInteractive) return std::nullopt;
    if (trusted) return "non-interactive run (" + nonInteractiveReason(argv) + ")";
    if (info.isAdHoc) return std::string("ad-hoc code signature");
    return "untrusted signing identity (" + info.identifier.value_or("?") + " / " +
           info.teamIdentifier.value_or("no team") + ")";
}

bool promptPolicyEnforced() {
    static const bool enforced = [] {
        const auto reason = suppressionReason(keychainOverride(), signingInfo(), isTrustedSignedProcess(),
                                              BenchSandbox::processArguments());
        if (!reason) return false;
        SecretStore::shared().setUserInteractionAllowed(false);
        Log::system().notice(*reason +
                             " — keychain prompts disabled (set QUILLMERE_NO_KEYCHAIN=0 to allow unlock prompts)");
        return true;
    }();
    return enforced;
}

}  // namespace quillmere::AdHocKeychainGuard
