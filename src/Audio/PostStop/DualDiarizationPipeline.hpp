#pragma once

#include "Audio/DualDiarizationResult.hpp"
#include "Audio/MicDeviceSwitchEvent.hpp"
#include "Audio/PostStop/ChunkEmbeddingCache.hpp"
#include "Audio/PostStop/PostStopPreparation.hpp"
#include "Audio/PostStop/PostStopServices.hpp"
#include "Audio/TokenTiming.hpp"
#include "Core/Task.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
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
    PostStopPreparation::DeviceSwitchSettings deviceSwitch;
    // The diarizer model pair loading since capture start; a prewarmed pair serves one call, so the
    // worker hands its task over (and keeps none).
    std::optional<Task<PostStopServices::ModelPair>> prewarmDiarizerModels;
    // The whole operation's limit: when it passes, everything still running is cancelled and waited
    // for, and AsyncTimeoutError is thrown.
    double timeLimitSeconds = 3600;
};

// A stopped meeting's two channel recordings turned into one speaker-labelled transcript: the
// extraction stage, the token and word preparation, one diarization per channel and the woven
// assembly, with the source files removed afterwards when asked.
struct DualDiarizationPipeline {
    DualDiarizationPipeline() = delete;

    // "QUILLMERE_PARALLEL_CHANNEL_PIPELINES" exactly "1": the two channel pipelines run side by
    // side. Read once.
    static bool parallelChannelPipelinesEnabled();
    static bool parallelChannelPipelinesEnabledFor(const char* value);

    // Throws the model pair's load error (the files stay), the extraction stage's error (after the
    // clean-up), AsyncTimeoutError when the limit passes or CancellationError when `stop` is
    // requested (both after every task the operation started has ended, and after the clean-up).
    static DualDiarizationResult
    processWithDualDiarizationAndSimilarities(DualDiarizationInput input,
                                              const PostStopServices& services = PostStopServices::live(),
                                              const std::stop_token& stop = {});

    // The same with the pipelines' mode given.
    static DualDiarizationResult run(DualDiarizationInput input, const PostStopServices& services,
                                     bool parallelChannelPipelines, const std::stop_token& stop = {});
};

}  // namespace quillmere
