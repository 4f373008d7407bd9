#pragma once

#include "Audio/ChunkEmbeddingCache.hpp"
#include "Audio/PostStop/PostStopServices.hpp"
#include "Audio/TokenTiming.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quillmere {

// Everything the post-stop diarization measures and extracts from a meeting's two channel
// recordings, produced once: durations, energy envelopes, the (end-padded) audio the diarizer
// reads, chunk embeddings, recognition results, voice activity and chunk levels. The two sources
// share their audio between copies of the record.
struct DualExtractStage {
    using PreClusteringResult = sonwright::OfflineDiarizerManager::PreClusteringResult;

    double micDuration = 0;     // seconds, without the pad
    double systemDuration = 0;  // seconds, without the pad
    std::vector<float> micEnergyEnvelope;
    std::vector<float> systemEnergyEnvelope;
    std::shared_ptr<const ChannelAudioSource> micDiarSource;
    std::shared_ptr<const ChannelAudioSource> systemDiarSource;
    std::optional<PreClusteringResult> micChunkResult;  // none when the microphone was not diarized
    std::optional<PreClusteringResult> systemChunkResult;
    sonwright::ASRResult micAsrResult;
    sonwright::ASRResult systemAsrResult;
    std::vector<float> micVadProbabilities;
    std::vector<float> systemVadProbabilities;
    std::vector<float> micChunkRMSDb;
    std::vector<float> systemChunkRMSDb;
    std::vector<float> micChunkPeakDb;

    struct Input {
        std::string workerName;
        std::filesystem::path micWavURL;
        std::filesystem::path systemWavURL;
        std::shared_ptr<ChunkEmbeddingCache> liveChunkCache;
        PostStopServices::DiarizerModels micDiarizerModels;
        PostStopServices::DiarizerModels systemDiarizerModels;
        std::optional<std::vector<TokenTiming>> precomputedMicTokens;
        std::optional<std::vector<TokenTiming>> precomputedSystemTokens;
        bool micNeedsRecovery = false;
        bool systemNeedsRecovery = false;
        std::optional<std::vector<float>> precomputedMicVadProbabilities;
        std::optional<std::vector<float>> precomputedSystemVadProbabilities;
        bool micSingleSpeakerMode = false;
    };

    // The end-of-file pad of the diarization sources: 10 s.
    static constexpr std::int64_t padLength = 160000;
    // A channel whose RMS is not above this is silent.
    static constexpr float silenceThreshold = 0.001F;

    // Loads both files, then runs the nine extractions side by side. Throws a decoding, model or
    // extraction error (after every extraction still running has been cancelled and has ended), or
    // CancellationError when `stop` is requested.
    static DualExtractStage run(const Input& input, const PostStopServices& services, const std::stop_token& stop);

    // The microphone audio with the pad, in a mapped file for long channels, else in memory; the
    // source itself when the pad is off.
    static std::shared_ptr<const ChannelAudioSource> padMicDiar(const std::shared_ptr<const ChannelAudioSource>& source,
                                                                bool padEnabled, std::int64_t padCount);

    // The root mean square of the first min(count, available) samples, at most 1; 0 for none.
    static float rmsAmplitude(const ChannelAudioSource& source, std::int64_t count);
};

}  // namespace quillmere
