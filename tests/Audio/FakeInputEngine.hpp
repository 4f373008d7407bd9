#pragma once

#include "Platform/Audio/AudioInputEngine.hpp"

#include <atomic>
#include <mutex>

namespace quillmere::testing {

// An input node the test drives: its format, pinning, failures, tap blocks and configuration
// changes. Shared state outlives the engine object so a test keeps its handle after handing the
// engine over.
class FakeInputEngine final : public audio::AudioInputEngine {
public:
    struct State {
        std::mutex mutex;
        InputFormat format{48000, 2};
        bool hasUnit = true;
        audio::Status pinStatus = 0;
        std::optional<audio::ObjectId> pinned;
        int tapInstallFailures = 0;  // the next n installs throw
        int startFailures = 0;       // the next n starts throw
        int starts = 0;
        std::atomic<bool> running{false};
        TapBlock tap;
        std::optional<InputFormat> tapFormat;
        std::function<void()> observer;

        // Runs the tap block as the engine's thread would.
        void deliver(const std::vector<float>& samples, std::uint32_t channels, double rate, double hostTime = 0) {
            TapBlock block;
            {
                std::lock_guard lock(mutex);
                block = tap;
            }
            if (block) {
                block(audio::AudioInputBlock{samples.data(), static_cast<std::uint32_t>(samples.size() / channels),
                                             channels, rate, true, hostTime});
            }
        }
        // The device changed under the engine: it stops and tells its observer.
        void changeConfiguration() {
            running = false;
            std::function<void()> notify;
            {
                std::lock_guard lock(mutex);
                notify = observer;
            }
            if (notify) notify();
        }
        bool hasObserver() {
            std::lock_guard lock(mutex);
            return static_cast<bool>(observer);
        }
        bool hasTap() {
            std::lock_guard lock(mutex);
            return static_cast<bool>(tap);
        }
    };

    explicit FakeInputEngine(std::shared_ptr<State> state) : state_(std::move(state)) {}

    bool hasAudioUnit() override { return state_->hasUnit; }
    audio::Status setCurrentDevice(audio::ObjectId device) override {
        std::lock_guard lock(state_->mutex);
        if (state_->pinStatus == 0) state_->pinned = device;
        return state_->pinStatus;
    }
    InputFormat inputFormat() override {
        std::lock_guard lock(state_->mutex);
        return state_->format;
    }
    void installTap(std::uint32_t, InputFormat format, TapBlock block) override {
        std::lock_guard lock(state_->mutex);
        if (state_->tapInstallFailures > 0) {
            --state_->tapInstallFailures;
            throw audio::AudioEngineError(audio::AudioEngineError::Kind::tapInstallFailed, -10868, "format mismatch");
        }
        state_->tap = std::move(block);
        state_->tapFormat = format;
    }
    void removeTap() override {
        std::lock_guard lock(state_->mutex);
        state_->tap = nullptr;
    }
    void start() override {
        std::lock_guard lock(state_->mutex);
        ++state_->starts;
        if (state_->startFailures > 0) {
            --state_->startFailures;
            throw audio::AudioEngineError(audio::AudioEngineError::Kind::startFailed, 561015905, "device busy");
        }
        state_->running = true;
    }
    void stop() override { state_->running = false; }
    bool isRunning() override { return state_->running; }
    void setConfigurationChangeObserver(std::function<void()> observer) override {
        std::lock_guard lock(state_->mutex);
        state_->observer = std::move(observer);
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace quillmere::testing
