#include "Audio/Streaming/ASRUpstreamCache.hpp"
#include "Audio/Streaming/CacheBuildIdentity.hpp"
#include "Audio/Streaming/EmbeddingUpstreamCache.hpp"
#include "Audio/Streaming/UpstreamCacheStats.hpp"
#include "Audio/Streaming/UpstreamCacheTestSupport.hpp"
#include "Core/Json.hpp"

#include <gtest/gtest.h>

namespace quillmere::testing {
namespace {

using Stats = UpstreamCacheStats;

TEST(CacheBuildIdentity, TheFragmentNamesTheEngineRevisionTheBuildAndTheDigitShadow) {
    EXPECT_EQ(CacheBuildIdentity::fragment("unresolved", "dev", false),
              "|sonwright=unresolved|appBuild=dev|digitShadow=0");
    EXPECT_EQ(CacheBuildIdentity::fragment("0123456789ab", "1.2+34", true),
              "|sonwright=0123456789ab|appBuild=1.2+34|digitShadow=6");
    {
        ScopedTunables off({{"QUILLMERE_ASR_DIGIT_SHADOW", "0"}});
        EXPECT_TRUE(CacheBuildIdentity::fragment().ends_with("|digitShadow=0"));
    }
    EXPECT_TRUE(CacheBuildIdentity::fragment().ends_with("|digitShadow=6"));
}

TEST(CacheBuildIdentity, TheEngineRevisionIsThatOfItsPinInTheLockFile) {
    const auto revision = [](const std::string& text) { return CacheBuildIdentity::sonwrightRevision(text); };
    EXPECT_EQ(revision(R"({"pins":[{"identity":"other","state":{"revision":"aaa"}},)"
                       R"({"identity":"SonWright","state":{"revision":"0123456789abcdef"}}]})"),
              std::optional<std::string>("0123456789abcdef"));
    EXPECT_EQ(revision(R"({"pins":[{"identity":"sonwright","state":{"revision":""}},)"
                       R"({"identity":"sonwright","state":{"revision":"bbb"}}]})"),
              std::optional<std::string>("bbb"));
    EXPECT_EQ(revision(R"({"pins":[{"identity":"sonwright","state":{}}]})"), std::nullopt);
    EXPECT_EQ(revision(R"({"pins":{}})"), std::nullopt);
    EXPECT_EQ(revision(R"([1])"), std::nullopt);
    EXPECT_EQ(revision("not json"), std::nullopt);
}

TEST(CacheBuildIdentity, TheApplicationBuildJoinsTheVersionsThatArePresent) {
    EXPECT_EQ(CacheBuildIdentity::appBuild(std::string("1.2"), std::string("34")), "1.2+34");
    EXPECT_EQ(CacheBuildIdentity::appBuild(std::string("1.2"), std::nullopt), "1.2");
    EXPECT_EQ(CacheBuildIdentity::appBuild(std::nullopt, std::string("34")), "34");
    EXPECT_EQ(CacheBuildIdentity::appBuild(std::nullopt, std::nullopt), "dev");
}

TEST(UpstreamCacheStats, TheSummaryHasALinePerStageThatRecordedAnything) {
    Stats stats;
    EXPECT_TRUE(stats.summaryLines().empty());
    for (int i = 0; i < 3; ++i) stats.record(Stats::Stage::asr, true);
    stats.record(Stats::Stage::asr, false, Stats::MissReason::configChanged);
    stats.record(Stats::Stage::asr, false, Stats::MissReason::cold);
    stats.record(Stats::Stage::maskedEmbeddings, false);
    EXPECT_EQ(stats.summaryLines(), (std::vector<std::string>{"ASR: 3 hit / 2 miss (cold×1, configChanged×1)",
                                                              "masked-emb: 0 hit / 1 miss"}));
}

class EmbeddingUpstreamCacheTest : public CacheTest {
protected:
    Json payload(const std::string& audioHash, const std::string& fingerprint) const {
        Json embedding = {{"speakerId", "S1"},       {"chunkIndex", 0},        {"speakerIndex", 1},
                          {"startTimeSeconds", 0.5}, {"endTimeSeconds", 10.5}, {"embedding256", {0.25, -0.5}},
                          {"rho128", {1.5}}};
        Json segmentation = {{"speakerWeights", Json::array({Json::array({Json::array({0.5, 0.25})})})},
                             {"numChunks", 1},
                             {"numFrames", 1},
                             {"numSpeakers", 2},
                             {"chunkOffsets", {0.0}},
                             {"frameDuration", 0.016875}};
        return {{"configFingerprint", fingerprint},
                {"audioHash", audioHash},
                {"chunkEmbeddings", Json::array({embedding})},
                {"segmentation", segmentation}};
    }
};

TEST_F(EmbeddingUpstreamCacheTest, CachedChunksAreFoundByTheirAudioAndExtractionSettings) {
    const InMemoryChannelAudio source(std::vector<float>{0.1f, 0.2f, 0.3f});
    const std::string hash = ASRUpstreamCache::contentHash(source);
    const auto file = dir_ / (hash + ".chunks.json");
    const DiarizationExtractionConfig config{"chunks-v1"};

    write(file, payload(hash, "chunks-v1").dump());
    auto before = Stats::shared().row(Stats::Stage::chunkEmbeddings);
    const auto hit = EmbeddingUpstreamCache::loadChunks(source, config, dir_.path());
    ASSERT_TRUE(hit);
    ASSERT_EQ(hit->chunkEmbeddings.size(), 1u);
    EXPECT_EQ(hit->chunkEmbeddings[0].speakerId, "S1");
    EXPECT_EQ(hit->chunkEmbeddings[0].embedding256, (std::vector<float>{0.25f, -0.5f}));
    EXPECT_TRUE(hit->segmentation.logProbs.empty());
    EXPECT_EQ(hit->segmentation.numSpeakers, 2);
    EXPECT_EQ(hit->segmentation.speakerWeights[0][0][1], 0.25f);
    EXPECT_EQ(Stats::shared().row(Stats::Stage::chunkEmbeddings).hit, before.hit + 1);

    const std::vector<std::pair<std::string, std::string>> misses{
        {payload(hash, "chunks-v2").dump(), "configChanged"},
        {payload(std::string(64, 'f'), "chunks-v1").dump(), "configChanged"},
        {payload(hash, "chunks-v1").dump().substr(0, 60), "cold"},
        {"{}", "cold"},
    };
    for (const auto& [text, reason] : misses) {
        write(file, text);
        before = Stats::shared().row(Stats::Stage::chunkEmbeddings);
        EXPECT_FALSE(EmbeddingUpstreamCache::loadChunks(source, config, dir_.path())) << text;
        const auto after = Stats::shared().row(Stats::Stage::chunkEmbeddings);
        EXPECT_EQ(after.reasons.at(reason), before.reasons.contains(reason) ? before.reasons.at(reason) + 1 : 1)
            << text;
    }
    std::filesystem::remove(file);
    EXPECT_FALSE(EmbeddingUpstreamCache::loadChunks(source, config, dir_.path()));
}

}  // namespace
}  // namespace quillmere::testing
