#pragma once

#include "Audio/MicDeviceSwitchEvent.hpp"
#include "Audio/PostStop/DualExtractStage.hpp"
#include "Audio/TokenFilters/MeetingIntervals.hpp"
#include "Models/TranscriptionWord.hpp"

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quillmere {

// Each channel's recognized tokens turned into the words its diarization and the weaving use: the
// microphone's cleaned of silence, far-side bleed and echoed text; both cut where the recording
// ends in silence; the system's given back the words lost in its voiced holes. Also the side
// inputs of the channel pipelines.
struct PostStopPreparation {
    std::vector<TranscriptionWord> micWords;
    std::vector<TranscriptionWord> systemWords;
    std::vector<TimeInterval> droppedBleedIntervals;  // microphone spans removed as bleed or echo
    std::vector<TimeInterval> deviceSwitchIntervals;  // settle windows after microphone device switches
    std::optional<std::vector<float>> phantomPruneVadProbabilities;
    bool padEnabled = true;  // no QUILLMERE_DISABLE_WAV_PAD in the environment

    // Never fails; only the voiced-hole recovery takes time (and stops early when `stop` is requested).
    static PostStopPreparation prepare(const DualExtractStage& stage, const std::string& workerName,
                                       const std::vector<MicDeviceSwitchEvent>& micDeviceSwitchEvents,
                                       const DeviceSwitchSettings& deviceSwitch, const std::stop_token& stop = {});
};

}  // namespace quillmere
