#pragma once

#include "Core/Clock.hpp"
#include "Core/MainQueue.hpp"
#include "Transcription/ModelsManager.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quillmere::testing {

// Telemetry events a manager sends, in order.
class RecordedTelemetry {
public:
    using Event = std::pair<std::string, std::map<std::string, std::string>>;

    ModelsManager::TelemetrySignal sink() {
        return [this](const std::string& name, const std::map<std::string, std::string>& properties) {
            std::lock_guard lock(mutex_);
            events_.emplace_back(name, properties);
        };
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// A manager of its own with a manual clock and a main queue the test drains.
class ModelsManagerFixture : public ::testing::Test {
protected:
    ModelsManager::Dependencies dependencies() {
        ModelsManager::Dependencies deps;
        deps.mainQueue = &main;
        deps.clock = clock;
        deps.signal = telemetry.sink();
        return deps;
    }
    ModelsManager& manager() {
        if (!manager_) manager_ = std::make_unique<ModelsManager>(dependencies());
        return *manager_;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    MainQueue main{clock};
    RecordedTelemetry telemetry;
    std::unique_ptr<ModelsManager> manager_;
};

}  // namespace quillmere::testing
