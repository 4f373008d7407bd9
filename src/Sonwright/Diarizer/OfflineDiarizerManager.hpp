#pragma once

#include "Sonwright/Diarizer/OfflineDiarizerConfig.hpp"
#include "Sonwright/Diarizer/OfflineDiarizerModels.hpp"
#include "Sonwright/Shared/AudioSampleSource.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace sonwright {

// Failures of the offline diarizer.
class OfflineDiarizationError : public std::runtime_error {
public:
    enum class Kind { notBuiltYet };
    static OfflineDiarizationError notBuiltYet() {
        return OfflineDiarizationError(Kind::notBuiltYet, "Offline diarization: not built yet");
    }
    Kind kind() const { return kind_; }

private:
    OfflineDiarizationError(Kind kind, const char* text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

// One chunk's speaker embedding.
struct ChunkEmbedding {
    std::string speakerId;
    std::int64_t chunkIndex = 0;
    std::int64_t speakerIndex = 0;
    double startTimeSeconds = 0;
    double endTimeSeconds = 0;
    std::vector<float> embedding256;
    std::vector<double> rho128;
};

// One segmentation pass: per chunk, frame and speaker.
struct SegmentationOutput {
    std::vector<std::vector<std::vector<float>>> logProbs;
    std::vector<std::vector<std::vector<float>>> speakerWeights;
    std::int64_t numChunks = 0;
    std::int64_t numFrames = 0;
    std::int64_t numSpeakers = 0;
    std::vector<double> chunkOffsets;
    double frameDuration = 0;
};

// The engine's offline diarizer. Only the pre-clustering stage is reached from here.
class OfflineDiarizerManager {
public:
    // The chunk embeddings and segmentation before clustering, with the stage timings.
    struct PreClusteringResult {
        std::vector<ChunkEmbedding> chunkEmbeddings;
        SegmentationOutput segmentation;
        std::vector<ChunkEmbedding> timedEmbeddingMetadata;
        double audioLoadingSeconds = 0;
        double segmentationSeconds = 0;
        double embeddingSeconds = 0;
    };

    explicit OfflineDiarizerManager(OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig());

    const OfflineDiarizerConfig& config() const { return config_; }

    // Attaches an already loaded model set.
    void initialize(OfflineDiarizerModels models);
    // Makes sure the models are downloaded and compiled (in the engine's models folder when no
    // directory is given) and attaches them.
    void prepareModels(const std::optional<std::filesystem::path>& directory,
                       const std::optional<quillmere::runtime::ModelConfiguration>& configuration, bool forceRedownload,
                       std::stop_token stop = {});

    // Segmentation and per-chunk speaker embeddings of an audio file, or of any 16 kHz source.
    PreClusteringResult extractChunkEmbeddings(const std::filesystem::path& audioFile, std::stop_token stop = {});
    PreClusteringResult extractChunkEmbeddings(const AudioSampleSource& audioSource, double audioLoadingSeconds,
                                               std::stop_token stop = {});

private:
    OfflineDiarizerConfig config_;
    std::optional<OfflineDiarizerModels> models_;
};

}  // namespace sonwright
