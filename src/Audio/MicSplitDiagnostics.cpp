#include "Audio/MicSplitDiagnostics.hpp"

#include "Audio/NotBuiltYet.hpp"
#include "Core/EnumText.hpp"
#include "Models/NotBuiltYetError.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace quillmere::MicSplitDiagnostics {

namespace {

constexpr float contaminatedOverlap = 0.5f;
constexpr float remoteVoice = 0.35f;
constexpr float mutualFloor = 0.3f;
constexpr float mutualMargin = 0.05f;

template <class R>
std::function<R()> notBuilt(const std::string& subsystem, const std::string& operation) {
    return [subsystem, operation]() -> R {
        reportNotBuiltYet(subsystem);
        throw NotBuiltYetError(operation);
    };
}

std::vector<float> unitLength(const std::vector<float>& vector) {
    if (vector.empty()) return vector;
    double sum = 0;
    for (const float x : vector) sum += static_cast<double>(x) * x;
    const double length = std::sqrt(sum);
    if (!std::isfinite(length) || !(length > 1e-8)) return {};
    std::vector<float> out(vector.size());
    for (std::size_t i = 0; i < vector.size(); ++i) out[i] = static_cast<float>(vector[i] / length);
    return out;
}

float dot(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || a.size() != b.size()) return 0;
    float sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
}

bool wouldAdmit(float mutual, float overlapX, float overlapY, float remoteX, float remoteY) {
    return mutual >= mutualFloor && overlapX >= contaminatedOverlap && overlapY >= contaminatedOverlap &&
           remoteX < remoteVoice && remoteY < remoteVoice && mutual >= std::max(remoteX, remoteY) + mutualMargin;
}

const char* caseName(MeetingAudioSource source) {
    static constexpr EnumTextTable<MeetingAudioSource, 3> kTexts{{
        {MeetingAudioSource::microphone, "microphone"},
        {MeetingAudioSource::system, "system"},
        {MeetingAudioSource::both, "both"},
    }};
    return enumText(kTexts, source, "both").data();
}

const char* boolean(bool value) { return value ? "true" : "false"; }

}  // namespace

Services Services::standIns() {
    Services s;
    const auto overlap = notBuilt<float>("SystemOverlap", "SystemOverlap.ratio(micSegments:systemSegments:)");
    s.systemOverlapRatio = [overlap](const auto&, const auto&) { return overlap(); };
    const auto normalize = notBuilt<std::vector<float>>("EmbeddingService", "EmbeddingService.normalizeEmbedding(_:)");
    s.normalizeEmbedding = [normalize](const auto&) { return normalize(); };
    const auto match =
        notBuilt<float>("SpeakerEmbeddingMatcher", "SpeakerEmbeddingMatcher.matchScore(probe:centroids:)");
    s.matchScore = [match](const auto&, const auto&) { return match(); };
    s.gateMinCosine = notBuilt<float>("MergeJudgeService", "MergeJudgeService.gateMinCosine");
    s.isEnabled = [] { return enabled(); };
    return s;
}

bool enabledFor(const char* setting, bool development) {
    if (setting && std::string_view(setting) == "0") return false;
    if (setting && std::string_view(setting) == "1") return true;
    return development;
}

bool enabled() {
    static const bool value = enabledFor(std::getenv("QUILLMERE_MIC_SPLIT_DEBUG"), Log::isDevelopment());
    return value;
}

void logJoin(const std::vector<MeetingSpeakerSegment>& micSegments, const Embeddings& micEmbeddings,
             const std::vector<MeetingSpeakerSegment>& systemSegments, const Embeddings& systemEmbeddings,
             const std::string& logTag, const Services& services) {
    if (!services.isEnabled() || micEmbeddings.empty()) return;
    std::vector<std::vector<float>> centroids;
    for (const auto& [id, embedding] : systemEmbeddings) centroids.push_back(unitLength(embedding));

    struct Cluster {
        std::string id;
        float overlap;
        float remote;
        std::vector<float> embedding;
    };
    std::vector<Cluster> clusters;
    for (const auto& [id, embedding] : micEmbeddings) {  // ascending identifiers
        double duration = 0;
        std::vector<MeetingSpeakerSegment> own;
        for (const auto& segment : micSegments) {
            if (segment.speakerId() != id) continue;
            duration += std::max(0.0, segment.endTime() - segment.startTime());
            own.push_back(segment);
        }
        const float overlap = services.systemOverlapRatio(own, systemSegments);
        auto normalized = services.normalizeEmbedding(embedding);
        const float remote = centroids.empty() ? 0.0f : services.matchScore(normalized, centroids);
        const char* verdict = overlap < contaminatedOverlap ? "non-contam"
                              : remote >= remoteVoice       ? "far-end-bleed(DROP?)"
                                                            : "degraded-local(MERGE?)";
        Log::audio().debug(fmt::format("[micSplitDiag] {} {}: dur={:.1f}s sysOv={:.0f}% →remote={:.2f} class={}",
                                       logTag, id, duration, overlap * 100.0f, remote, verdict));
        clusters.push_back(Cluster{id, overlap, remote, std::move(normalized)});
    }
    for (std::size_t x = 0; x < clusters.size(); ++x) {
        for (std::size_t y = x + 1; y < clusters.size(); ++y) {
            const Cluster& cx = clusters[x];
            const Cluster& cy = clusters[y];
            const float mutual = dot(cx.embedding, cy.embedding);
            Log::audio().debug(fmt::format("[micSplitDiag] {} pair {}↔{}: mutualCos={:.2f} contamBypassWouldAdmit={}",
                                           logTag, cx.id, cy.id, mutual,
                                           boolean(wouldAdmit(mutual, cx.overlap, cy.overlap, cx.remote, cy.remote))));
        }
    }
}

void logMergeJudgePair(const std::string& a, const std::string& b, MeetingAudioSource audioSource, float cos, int tight,
                       int total, int bridged, float tightFrac, bool admitted, bool adjacencyBypass,
                       std::optional<float> overlapA, std::optional<float> overlapB, std::optional<float> toRemoteA,
                       std::optional<float> toRemoteB, const Services& services) {
    if (!services.isEnabled()) return;
    std::string line = fmt::format("[micSplitDiag][judge] {}↔{} src={} cos={:.2f} (gate≥{:.2f}) tight={}/{} bridged={} "
                                   "tightFrac={:.2f} adjBypass={} ADMITTED={}",
                                   a, b, caseName(audioSource), cos, services.gateMinCosine(), tight, total, bridged,
                                   tightFrac, boolean(adjacencyBypass), boolean(admitted));
    if (audioSource == MeetingAudioSource::microphone && overlapA && overlapB && toRemoteA && toRemoteB) {
        line += fmt::format(" | {}[sysOv={:.0f}% →rem={:.2f}] {}[sysOv={:.0f}% →rem={:.2f}] contamBypassWouldAdmit={}",
                            a, *overlapA * 100.0f, *toRemoteA, b, *overlapB * 100.0f, *toRemoteB,
                            boolean(wouldAdmit(cos, *overlapA, *overlapB, *toRemoteA, *toRemoteB)));
    }
    Log::audio().debug(line);
}

}  // namespace quillmere::MicSplitDiagnostics
