#include "Models/MeetingSpeakerSegment.hpp"

#include <cmath>

namespace quillmere {

double MeetingSpeakerSegment::roundToMilliseconds(double seconds) {
    // std::round rounds halves away from zero, which is the rule (0.0025 s -> 0.003 s).
    return std::round(seconds * 1000.0) / 1000.0;
}

MeetingSpeakerSegment::MeetingSpeakerSegment(Uuid id, std::string speakerId, std::string text, double startTime,
                                             double endTime, bool isProvisional, std::optional<int> chunkIndex,
                                             float confidence, MeetingAudioSource audioSource)
    : text(std::move(text)), isProvisional(isProvisional), chunkIndex(chunkIndex), confidence(confidence),
      audioSource(audioSource), id_(id), speakerId_(std::move(speakerId)), startTime_(roundToMilliseconds(startTime)),
      endTime_(roundToMilliseconds(endTime)) {}

MeetingSpeakerSegment::MeetingSpeakerSegment(Unrounded, Uuid id, std::string speakerId, double startTime,
                                             double endTime)
    : id_(id), speakerId_(std::move(speakerId)), startTime_(startTime), endTime_(endTime) {}

MeetingSpeakerSegment MeetingSpeakerSegment::rebuilt(Uuid id, std::string speakerId, double startTime,
                                                     double endTime) const {
    MeetingSpeakerSegment copy = *this;
    copy.id_ = id;
    copy.speakerId_ = std::move(speakerId);
    copy.startTime_ = roundToMilliseconds(startTime);
    copy.endTime_ = roundToMilliseconds(endTime);
    return copy;
}

MeetingSpeakerSegment MeetingSpeakerSegment::withSpeakerId(std::string speakerId) const {
    return rebuilt(id_, std::move(speakerId), startTime_, endTime_);
}

MeetingSpeakerSegment MeetingSpeakerSegment::withMeetingSpeakerId(std::optional<Uuid> meetingSpeakerId) const {
    MeetingSpeakerSegment copy = rebuilt(id_, speakerId_, startTime_, endTime_);
    copy.meetingSpeakerId = meetingSpeakerId;
    copy.overlapFraction.reset();
    copy.reliabilityReasons.reset();
    copy.utteranceType.reset();
    return copy;
}

MeetingSpeakerSegment MeetingSpeakerSegment::cloneWith(std::optional<Uuid> id, std::optional<std::string> speakerId,
                                                       std::optional<std::string> text, std::optional<double> startTime,
                                                       std::optional<double> endTime,
                                                       std::optional<std::vector<float>> embedding) const {
    MeetingSpeakerSegment copy = rebuilt(id.value_or(id_), speakerId ? std::move(*speakerId) : speakerId_,
                                         startTime.value_or(startTime_), endTime.value_or(endTime_));
    if (text) copy.text = std::move(*text);
    if (embedding) copy.embedding = std::move(*embedding);
    copy.overlapFraction.reset();
    return copy;
}

MeetingSpeakerSegment MeetingSpeakerSegment::detachingVoiceLink() const {
    if (!isVoiceMatched && !voiceMatchedSpeakerId) return *this;
    MeetingSpeakerSegment copy = rebuilt(id_, speakerId_, startTime_, endTime_);
    copy.isVoiceMatched = false;
    copy.voiceMatchedSpeakerId.reset();
    copy.isTentativeAttribution = false;
    copy.overlapFraction.reset();
    copy.reliabilityReasons.reset();
    copy.utteranceType.reset();
    return copy;
}

bool MeetingSpeakerSegment::isVerifiedSpeaker() const { return speakerId_.find("[VERIFIED]") != std::string::npos; }

std::optional<std::string> MeetingSpeakerSegment::mergedOriginalText(const MeetingSpeakerSegment& left,
                                                                     const MeetingSpeakerSegment& right,
                                                                     const std::string& mergedText) {
    std::string result = left.originalText.value_or(left.text);
    result += ' ';
    result += right.originalText.value_or(right.text);
    if (result == mergedText) return std::nullopt;
    return result;
}

void to_json(Json& j, const MeetingSpeakerSegment& s) {
    j = Json::object();
    j["id"] = s.id_;
    j["speakerId"] = s.speakerId_;
    j["text"] = s.text;
    j["startTime"] = s.startTime_;
    j["endTime"] = s.endTime_;
    j["isProvisional"] = s.isProvisional;
    setIfPresent(j, "chunkIndex", s.chunkIndex);
    j["confidence"] = s.confidence;
    j["audioSource"] = s.audioSource;
    setIfPresent(j, "embedding", s.embedding);
    setIfPresent(j, "segmentEmbedding", s.segmentEmbedding);
    setIfPresent(j, "segmentEmbeddingSeconds", s.segmentEmbeddingSeconds);
    setIfPresent(j, "segmentEmbeddingSamples", s.segmentEmbeddingSamples);
    setIfPresent(j, "segmentEffectiveWindows", s.segmentEffectiveWindows);
    setIfPresent(j, "segmentCoherence", s.segmentCoherence);
    setIfPresent(j, "asrConfidence", s.asrConfidence);
    setIfPresent(j, "rmsEnergy", s.rmsEnergy);
    setIfPresent(j, "distinctnessMargin", s.distinctnessMargin);
    setIfPresent(j, "marginPairTarget", s.marginPairTarget);
    setIfPresent(j, "marginPairValue", s.marginPairValue);
    setIfPresent(j, "originalText", s.originalText);
    setIfPresent(j, "originalSpeakerId", s.originalSpeakerId);
    setIfPresent(j, "meetingSpeakerId", s.meetingSpeakerId);
    setIfPresent(j, "updatedAt", s.updatedAt);
    j["isUserOverridden"] = s.isUserOverridden;
    setIfPresent(j, "overrideProfileId", s.overrideProfileId);
    j["isVoiceMatched"] = s.isVoiceMatched;
    setIfPresent(j, "voiceMatchedSpeakerId", s.voiceMatchedSpeakerId);
    j["isTentativeAttribution"] = s.isTentativeAttribution;
    setIfPresent(j, "overlapFraction", s.overlapFraction);
    setIfPresent(j, "reliabilityReasons", s.reliabilityReasons);
    setIfPresent(j, "utteranceType", s.utteranceType);
}

MeetingSpeakerSegment MeetingSpeakerSegment::fromJson(const Json& j) {
    MeetingSpeakerSegment s(Unrounded{}, requiredField<Uuid>(j, "id"), requiredField<std::string>(j, "speakerId"),
                            requiredField<double>(j, "startTime"), requiredField<double>(j, "endTime"));
    s.text = requiredField<std::string>(j, "text");
    s.isProvisional = requiredField<bool>(j, "isProvisional");
    s.chunkIndex = optionalField<int>(j, "chunkIndex");
    s.confidence = requiredField<float>(j, "confidence");
    s.audioSource = requiredField<MeetingAudioSource>(j, "audioSource");
    s.embedding = optionalField<std::vector<float>>(j, "embedding");
    s.segmentEmbedding = optionalField<std::vector<float>>(j, "segmentEmbedding");
    s.segmentEmbeddingSeconds = optionalField<double>(j, "segmentEmbeddingSeconds");
    s.segmentEmbeddingSamples = optionalField<double>(j, "segmentEmbeddingSamples");
    s.segmentEffectiveWindows = optionalField<double>(j, "segmentEffectiveWindows");
    s.segmentCoherence = optionalField<float>(j, "segmentCoherence");
    s.asrConfidence = optionalField<float>(j, "asrConfidence");
    s.rmsEnergy = optionalField<float>(j, "rmsEnergy");
    s.distinctnessMargin = optionalField<float>(j, "distinctnessMargin");
    s.marginPairTarget = optionalField<std::string>(j, "marginPairTarget");
    s.marginPairValue = optionalField<float>(j, "marginPairValue");
    s.originalText = optionalField<std::string>(j, "originalText");
    s.originalSpeakerId = optionalField<std::string>(j, "originalSpeakerId");
    s.meetingSpeakerId = optionalField<Uuid>(j, "meetingSpeakerId");
    s.updatedAt = optionalField<Instant>(j, "updatedAt");
    s.isUserOverridden = requiredField<bool>(j, "isUserOverridden");
    s.overrideProfileId = optionalField<std::string>(j, "overrideProfileId");
    s.isVoiceMatched = requiredField<bool>(j, "isVoiceMatched");
    s.voiceMatchedSpeakerId = optionalField<Uuid>(j, "voiceMatchedSpeakerId");
    s.isTentativeAttribution = requiredField<bool>(j, "isTentativeAttribution");
    s.overlapFraction = optionalField<double>(j, "overlapFraction");
    s.reliabilityReasons = optionalField<std::set<EmbeddingReliability::Reason>>(j, "reliabilityReasons");
    s.utteranceType = optionalField<UtteranceType>(j, "utteranceType");
    return s;
}

}  // namespace quillmere
