#pragma once

#include "Core/Clock.hpp"
#include "Core/MainQueue.hpp"
#include "Transcription/ModelsManager.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// A manual clock that counts how often sleepers registered to be woken, so a test can move it only
// once the sleepers it means to wake are asleep: nothing waits on real time.
class SleeperClock final : public Clock {
public:
    TimePoint now() const override { return inner_.now(); }
    std::optional<TimePoint> toSteady(TimePoint) const override { return std::nullopt; }
    WakerId addWaker(std::function<void()> waker) override {
        const WakerId id = inner_.addWaker(std::move(waker));
        {
            std::lock_guard lock(mutex_);
            ++registrations_;
        }
        cv_.notify_all();
        return id;
    }
    void removeWaker(WakerId id) override { inner_.removeWaker(id); }

    void advance(double seconds) { inner_.advance(seconds); }
    std::uint64_t registrations() const {
        std::lock_guard lock(mutex_);
        return registrations_;
    }
    // Blocks until `count` sleeps have begun since the clock was made.
    void awaitRegistrations(std::uint64_t count) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return registrations_ >= count; });
    }
    // Moves the clock and waits until the `sleepers` it woke are asleep again.
    void advanceAndResettle(double seconds, std::uint64_t sleepers) {
        const auto before = registrations();
        advance(seconds);
        awaitRegistrations(before + sleepers);
    }

private:
    ManualClock inner_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t registrations_ = 0;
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
