#pragma once

#include "Core/Json.hpp"

#include <filesystem>
#include <string>

namespace quillmere {

// The writer of the upstream cache files: readers see the previous complete file or the new one.
namespace UpstreamCacheIO {

// Creates the folder (with missing parents), encodes the payload as compact JSON and replaces the
// target atomically. Never throws: a failure is the warning "[UpstreamCache] write failed for
// <label>: <error>" and the target is left as it was.
void writeAtomic(const Json& payload, const std::filesystem::path& target, const std::filesystem::path& cacheDir,
                 const std::string& label);

}  // namespace UpstreamCacheIO
}  // namespace quillmere
