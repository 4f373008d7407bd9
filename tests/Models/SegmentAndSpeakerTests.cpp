#include "Models/MeetingSpeaker.hpp"
#include "Models/MeetingSpeakerSegment.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace quillmere;

namespace {

MeetingSpeakerSegment pipelineSegment() {
    MeetingSpeakerSegment s(Uuid::random(), "Speaker_1", "hello", 1.0, 2.0);
    s.overlapFraction = 0.25;
    s.reliabilityReasons = std::set{EmbeddingReliability::Reason::bleed, EmbeddingReliability::Reason::overlap};
    s.utteranceType = UtteranceType::backchannel;
    s.segmentEmbedding = std::vector<float>{0.5F, 0.25F};
    return s;
}

Json minimalSegmentJson() {
    return Json::parse(R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","speakerId":"Speaker_1","text":"hi",
        "startTime":1.23456,"endTime":2,"isProvisional":false,"confidence":0.9,"audioSource":"mic",
        "isUserOverridden":false,"isVoiceMatched":false,"isTentativeAttribution":false})");
}

}  // namespace

TEST(MeetingSpeakerSegmentTest, ConstructionRoundsTimesToMillisecondsHalfAwayFromZero) {
    struct Case {
        double in;
        double out;
    };
    for (auto [in, out] : {Case{1.23456, 1.235}, Case{0.0025, 0.003}, Case{0.0004, 0.0}, Case{-0.0025, -0.003}}) {
        MeetingSpeakerSegment s(Uuid::random(), "A", "t", in, in);
        EXPECT_DOUBLE_EQ(s.startTime(), out) << in;
        EXPECT_DOUBLE_EQ(s.endTime(), out) << in;
    }
}

TEST(MeetingSpeakerSegmentTest, CopyOperationsKeepOrClearPipelineFieldsAsTheirRulesSay) {
    const auto s = pipelineSegment();

    auto relabelled = s.withSpeakerId("Gray");
    EXPECT_EQ(relabelled.speakerId(), "Gray");
    EXPECT_EQ(relabelled.id(), s.id());
    EXPECT_TRUE(relabelled.overlapFraction && relabelled.reliabilityReasons && relabelled.utteranceType);

    const Uuid link = Uuid::random();
    auto linked = s.withMeetingSpeakerId(link);
    EXPECT_EQ(linked.meetingSpeakerId, link);
    EXPECT_FALSE(linked.overlapFraction || linked.reliabilityReasons || linked.utteranceType);
    EXPECT_FALSE(s.withMeetingSpeakerId(std::nullopt).meetingSpeakerId);

    auto retexted = s.cloneWith(std::nullopt, std::nullopt, std::string("new"));
    EXPECT_EQ(retexted.text, "new");
    EXPECT_FALSE(retexted.overlapFraction);
    EXPECT_TRUE(retexted.reliabilityReasons && retexted.utteranceType && retexted.segmentEmbedding);

    auto same = s.cloneWith();
    EXPECT_EQ(same.id(), s.id());
    EXPECT_EQ(Json(same.cloneWith()), [&] {
        Json j = Json(s);
        j.erase("overlapFraction");
        return j;
    }());

    auto moved = s.cloneWith(std::nullopt, std::nullopt, std::nullopt, 3.00049, 4.0006);
    EXPECT_DOUBLE_EQ(moved.startTime(), 3.0);
    EXPECT_DOUBLE_EQ(moved.endTime(), 4.001);
}

TEST(MeetingSpeakerSegmentTest, DetachingVoiceLink) {
    auto plain = pipelineSegment();
    auto untouched = plain.detachingVoiceLink();
    EXPECT_EQ(Json(untouched), Json(plain));  // nothing to detach: exact copy, pipeline kept

    auto stale = pipelineSegment();
    stale.voiceMatchedSpeakerId = Uuid::random();
    stale.isTentativeAttribution = true;
    auto detached = stale.detachingVoiceLink();
    EXPECT_FALSE(detached.voiceMatchedSpeakerId);
    EXPECT_FALSE(detached.isTentativeAttribution);
    EXPECT_FALSE(detached.overlapFraction || detached.reliabilityReasons || detached.utteranceType);

    auto overridden = pipelineSegment();
    overridden.isVoiceMatched = true;
    overridden.voiceMatchedSpeakerId = Uuid::random();
    overridden.isUserOverridden = true;
    overridden.overrideProfileId = "profile-1";
    overridden.meetingSpeakerId = Uuid::random();
    auto kept = overridden.detachingVoiceLink();
    EXPECT_FALSE(kept.isVoiceMatched);
    EXPECT_TRUE(kept.isUserOverridden);
    EXPECT_EQ(kept.overrideProfileId, "profile-1");
    EXPECT_EQ(kept.meetingSpeakerId, overridden.meetingSpeakerId);
    EXPECT_EQ(kept.speakerId(), overridden.speakerId());
}

