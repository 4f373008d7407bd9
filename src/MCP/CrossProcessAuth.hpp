#pragma once

#include <optional>
#include <string>

namespace quillmere {

class PreferenceStore;

// Records that cross between the application and the MCP server process through the shared
// defaults store carry a MAC bound to their key.
namespace CrossProcessAuth {

// The stored bytes when their MAC verifies against the key; nullopt when the key is missing or
// the MAC does not verify.
std::optional<std::string> authenticatedData(const std::string& key, PreferenceStore& defaults);

// Stores the bytes under the key together with their MAC.
void setAuthenticated(const std::string& data, const std::string& key, PreferenceStore& defaults);

}  // namespace CrossProcessAuth
}  // namespace quillmere
