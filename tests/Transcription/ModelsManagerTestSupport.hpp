#pragma once

#include "Core/Clock.hpp"
#include "Core/MainQueue.hpp"
#include "Transcription/ModelsManager.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillmere::testing {

// Spins until `pred` holds: for states another thread reaches without telling anyone.
template <class Pred>
void eventually(Pred pred) {
    while (!pred()) std::this_thread::yield();
}

// A door fake loaders wait at until the test opens it; counts who arrived.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Blocks until `count` callers have arrived.
    void awaitArrivals(int count) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return arrived_ >= count; });
    }
    int arrived() const {
        std::lock_guard lock(mutex_);
        return arrived_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    int arrived_ = 0;
};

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
