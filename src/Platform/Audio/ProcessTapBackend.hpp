#pragma once

#include "Platform/Audio/AudioTypes.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillmere::audio {

// A tap over what every process plays, wrapped in a private aggregate device with an input
// procedure: the steps a system-audio capture takes, each reporting a status.
//
// On PulseAudio the tap is the default output's monitor (it follows the default output when
// that changes, so it keeps hearing every process), the aggregate device is a recording stream
// on it, and the input procedure runs on the server connection's thread once per block.
class ProcessTapBackend {
public:
    using IOProcId = std::uint64_t;
    // Called on the device's real-time thread with the blocks of one cycle.
    using InputProc = std::function<void(const AudioBufferListView& input)>;

    struct TapDescription {
        std::string uuid;
        bool stereoGlobal = true;  // every process, mixed to stereo
        std::vector<std::int32_t> excludedProcesses;
        bool isPrivate = false;
        bool isMono = false;
        int muteBehavior = 0;  // 0: the tapped audio keeps playing
    };

    struct AggregateDescription {
        std::string name;
        std::string uid;
        std::vector<std::string> tapUIDs;
        bool isPrivate = true;
    };

    virtual ~ProcessTapBackend() = default;

    // A fresh backend on the session's audio server.
    static std::shared_ptr<ProcessTapBackend> makeDefault();

    virtual Status createProcessTap(const TapDescription& description, ObjectId& tap) = 0;
    virtual Status tapFormat(ObjectId tap, StreamDescription& out) = 0;
    virtual Status createAggregateDevice(const AggregateDescription& description, ObjectId& device) = 0;
    // `id` stays 0 when no procedure could be made.
    virtual Status createIOProc(ObjectId device, InputProc proc, IOProcId& id) = 0;
    virtual Status startDevice(ObjectId device, IOProcId id) = 0;
    // Once this returns, the procedure is not running and will not be called again.
    virtual Status stopDevice(ObjectId device, IOProcId id) = 0;
    virtual Status destroyIOProc(ObjectId device, IOProcId id) = 0;
    virtual Status destroyAggregateDevice(ObjectId device) = 0;
    virtual Status destroyProcessTap(ObjectId tap) = 0;

    virtual Status deviceIsRunning(ObjectId device, std::uint32_t& out) = 0;
    virtual Status nominalSampleRate(ObjectId device, double& out) = 0;
};

}  // namespace quillmere::audio
