#include "Audio/Streaming/ASRUpstreamCache.hpp"
#include "Audio/Streaming/CacheBuildIdentity.hpp"
#include "Audio/Streaming/UpstreamCacheTestSupport.hpp"
#include "Audio/Streaming/WindowDecodeCache.hpp"
#include "Core/Json.hpp"
#include "Platform/Crypto/Crypto.hpp"

#include <gtest/gtest.h>

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using BlankRun = AccelerateTdtDecoder::BlankRun;

class WindowDecodeCacheTest : public CacheTest {
protected:
    WindowDecodeCacheTest() : folder_("QUILLMERE_WINDOW_CACHE_DIR", (dir_ / "windows" / "cache").string()) {}
    fs::path folder() const { return dir_ / "windows" / "cache"; }
    ScopedEnv folder_;
};

TEST_F(WindowDecodeCacheTest, TheFingerprintNamesTheModelTheGeometryAndTheDecodersSettings) {
    EXPECT_EQ(WindowDecodeCache::fingerprint(4),
              "wdc=13|model=parakeet-tdt-0.6b-v3|win=239360|blank=8192|lookaheadCap=4|dur0=honor"
              "|lateEmit=8,6,4,-45.0,10.0,15.0,16,-30.0,8|coldRecover=0.25,0.55" +
                  CacheBuildIdentity::fragment());
    ScopedTunables off({{"QUILLMERE_ASR_TDT_DURATION_ZERO", "0"},
                        {"QUILLMERE_ASR_TDT_LATE_EMISSION", "0"},
                        {"QUILLMERE_ASR_BLANK_COLD_RECOVER", "0"}});
    EXPECT_EQ(WindowDecodeCache::fingerprint(2),
              "wdc=13|model=parakeet-tdt-0.6b-v3|win=239360|blank=8192|lookaheadCap=2" +
                  CacheBuildIdentity::fragment());
}

TEST_F(WindowDecodeCacheTest, TheKeyDigestsTheSamplesThenTheWindowsDescriptor) {
    const std::vector<float> samples{0.25f, -0.5f};
    crypto::Sha256 digest;
    digest.update({reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() * sizeof(float)});
    digest.update("|0|false|-1|" + WindowDecodeCache::fingerprint(4));
    const std::string plain = WindowDecodeCache::key(samples, 0, false, std::nullopt, {});
    EXPECT_EQ(plain, crypto::hexEncode(digest.finish()));

    crypto::Sha256 teacher;
    teacher.update({reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() * sizeof(float)});
    teacher.update("|12|true|3|[7, 8]|" + WindowDecodeCache::fingerprint(4));
    EXPECT_EQ(WindowDecodeCache::key(samples, 12, true, 3, {7, 8}), crypto::hexEncode(teacher.finish()));

    EXPECT_NE(WindowDecodeCache::key(samples, 0, true, std::nullopt, {}), plain);
    EXPECT_NE(WindowDecodeCache::key(samples, 0, false, 0, {}), plain);
    EXPECT_NE(WindowDecodeCache::key(samples, 0, false, std::nullopt, {7}), plain);
    ScopedTunables late({{"QUILLMERE_ASR_TDT_LATE_EMISSION", "0"}});
    EXPECT_NE(WindowDecodeCache::key(samples, 0, false, std::nullopt, {}), plain);
}

TEST_F(WindowDecodeCacheTest, AStoredWindowLoadsBackWithItsPassState) {
    const std::vector<StreamingToken> tokens{{7, 3, 0.5f, std::nullopt}, {8, 151, 0.25f, 180}};
    const std::vector<BlankRun> runs{{100, 180, -20.0f, 0.95f, {0.9f}, 0, 1}};
    const std::vector<DigitRunVerbalizer::Evidence> evidence{
        {{3, 9}, "330", {{7, 3, 1.0f, std::nullopt}}, {"three", "thirty"}}};
    WindowDecodeCache::store("k1", tokens, 0.5f, runs, evidence);
    const auto hit = WindowDecodeCache::load("k1");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->tokens, tokens);
    EXPECT_EQ(hit->tokens[1].decoderFrame, std::optional<std::int64_t>(180));
    EXPECT_EQ(hit->blankRatio, 0.5f);
    EXPECT_EQ(hit->blankRuns, runs);
    EXPECT_EQ(hit->digitRunEvidence, evidence);

    WindowDecodeCache::store("k2", tokens, 0.5f, runs, {});
    EXPECT_EQ(contents(folder() / "k2.json").find("\"dr\""), std::string::npos);
    EXPECT_NE(
        contents(folder() / "k2.json").find(R"({"s":100,"e":180,"rms":-20,"conf":0.95,"next":[0.9],"nf":0,"lf":1})"),
        std::string::npos);
    EXPECT_TRUE(WindowDecodeCache::load("k2")->digitRunEvidence.empty());
}

TEST_F(WindowDecodeCacheTest, FilesThatDoNotReadBackAreMissesAndTheNextStoreReplacesThem) {
    write(folder() / "runs.json",
          R"({"tokens":[],"blankRatio":0.1,"blankRuns":[{"s":1,"e":5,"rms":-20,"conf":0.3,"next":[]}]})");
    const auto old = WindowDecodeCache::load("runs");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->blankRuns[0].followingEmissionFrames, 0);
    EXPECT_EQ(old->blankRuns[0].lateFlushedTokens, 0);

    const std::vector<std::string> bad{
        R"({"tokens":[],"blankRatio":0.1,"blankRuns":[)",                          // truncated
        R"({"tokens":[],"blankRuns":[]})",                                         // no blank ratio
        R"({"tokens":[{"id":1,"f":2}],"blankRatio":0.1,"blankRuns":[]})",          // a token without confidence
        R"({"tokens":[],"blankRatio":1e300,"blankRuns":[]})",                      // not a 32-bit float
        R"({"tokens":[],"blankRatio":0.1,"blankRuns":[],"dr":[{"frames":[1]}]})",  // broken evidence
        R"([1,2,3])",
    };
    for (const auto& text : bad) {
        write(folder() / "bad.json", text);
        EXPECT_FALSE(WindowDecodeCache::load("bad")) << text;
    }
    WindowDecodeCache::store("bad", {{1, 2, 0.5f, std::nullopt}}, 0.0f, {}, {});
    EXPECT_TRUE(WindowDecodeCache::load("bad"));
    EXPECT_FALSE(WindowDecodeCache::load("absent"));
}

TEST_F(WindowDecodeCacheTest, NothingIsWrittenWithoutAFolderOrWithANumberJsonCannotHold) {
    WindowDecodeCache::store("nan", {{1, 2, std::nanf(""), std::nullopt}}, 0.0f, {}, {});
    EXPECT_FALSE(fs::exists(folder() / "nan.json"));
    ScopedEnv off("QUILLMERE_WINDOW_CACHE_DIR", "");
    EXPECT_EQ(WindowDecodeCache::directory(), std::nullopt);
    WindowDecodeCache::store("off", {}, 0.0f, {}, {});
    EXPECT_FALSE(WindowDecodeCache::load("off"));
    EXPECT_FALSE(fs::exists(folder() / "off.json"));
}

}  // namespace
}  // namespace quillmere::testing
