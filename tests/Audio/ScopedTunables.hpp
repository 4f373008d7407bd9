#pragma once

#include "Audio/StreamingTunables.hpp"
#include "support/TempDirFixture.hpp"

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmere::testing {

// Sets environment variables (nullopt unsets one) and rebuilds the process's streaming tunables
// from them; on destruction restores the variables and rebuilds again, so nothing leaks into the
// next test.
class ScopedTunables {
public:
    using Variable = std::pair<std::string, std::optional<std::string>>;

    explicit ScopedTunables(std::initializer_list<Variable> variables) {
        for (const auto& [name, value] : variables) env_.push_back(std::make_unique<ScopedEnv>(name, value));
        StreamingTunables::reloadFromEnvironment();
    }
    ~ScopedTunables() {
        while (!env_.empty()) env_.pop_back();  // last set, first restored
        StreamingTunables::reloadFromEnvironment();
    }
    ScopedTunables(const ScopedTunables&) = delete;
    ScopedTunables& operator=(const ScopedTunables&) = delete;

private:
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace quillmere::testing
