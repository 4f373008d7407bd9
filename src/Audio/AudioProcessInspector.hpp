#pragma once

#include "Platform/Audio/AudioHardware.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// An application that runs audio input or output now, under the identity of the application
// that owns the process (the executable's file name when it has none).
struct AudioProcessState {
    std::string bundleID;
    std::int32_t pid = -1;
    bool usesMicrophone = false;
    bool playsSystemAudio = false;

    bool operator==(const AudioProcessState&) const = default;
};

// Whether another process played output at every probe of a suspected tap stall.
struct StallOutputEvidence {
    bool otherOutputThroughout = true;

    bool operator==(const StallOutputEvidence&) const = default;
};

// Which applications use the microphone or play audio, from the audio system's process list.
// Failed reads count as "not running" or "absent"; nothing is thrown or logged.
namespace AudioProcessInspector {

std::vector<audio::ObjectId> processObjects(audio::AudioHardware& hardware);
// One entry per owning application, sorted by bundleID.
std::vector<AudioProcessState> snapshot(audio::AudioHardware& hardware);
// True when a process other than this one runs an output stream.
bool anyOtherProcessPlayingOutput(audio::AudioHardware& hardware);

}  // namespace AudioProcessInspector

namespace AudioProcessIdentity {

// The identity to report for a process: a helper's is its owning application's, found by
// walking up at most three parents.
std::optional<std::string> resolveOwningBundleID(std::int32_t pid, const std::optional<std::string>& reportedBundleID,
                                                 audio::AudioHardware& hardware);

}  // namespace AudioProcessIdentity

}  // namespace quillmere
