#include "Audio/Streaming/UpstreamCacheIO.hpp"

#include "Core/AtomicFile.hpp"
#include "Core/JsonEncoder.hpp"
#include "Utilities/DevLogger.hpp"

namespace quillmere::UpstreamCacheIO {

void writeAtomic(const Json& payload, const std::filesystem::path& target, const std::filesystem::path& cacheDir,
                 const std::string& label) {
    try {
        ensureDirectory(cacheDir);
        writeFileAtomically(target, JsonEncoder().encode(payload));
    } catch (const std::exception& error) {
        Log::app().warning("[UpstreamCache] write failed for " + label + ": " + error.what(), true);
    }
}

}  // namespace quillmere::UpstreamCacheIO
