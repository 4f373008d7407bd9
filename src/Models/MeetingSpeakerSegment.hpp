#pragma once

#include "Core/Instant.hpp"
#include "Core/Uuid.hpp"
#include "Models/EmbeddingReliability.hpp"
#include "Models/MeetingAudioSource.hpp"
#include "Models/UtteranceType.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillmere {

// One stretch of a meeting's transcript attributed to one speaker label. The identity, label
// and times are fixed once built; relabelling or re-timing means building a new segment.
class MeetingSpeakerSegment {
public:
    // Builds a segment; start and end are rounded to whole milliseconds.
    MeetingSpeakerSegment(Uuid id, std::string speakerId, std::string text, double startTime, double endTime,
                          bool isProvisional = false, std::optional<int> chunkIndex = std::nullopt,
                          float confidence = 1.0F, MeetingAudioSource audioSource = MeetingAudioSource::system);

    const Uuid& id() const { return id_; }
    const std::string& speakerId() const { return speakerId_; }
    double startTime() const { return startTime_; }
    double endTime() const { return endTime_; }

    std::string text;
    bool isProvisional = false;
    std::optional<int> chunkIndex;
    float confidence = 1.0F;
    MeetingAudioSource audioSource = MeetingAudioSource::system;
    std::optional<std::vector<float>> embedding;
    std::optional<std::vector<float>> segmentEmbedding;
    std::optional<double> segmentEmbeddingSeconds;
    std::optional<double> segmentEmbeddingSamples;
    std::optional<double> segmentEffectiveWindows;
    std::optional<float> segmentCoherence;
    std::optional<float> asrConfidence;
    std::optional<float> rmsEnergy;
    std::optional<float> distinctnessMargin;
    std::optional<std::string> marginPairTarget;
    std::optional<float> marginPairValue;
    std::optional<std::string> originalText;
    std::optional<std::string> originalSpeakerId;
    std::optional<Uuid> meetingSpeakerId;
    std::optional<Instant> updatedAt;
    bool isUserOverridden = false;
    std::optional<std::string> overrideProfileId;
    bool isVoiceMatched = false;
    std::optional<Uuid> voiceMatchedSpeakerId;
    bool isTentativeAttribution = false;
    std::optional<double> overlapFraction;
    std::optional<std::set<EmbeddingReliability::Reason>> reliabilityReasons;
    std::optional<UtteranceType> utteranceType;

    // Seconds rounded to whole milliseconds, halves away from zero.
    static double roundToMilliseconds(double seconds);

    MeetingSpeakerSegment withSpeakerId(std::string speakerId) const;
    MeetingSpeakerSegment withMeetingSpeakerId(std::optional<Uuid> meetingSpeakerId) const;
    MeetingSpeakerSegment cloneWith(std::optional<Uuid> id = std::nullopt,
                                    std::optional<std::string> speakerId = std::nullopt,
                                    std::optional<std::string> text = std::nullopt,
                                    std::optional<double> startTime = std::nullopt,
                                    std::optional<double> endTime = std::nullopt,
                                    std::optional<std::vector<float>> embedding = std::nullopt) const;
    MeetingSpeakerSegment detachingVoiceLink() const;

    // True when the label carries the verified-voice marker anywhere (case-sensitive).
    bool isVerifiedSpeaker() const;

    // The original text to keep on a segment made by joining `left` and `right`; nothing when
    // neither side was ever corrected.
    static std::optional<std::string> mergedOriginalText(const MeetingSpeakerSegment& left,
                                                         const MeetingSpeakerSegment& right,
                                                         const std::string& mergedText);

    static constexpr std::string_view verifiedMarker = " [VERIFIED]";

    friend void to_json(Json& j, const MeetingSpeakerSegment& segment);
    // JSON decoding keeps the times exactly as written.
    static MeetingSpeakerSegment fromJson(const Json& j);

private:
    struct Unrounded {};
    MeetingSpeakerSegment(Unrounded, Uuid id, std::string speakerId, double startTime, double endTime);
    // A copy with the given fixed fields, re-rounding the times.
    MeetingSpeakerSegment rebuilt(Uuid id, std::string speakerId, double startTime, double endTime) const;

    Uuid id_;
    std::string speakerId_;
    double startTime_ = 0;
    double endTime_ = 0;
};

void to_json(Json& j, const MeetingSpeakerSegment& segment);

}  // namespace quillmere

namespace nlohmann {
template <>
struct adl_serializer<quillmere::MeetingSpeakerSegment> {
    static quillmere::MeetingSpeakerSegment from_json(const quillmere::Json& j) {
        return quillmere::MeetingSpeakerSegment::fromJson(j);
    }
    static void to_json(quillmere::Json& j, const quillmere::MeetingSpeakerSegment& s) { quillmere::to_json(j, s); }
};
}  // namespace nlohmann
