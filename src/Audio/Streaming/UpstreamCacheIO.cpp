#include "Audio/Streaming/UpstreamCacheIO.hpp"

#include "Core/AtomicFile.hpp"
#include "Core/JsonEncoder.hpp"
#include "Utilities/DevLogger.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace quillmere::UpstreamCacheIO {

std::optional<std::filesystem::path> folderFromEnvironment(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(value, error);
    return error ? std::filesystem::path(value) : absolute;
}

std::optional<std::string> read(const std::filesystem::path& file) {
    try {
        return readFile(file);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

float float32Field(const Json& object, const char* key) {
    const double value = requiredField<double>(object, key);
    if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max()) {
        throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, key, "not a 32-bit float");
    }
    return static_cast<float>(value);
}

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
