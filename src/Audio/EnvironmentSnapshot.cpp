#include "Audio/EnvironmentSnapshot.hpp"

#include <cstring>

extern char** environ;

namespace quillmere {

EnvironmentSnapshot EnvironmentSnapshot::ofProcess() {
    std::unordered_map<std::string, std::string> values;
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* separator = std::strchr(*entry, '=');
        if (!separator) continue;
        values.emplace(std::string(*entry, static_cast<std::size_t>(separator - *entry)), std::string(separator + 1));
    }
    return EnvironmentSnapshot(std::move(values));
}

const std::string* EnvironmentSnapshot::find(std::string_view name) const {
    auto it = values_.find(std::string(name));
    return it == values_.end() ? nullptr : &it->second;
}

}  // namespace quillmere