TEST(MeetingSpeakerSegmentTest, VerifiedMarkerAndMergedOriginalText) {
    auto label = [](std::string l) { return MeetingSpeakerSegment(Uuid::random(), std::move(l), "", 0, 0); };
    EXPECT_TRUE(label("Speaker_1 [VERIFIED]").isVerifiedSpeaker());
    EXPECT_TRUE(label("Ann [VERIFIED] Lee").isVerifiedSpeaker());
    EXPECT_FALSE(label("Speaker_1 [verified]").isVerifiedSpeaker());

    MeetingSpeakerSegment left(Uuid::random(), "A", "Hello", 0, 1);
    MeetingSpeakerSegment right(Uuid::random(), "A", "world", 1, 2);
    EXPECT_EQ(MeetingSpeakerSegment::mergedOriginalText(left, right, "Hello world"), std::nullopt);
    left.originalText = "Helo";
    EXPECT_EQ(MeetingSpeakerSegment::mergedOriginalText(left, right, "Hello world"), "Helo world");
}

TEST(MeetingSpeakerSegmentTest, JsonDecodingIsStrictKeepsTimesExactAndRoundTrips) {
    auto decoded = minimalSegmentJson().get<MeetingSpeakerSegment>();
    EXPECT_DOUBLE_EQ(decoded.startTime(), 1.23456);  // decoding does not round
    EXPECT_EQ(decoded.audioSource, MeetingAudioSource::microphone);
    EXPECT_FALSE(decoded.utteranceType);
    EXPECT_FALSE(decoded.embedding);

    for (const char* key : {"isTentativeAttribution", "id", "audioSource", "confidence"}) {
        Json j = minimalSegmentJson();
        j.erase(key);
        EXPECT_ANY_THROW(j.get<MeetingSpeakerSegment>()) << key;
    }
    Json badChannel = minimalSegmentJson();
    badChannel["audioSource"] = "speaker";
    EXPECT_ANY_THROW(badChannel.get<MeetingSpeakerSegment>());
    Json badReason = minimalSegmentJson();
    badReason["reliabilityReasons"] = Json::array({"loud"});
    EXPECT_ANY_THROW(badReason.get<MeetingSpeakerSegment>());
    Json nulls = minimalSegmentJson();
    nulls["embedding"] = nullptr;
    nulls["unknownKey"] = 5;
    EXPECT_NO_THROW(nulls.get<MeetingSpeakerSegment>());

    auto full = pipelineSegment();
    full.meetingSpeakerId = Uuid::random();
    full.updatedAt = Instant{12.5};
    full.chunkIndex = 3;
    const Json encoded = full;
    EXPECT_FALSE(encoded.contains("voiceMatchedSpeakerId"));
    EXPECT_EQ(encoded["audioSource"], "sys");
    EXPECT_EQ(Json(encoded.get<MeetingSpeakerSegment>()), encoded);
}

TEST(MeetingSpeakerTest, JsonFormEqualityAndHash) {
    MeetingSpeaker s{Uuid::random(), Uuid::random(), "Gray",      std::nullopt,
                     "Speaker_1",    std::nullopt,   Instant{10}, Instant{20}};
    Json encoded = s;
    EXPECT_EQ(encoded.size(), 6U);
    EXPECT_EQ(encoded.get<MeetingSpeaker>(), s);

    Json withNull = encoded;
    withNull["nameSource"] = nullptr;
    EXPECT_FALSE(withNull.get<MeetingSpeaker>().nameSource);

    Json missingOriginal = encoded;
    missingOriginal.erase("originalSpeakerId");
    EXPECT_ANY_THROW(missingOriginal.get<MeetingSpeaker>());
    Json badSource = encoded;
    badSource["nameSource"] = "manual";
    EXPECT_ANY_THROW(badSource.get<MeetingSpeaker>());

    auto linked = s;
    linked.globalSpeakerId = Uuid::random();
    linked.nameSource = SpeakerNameSource::userTyped;
    EXPECT_EQ(Json(linked)["nameSource"], "userTyped");
    EXPECT_EQ(Json(linked).get<MeetingSpeaker>(), linked);

    auto diarized = s;
    diarized.nameSource = SpeakerNameSource::diarizer;
    EXPECT_NE(diarized, s);
    auto touched = s;
    touched.updatedAt = Instant{21};
    EXPECT_NE(touched, s);
    std::unordered_set<MeetingSpeaker> set{s, diarized, touched, s};
    EXPECT_EQ(set.size(), 3U);
}
