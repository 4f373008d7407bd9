#pragma once

#include "Models/MeetingSpeakerSegment.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmere {

// The stages of the diarization pipeline, in pipeline order.
enum class PipelineStage {
    asr,
    diarization,
    chunkClusterMigration,
    centroidRefinement1,
    vadFilter,
    matchAndMerge,
    acousticBoundarySnap,
    boundaryRepair,
    tinySandwichMerger,
    orphanReabsorption,
    globalCentroidMerge,
    centroidRefinement2,
    junkDissolve,
    sentenceLevelMigration,
    sentenceCentroid,
};
const char* rawValue(PipelineStage stage);
// Exact, case-sensitive match of a raw value.
std::optional<PipelineStage> pipelineStage(const std::string& raw);

// A thread-safe accumulator the benchmark runner hands to the pipeline: stage durations
// always, segment snapshots and sentences when asked, sentence vectors when asked.
class PipelineTimingsCollector {
public:
    struct CapturedSentence {
        std::string audioSource;
        double start = 0;
        double end = 0;
        std::int64_t sampleWindows = 0;
        std::string text;
        double maxInternalGap = 0;
        double maxInternalGapAt = 0;
    };
    struct CapturedSentenceVector {
        std::string audioSource;
        std::int64_t sentenceIdx = 0;
        double startTime = 0;
        double endTime = 0;
        std::string text;
        std::vector<std::string> words;
        std::vector<float> embedding256;
        std::optional<std::string> assignedSpeaker;
        std::int64_t subWindowCount = 0;
    };

    PipelineTimingsCollector(bool captureSegments, bool captureSentenceVectors)
        : captureSegments_(captureSegments), captureSentenceVectors_(captureSentenceVectors) {}

    // The switches are fixed at creation; the pipeline reads them before building records.
    bool captureSegments() const { return captureSegments_; }
    bool captureSentenceVectors() const { return captureSentenceVectors_; }

    void record(PipelineStage stage, double ms);
    void recordSegments(PipelineStage stage, const std::vector<MeetingSpeakerSegment>& segments);
    void recordSentences(const std::vector<CapturedSentence>& sentences);
    void recordSentenceVectors(const std::vector<CapturedSentenceVector>& vectors);

    std::vector<std::pair<PipelineStage, double>> stageTimings() const;
    std::vector<std::pair<PipelineStage, std::vector<MeetingSpeakerSegment>>> segmentSnapshots() const;
    std::vector<CapturedSentence> capturedSentences() const;
    std::vector<CapturedSentenceVector> capturedSentenceVectors() const;

private:
    mutable std::mutex lock_;
    std::vector<std::pair<PipelineStage, double>> entries_;
    std::vector<std::pair<PipelineStage, std::vector<MeetingSpeakerSegment>>> snapshots_;
    std::vector<CapturedSentence> sentences_;
    std::vector<CapturedSentenceVector> sentenceVectors_;
    const bool captureSegments_;
    const bool captureSentenceVectors_;
};

}  // namespace quillmere
