#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quillmere {

// An identifier of this installation's machine that is stable across launches and does not
// reveal the machine identifier it is derived from.
namespace DeviceIdentifier {

inline constexpr const char* prefix = "tarnwickele-usagemark:";

// 64 lowercase hex digits, or "" when the machine identifier cannot be read. Computed once.
const std::string& analyticsId();

// The machine's identifier (systemd's machine-id, else D-Bus's), trimmed; nullopt when neither
// file holds one.
std::optional<std::string> platformUUID();
std::optional<std::string> platformUUID(const std::filesystem::path& primary, const std::filesystem::path& fallback);
// The identifier for a given machine identifier.
std::string analyticsId(const std::optional<std::string>& platformUUID);

}  // namespace DeviceIdentifier

// How this build reached the user.
enum class BuildChannel { debug, testflight, appstore, release };

namespace BuildChannels {
const char* name(BuildChannel channel);
// A Linux build has no store receipt, so it is a direct release; `receipt` is the store
// receipt's path when a packaging ever provides one.
BuildChannel detect(const std::optional<std::filesystem::path>& receipt);
BuildChannel current();
}  // namespace BuildChannels

}  // namespace quillmere
