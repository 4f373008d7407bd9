#pragma once

#include "Models/MeetingAudioSource.hpp"
#include "Models/MeetingSpeakerSegment.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// Development lines that show, for each microphone cluster, how much it overlaps the system
// channel and how close its voice is to the system channel's speakers, and for pairs of clusters
// whether a contamination bypass would merge them. No effect on results.
namespace MicSplitDiagnostics {

// What the lines need of the speaker subsystems. `standIns()` reports each as not built yet
// (once) and fails the call; those subsystems hand over their own operations.
struct Services {
    // SystemOverlap.ratio(micSegments:systemSegments:)
    std::function<float(const std::vector<MeetingSpeakerSegment>& mic,
                        const std::vector<MeetingSpeakerSegment>& system)>
        systemOverlapRatio;
    // EmbeddingService.normalizeEmbedding(_:)
    std::function<std::vector<float>(const std::vector<float>& embedding)> normalizeEmbedding;
    // SpeakerEmbeddingMatcher.matchScore(probe:centroids:)
    std::function<float(const std::vector<float>& probe, const std::vector<std::vector<float>>& centroids)> matchScore;
    // MergeJudgeService.gateMinCosine
    std::function<float()> gateMinCosine;
    // Whether the lines are written; `enabled()` unless a caller decides otherwise.
    std::function<bool()> isEnabled;

    static Services standIns();
};

// "QUILLMERE_MIC_SPLIT_DEBUG": "0" off, "1" on, anything else (or absent) development mode.
bool enabledFor(const char* setting, bool development);
// Decided once per process.
bool enabled();

using Embeddings = std::map<std::string, std::vector<float>>;

void logJoin(const std::vector<MeetingSpeakerSegment>& micSegments, const Embeddings& micEmbeddings,
             const std::vector<MeetingSpeakerSegment>& systemSegments, const Embeddings& systemEmbeddings,
             const std::string& logTag, const Services& services = Services::standIns());

void logMergeJudgePair(const std::string& a, const std::string& b, MeetingAudioSource audioSource, float cos, int tight,
                       int total, int bridged, float tightFrac, bool admitted, bool adjacencyBypass,
                       std::optional<float> overlapA, std::optional<float> overlapB, std::optional<float> toRemoteA,
                       std::optional<float> toRemoteB, const Services& services = Services::standIns());

}  // namespace MicSplitDiagnostics
}  // namespace quillmere
