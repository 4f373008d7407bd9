#pragma once

#include "Audio/ChunkEmbeddingCache.hpp"
#include "Audio/MicDeviceSwitchEvent.hpp"
#include "Audio/ModelsManagerPort.hpp"
#include "Audio/TokenTiming.hpp"
#include "Core/Task.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// What the meeting worker hands the post-stop diarization when a meeting stops.
struct DualDiarizationInput {
    std::string workerName;
    std::filesystem::path micWavURL;
    std::filesystem::path systemWavURL;
    // The live streaming recognizers' final tokens; absent makes the channel's file be recognized.
    std::optional<std::vector<TokenTiming>> precomputedMicTokens;
    std::optional<std::vector<TokenTiming>> precomputedSystemTokens;
    // The live recognition left holes that a batch re-decode is to fill.
    bool micNeedsRecovery = false;
    bool systemNeedsRecovery = false;
    std::shared_ptr<LiveEmbeddingCache> liveEmbeddingCache;
    std::shared_ptr<ChunkEmbeddingCache> liveChunkCache;
    std::optional<std::vector<float>> precomputedMicVadProbabilities;
    std::optional<std::vector<float>> precomputedSystemVadProbabilities;
    // Remove both WAV files when the operation ends (unless QUILLMERE_PRESERVE_SESSION is set).
    bool deletesSourceWAVs = false;
    bool micSingleSpeakerMode = false;
    // A copy of the worker's device-switch events, taken under their lock, and its switches.
    std::vector<MicDeviceSwitchEvent> micDeviceSwitchEvents;
    DeviceSwitchSettings deviceSwitch;
    // The diarizer model pair loading since capture start; a prewarmed pair serves one call, so the
    // worker hands its task over (and keeps none).
    std::optional<Task<OfflineDiarizerModelPair>> prewarmDiarizerModels;
    // The whole operation's limit: when it passes, everything still running is cancelled and waited
    // for, and AsyncTimeoutError is thrown.
    double timeLimitSeconds = 3600;
};

}  // namespace quillmere
