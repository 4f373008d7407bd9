#include "MCP/CrossProcessAuth.hpp"

#include "Models/NotBuiltYetError.hpp"

namespace quillmere::CrossProcessAuth {

// The shared secret, its resolution and the payload format belong to the MCP server's
// cross-process requests, which are not built yet.
std::optional<std::string> authenticatedData(const std::string&, PreferenceStore&) {
    throw NotBuiltYetError("CrossProcessAuth.authenticatedData(forKey:in:)");
}

void setAuthenticated(const std::string&, const std::string&, PreferenceStore&) {
    throw NotBuiltYetError("CrossProcessAuth.setAuthenticated(_:forKey:in:)");
}

}  // namespace quillmere::CrossProcessAuth
