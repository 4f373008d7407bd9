#include "MeetingRecording/PipelineTimingsCollector.hpp"

#include <array>

namespace quillmere {

namespace {
constexpr std::array<const char*, 15> kRaw{"asr",
                                           "diarization",
                                           "chunkClusterMigration",
                                           "centroidRefinement1",
                                           "vadFilter",
                                           "matchAndMerge",
                                           "acousticBoundarySnap",
                                           "boundaryRepair",
                                           "tinySandwichMerger",
                                           "orphanReabsorption",
                                           "globalCentroidMerge",
                                           "centroidRefinement2",
                                           "junkDissolve",
                                           "sentenceLevelMigration",
                                           "sentenceCentroid"};
}

const char* rawValue(PipelineStage stage) { return kRaw[static_cast<std::size_t>(stage)]; }

std::optional<PipelineStage> pipelineStage(const std::string& raw) {
    for (std::size_t i = 0; i < kRaw.size(); ++i) {
        if (raw == kRaw[i]) return static_cast<PipelineStage>(i);
    }
    return std::nullopt;
}

void PipelineTimingsCollector::record(PipelineStage stage, double ms) {
    std::lock_guard guard(lock_);
    entries_.emplace_back(stage, ms);
}

void PipelineTimingsCollector::recordSegments(PipelineStage stage, const std::vector<MeetingSpeakerSegment>& segments) {
    if (!captureSegments_) return;
    std::lock_guard guard(lock_);
    snapshots_.emplace_back(stage, segments);
}

void PipelineTimingsCollector::recordSentences(const std::vector<CapturedSentence>& sentences) {
    if (!captureSegments_) return;
    std::lock_guard guard(lock_);
    sentences_.insert(sentences_.end(), sentences.begin(), sentences.end());
}

void PipelineTimingsCollector::recordSentenceVectors(const std::vector<CapturedSentenceVector>& vectors) {
    if (!captureSentenceVectors_) return;
    std::lock_guard guard(lock_);
    sentenceVectors_.insert(sentenceVectors_.end(), vectors.begin(), vectors.end());
}

std::vector<std::pair<PipelineStage, double>> PipelineTimingsCollector::stageTimings() const {
    std::lock_guard guard(lock_);
    return entries_;
}

std::vector<std::pair<PipelineStage, std::vector<MeetingSpeakerSegment>>>
PipelineTimingsCollector::segmentSnapshots() const {
    std::lock_guard guard(lock_);
    return snapshots_;
}

std::vector<PipelineTimingsCollector::CapturedSentence> PipelineTimingsCollector::capturedSentences() const {
    std::lock_guard guard(lock_);
    return sentences_;
}

std::vector<PipelineTimingsCollector::CapturedSentenceVector>
PipelineTimingsCollector::capturedSentenceVectors() const {
    std::lock_guard guard(lock_);
    return sentenceVectors_;
}

}  // namespace quillmere
