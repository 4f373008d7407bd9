#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillmere {

// Status codes of secret-store operations. The values are those the application's log lines
// and callers have always used for the keychain, so "OSStatus -25300" keeps its meaning.
namespace SecretStatus {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t itemNotFound = -25300;
inline constexpr std::int32_t duplicateItem = -25299;
inline constexpr std::int32_t interactionNotAllowed = -25308;  // would have needed a prompt
inline constexpr std::int32_t notAvailable = -25291;           // no Secret Service answers
inline constexpr std::int32_t authFailed = -25293;             // unlock refused or dismissed
inline constexpr std::int32_t noDefaultCollection = -25307;
inline constexpr std::int32_t ioError = -36;
}  // namespace SecretStatus

// Generic-password items (service + account -> bytes) in the desktop's Secret Service, through
// libsecret. There is no fallback store: when no Secret Service answers, every operation fails
// with `notAvailable`. Items are stored in one collection on this machine only.
class SecretStore {
public:
    struct ReadResult {
        std::int32_t status = SecretStatus::itemNotFound;
        std::optional<std::string> data;
    };

    // The process-wide store. Writes go to the collection behind the alias "default" unless
    // `useCollectionAlias` chose another (the in-memory "session" collection, for example).
    static SecretStore& shared();

    void useCollectionAlias(const std::string& alias);
    std::string collectionAlias() const;

    // While false (the default once the prompt policy is applied), the Secret Service is never
    // asked to show a prompt: an operation that would need one fails with
    // `interactionNotAllowed`.
    void setUserInteractionAllowed(bool allowed);
    bool userInteractionAllowed() const;

    // No call waits longer than this for the Secret Service (an unlock that may show a prompt
    // waits at least two minutes, for the person at it); a service that does not answer in time
    // counts as `notAvailable`.
    static constexpr double kDefaultCallTimeLimitSeconds = 3.0;
    void setCallTimeLimit(double seconds);

    ReadResult copy(const std::string& service, const std::string& account);
    // `duplicateItem` when an item for service + account exists already.
    std::int32_t add(const std::string& service, const std::string& account, const std::string& data);
    // Replaces the secret of the existing item; its other attributes stay.
    std::int32_t update(const std::string& service, const std::string& account, const std::string& data);
    // Removes every matching item; `itemNotFound` when there was none.
    std::int32_t remove(const std::string& service, const std::string& account);

    SecretStore();
    ~SecretStore();
    SecretStore(const SecretStore&) = delete;
    SecretStore& operator=(const SecretStore&) = delete;

private:
    struct State;
    State* state_;
};

}  // namespace quillmere
