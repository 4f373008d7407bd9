#pragma once

#include "Core/Json.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quillmere {

// Reading and writing the recognition caches' files: readers see the previous complete file or the
// new one, and whatever is found on disk is outside input.
namespace UpstreamCacheIO {

// The folder an environment variable names (relative to the current folder), none when the
// variable is unset or empty. Read anew on every call.
std::optional<std::filesystem::path> folderFromEnvironment(const char* variable);
// The file's bytes, none when it is missing or cannot be read.
std::optional<std::string> read(const std::filesystem::path& file);
// A required number that fits a 32-bit float (JsonDecodingError otherwise).
float float32Field(const Json& object, const char* key);

// Creates the folder (with missing parents), encodes the payload as compact JSON and replaces the
// target atomically. Never throws: a failure is the warning "[UpstreamCache] write failed for
// <label>: <error>" and the target is left as it was.
void writeAtomic(const Json& payload, const std::filesystem::path& target, const std::filesystem::path& cacheDir,
                 const std::string& label);

}  // namespace UpstreamCacheIO
}  // namespace quillmere
