#pragma once

#include "Platform/Audio/ProcessTapBackend.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace quillmere::testing {

// A tap backend driven by the test: it records every call, fails the steps it is told to, and
// runs the installed input procedure with buffers the test builds.
class FakeProcessTap final : public audio::ProcessTapBackend {
public:
    audio::StreamDescription format = audio::StreamDescription::float32(48000, 2);
    audio::Status createTapStatus = 0, formatStatus = 0, aggregateStatus = 0, procStatus = 0, startStatus = 0;
    bool procWithoutId = false;
    audio::Status stopStatus = 0, destroyProcStatus = 0, destroyDeviceStatus = 0, destroyTapStatus = 0;
    std::uint32_t running = 1;
    double nominalRate = 48000;

    std::vector<std::string> calls;
    std::vector<AggregateDescription> aggregates;
    std::vector<TapDescription> taps;
    int liveTaps = 0, liveDevices = 0, liveProcs = 0;

    // Runs the procedure as the device's thread would.
    void deliver(const audio::AudioBufferListView& list) {
        InputProc proc;
        {
            std::lock_guard lock(mutex_);
            proc = proc_;
        }
        if (proc) proc(list);
    }
    void deliverInterleaved(const std::vector<float>& samples, std::uint32_t channels) {
        audio::AudioBufferListView list;
        list.buffers.push_back({channels, static_cast<std::uint32_t>(samples.size() * 4), samples.data()});
        deliver(list);
    }
    bool holdsNothing() const { return liveTaps == 0 && liveDevices == 0 && liveProcs == 0; }

    audio::Status createProcessTap(const TapDescription& description, audio::ObjectId& tap) override {
        calls.push_back("createProcessTap");
        taps.push_back(description);
        if (createTapStatus != 0) return createTapStatus;
        tap = 11;
        ++liveTaps;
        return 0;
    }
    audio::Status tapFormat(audio::ObjectId, audio::StreamDescription& out) override {
        calls.push_back("tapFormat");
        out = format;
        return formatStatus;
    }
    audio::Status createAggregateDevice(const AggregateDescription& description, audio::ObjectId& device) override {
        calls.push_back("createAggregateDevice");
        aggregates.push_back(description);
        if (aggregateStatus != 0) return aggregateStatus;
        device = 22;
        ++liveDevices;
        return 0;
    }
    audio::Status createIOProc(audio::ObjectId, InputProc proc, IOProcId& id) override {
        calls.push_back("createIOProc");
        if (procStatus != 0 || procWithoutId) return procStatus;
        std::lock_guard lock(mutex_);
        proc_ = std::move(proc);
        id = 33;
        ++liveProcs;
        return 0;
    }
    audio::Status startDevice(audio::ObjectId, IOProcId) override {
        calls.push_back("startDevice");
        return startStatus;
    }
    audio::Status stopDevice(audio::ObjectId, IOProcId) override {
        calls.push_back("stopDevice");
        return stopStatus;
    }
    audio::Status destroyIOProc(audio::ObjectId, IOProcId) override {
        calls.push_back("destroyIOProc");
        std::lock_guard lock(mutex_);
        proc_ = nullptr;
        --liveProcs;
        return destroyProcStatus;
    }
    audio::Status destroyAggregateDevice(audio::ObjectId) override {
        calls.push_back("destroyAggregateDevice");
        --liveDevices;
        return destroyDeviceStatus;
    }
    audio::Status destroyProcessTap(audio::ObjectId) override {
        calls.push_back("destroyProcessTap");
        --liveTaps;
        return destroyTapStatus;
    }
    audio::Status deviceIsRunning(audio::ObjectId, std::uint32_t& out) override {
        out = running;
        return 0;
    }
    audio::Status nominalSampleRate(audio::ObjectId, double& out) override {
        out = nominalRate;
        return 0;
    }

private:
    std::mutex mutex_;
    InputProc proc_;
};

}  // namespace quillmere::testing
