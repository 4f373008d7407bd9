#include "Audio/AmbiguityGap.hpp"
#include "Audio/StreamingToken.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

namespace quillmere {
namespace {

TEST(StreamingToken, latestFrameAndTimeFollowTheFrames) {
    EXPECT_EQ((StreamingToken{5, 40, 0.9F, std::nullopt}.latestFrame()), 40);
    EXPECT_EQ((StreamingToken{5, 40, 0.9F, 38}.latestFrame()), 40);
    EXPECT_EQ((StreamingToken{5, 40, 0.9F, 44}.latestFrame()), 44);
    EXPECT_DOUBLE_EQ((StreamingToken{5, 25, 0.9F, std::nullopt}.timeSeconds()), 2.0);
    EXPECT_DOUBLE_EQ((StreamingToken{5, 0, 0.9F, std::nullopt}.timeSeconds()), 0.0);
}

TEST(StreamingToken, shiftingMovesBothFramesAndKeepsAnAbsentDecoderFrameAbsent) {
    const StreamingToken token{7, 100, 0.5F, 103};
    const StreamingToken back = token.shifted(-30);
    EXPECT_EQ(back.frameIndex, 70);
    EXPECT_EQ(back.decoderFrame, 73);
    EXPECT_EQ(back.tokenId, 7);
    EXPECT_EQ(back.confidence, 0.5F);
    EXPECT_FALSE((StreamingToken{7, 100, 0.5F, std::nullopt}.shifted(4).decoderFrame));
    EXPECT_EQ(token.shifted(0), token);
}

TEST(StreamingToken, equalityIgnoresTheDecoderFrameButNotAnUndefinedConfidence) {
    const StreamingToken a{3, 10, 0.75F, 12};
    const StreamingToken b{3, 10, 0.75F, std::nullopt};
    EXPECT_EQ(a, b);
    EXPECT_EQ(TokenIdentity(a), TokenIdentity(b));
    EXPECT_EQ(std::hash<TokenIdentity>{}(TokenIdentity(a)), std::hash<TokenIdentity>{}(TokenIdentity(b)));
    const StreamingToken undefined{3, 10, std::nanf(""), std::nullopt};
    EXPECT_FALSE(undefined == undefined);

    std::unordered_set<TokenIdentity> identities{TokenIdentity(a), TokenIdentity(3, 11), TokenIdentity(4, 10)};
    EXPECT_EQ(identities.size(), 3U);
    EXPECT_TRUE(identities.contains(TokenIdentity(b)));
}

TEST(AmbiguityGap, gapsDifferingInOneAlternativeConfidenceAreUnequal) {
    const AmbiguityGap a{10, 20, {{1, 11, 0.5F, std::nullopt}, {2, 15, 0.6F, std::nullopt}}};
    AmbiguityGap b = a;
    EXPECT_EQ(a, b);
    b.altTokens[1].confidence = 0.61F;
    EXPECT_NE(a, b);
    AmbiguityGap shorter = a;
    shorter.altTokens.pop_back();
    EXPECT_NE(a, shorter);
}

TEST(StreamingToken, jsonOmitsAnAbsentDecoderFrameAndRequiresTheOtherKeys) {
    const Json plain = StreamingToken{42, 17, 0.25F, std::nullopt};
    EXPECT_EQ(plain.dump(), R"({"tokenId":42,"frameIndex":17,"confidence":0.25})");
    const Json moved = StreamingToken{42, 17, 0.1F, 19};
    EXPECT_EQ(moved.dump(), R"({"tokenId":42,"frameIndex":17,"confidence":0.1,"decoderFrame":19})");

    const auto back = moved.get<StreamingToken>();
    EXPECT_EQ(back, (StreamingToken{42, 17, 0.1F, std::nullopt}));
    EXPECT_EQ(back.decoderFrame, 19);

    const auto withNull =
        parseJson(R"({"tokenId":1,"frameIndex":2,"confidence":0.5,"decoderFrame":null,"x":1})").get<StreamingToken>();
    EXPECT_FALSE(withNull.decoderFrame);
    EXPECT_THROW(parseJson(R"({"tokenId":1,"frameIndex":2})").get<StreamingToken>(), JsonDecodingError);
    EXPECT_THROW(parseJson(R"({"tokenId":"1","frameIndex":2,"confidence":0.5})").get<StreamingToken>(),
                 JsonDecodingError);
}

}  // namespace
}  // namespace quillmere
