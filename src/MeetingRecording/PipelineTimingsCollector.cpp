#include "MeetingRecording/PipelineTimingsCollector.hpp"

#include "Core/EnumText.hpp"

namespace quillmere {

namespace {
constexpr EnumTextTable<PipelineStage, 15> kRaw{{
    {PipelineStage::asr, "asr"},
    {PipelineStage::diarization, "diarization"},
    {PipelineStage::chunkClusterMigration, "chunkClusterMigration"},
    {PipelineStage::centroidRefinement1, "centroidRefinement1"},
    {PipelineStage::vadFilter, "vadFilter"},
    {PipelineStage::matchAndMerge, "matchAndMerge"},
    {PipelineStage::acousticBoundarySnap, "acousticBoundarySnap"},
    {PipelineStage::boundaryRepair, "boundaryRepair"},
    {PipelineStage::tinySandwichMerger, "tinySandwichMerger"},
    {PipelineStage::orphanReabsorption, "orphanReabsorption"},
    {PipelineStage::globalCentroidMerge, "globalCentroidMerge"},
    {PipelineStage::centroidRefinement2, "centroidRefinement2"},
    {PipelineStage::junkDissolve, "junkDissolve"},
    {PipelineStage::sentenceLevelMigration, "sentenceLevelMigration"},
    {PipelineStage::sentenceCentroid, "sentenceCentroid"},
}};
}  // namespace

const char* rawValue(PipelineStage stage) { return enumText(kRaw, stage).data(); }

std::optional<PipelineStage> pipelineStage(const std::string& raw) { return enumFromText(kRaw, raw); }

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
