#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// Whether the secret store may ask the user anything in this process. A Linux executable
// carries no code signature, so it never counts as a trusted signed build: prompts are
// suppressed unless QUILLMERE_NO_KEYCHAIN says "off".
namespace AdHocKeychainGuard {

enum class KeychainOverride { on, off, none };

struct SigningInfo {
    bool isAdHoc = false;
    std::optional<std::string> identifier;
    std::optional<std::string> teamIdentifier;
};

// Reading it the first time settles the policy and applies it to the secret store.
bool promptPolicyEnforced();

KeychainOverride keychainOverride();
KeychainOverride parseOverride(const char* environmentValue);
const SigningInfo& signingInfo();
bool isTrustedSignedProcess();
bool isNonInteractiveRun();
std::string nonInteractiveReason();

// The pure rules, over given arguments (program path first) and facts.
bool isNonInteractive(const std::vector<std::string>& argv);
std::string nonInteractiveReason(const std::vector<std::string>& argv);
bool isTrusted(const SigningInfo& info, const std::string& releaseTeamIdentifier);
// The notice's reason when prompts are to be suppressed; nullopt when they stay allowed.
std::optional<std::string> suppressionReason(KeychainOverride override, const SigningInfo& info, bool trusted,
                                             const std::vector<std::string>& argv);

}  // namespace AdHocKeychainGuard
}  // namespace quillmere
