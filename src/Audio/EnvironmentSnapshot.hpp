#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace quillmere {

// A copy of the process environment as a map from variable name to value. Names match exactly.
class EnvironmentSnapshot {
public:
    EnvironmentSnapshot() = default;
    explicit EnvironmentSnapshot(std::unordered_map<std::string, std::string> values) : values_(std::move(values)) {}

    // Every variable of the process at this moment.
    static EnvironmentSnapshot ofProcess();

    // The value, or nullptr when the variable is not set.
    const std::string* find(std::string_view name) const;

private:
    std::unordered_map<std::string, std::string> values_;
};

}  // namespace quillmere
