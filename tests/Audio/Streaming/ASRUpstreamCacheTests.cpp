#include "Audio/Streaming/ASRUpstreamCache.hpp"
#include "Audio/Streaming/CacheBuildIdentity.hpp"
#include "Audio/Streaming/UpstreamCacheStats.hpp"
#include "Audio/Streaming/UpstreamCacheTestSupport.hpp"
#include "Core/Json.hpp"
#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using Stats = UpstreamCacheStats;

std::vector<std::string> pieceNames(const std::string& fingerprint) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= fingerprint.size()) {
        const std::size_t end = std::min(fingerprint.find('|', start), fingerprint.size());
        const std::string piece = fingerprint.substr(start, end - start);
        names.push_back(piece.substr(0, piece.find('=')));
        start = end + 1;
    }
    return names;
}

TEST(ASRUpstreamCacheNumbers, SettingsAreWrittenInTheirShortestTextWithAWholeValuesPoint) {
    EXPECT_EQ(ASRUpstreamCache::numberText(3.0), "3.0");
    EXPECT_EQ(ASRUpstreamCache::numberText(-45.0f), "-45.0");
    EXPECT_EQ(ASRUpstreamCache::numberText(0.75), "0.75");
    EXPECT_EQ(ASRUpstreamCache::numberText(0.2), "0.2");
    EXPECT_EQ(ASRUpstreamCache::numberText(0.35f), "0.35");  // the float's own shortest text
    EXPECT_EQ(ASRUpstreamCache::numberText(0.00001), "1e-05");
    EXPECT_EQ(ASRUpstreamCache::numberText(0.0001), "0.0001");
    EXPECT_EQ(ASRUpstreamCache::numberText(0.0), "0.0");
}

using ASRUpstreamCacheTest = CacheTest;

TEST_F(ASRUpstreamCacheTest, TheDigestIsOfTheSamplesRawBytesWhereverTheyAreHeld) {
    EXPECT_EQ(ASRUpstreamCache::contentHash(std::vector<float>{}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::vector<float> samples{0.0f, 1.0f, -0.5f, 0.25f};
    const std::string hash = ASRUpstreamCache::contentHash(samples);
    EXPECT_EQ(hash.size(), 64u);
    EXPECT_EQ(ASRUpstreamCache::contentHash(InMemoryChannelAudio(samples)), hash);
    EXPECT_NE(ASRUpstreamCache::contentHash(std::vector<float>{0.0f, 1.0f, -0.5f, 0.5f}), hash);
}

TEST_F(ASRUpstreamCacheTest, TheFolderComesFromTheEnvironmentOnEveryCall) {
    {
        ScopedEnv unset("QUILLMERE_ASR_CACHE_DIR", std::nullopt);
        EXPECT_EQ(ASRUpstreamCache::cacheDir(), std::nullopt);
    }
    {
        ScopedEnv empty("QUILLMERE_ASR_CACHE_DIR", "");
        EXPECT_EQ(ASRUpstreamCache::cacheDir(), std::nullopt);
    }
    ScopedEnv relative("QUILLMERE_ASR_CACHE_DIR", "asr-cache");
    EXPECT_EQ(ASRUpstreamCache::cacheDir(), fs::current_path() / "asr-cache");
}

TEST_F(ASRUpstreamCacheTest, WithEverySwitchOffTheFingerprintHoldsOnlyTheFixedPieces) {
    ScopedTunables off({{"QUILLMERE_ASR_FIXED_WINDOWS", "0"},
                        {"QUILLMERE_MERGE_LANDING_QBANG", "0"},
                        {"QUILLMERE_ASR_BLANK_GAP_FILL", "0"},
                        {"QUILLMERE_ASR_BLANK_COLD_RECOVER", "0"},
                        {"QUILLMERE_ASR_VOICED_HOLE_REPAIR", "0"},
                        {"QUILLMERE_ASR_PRIMARY_ALIGN_S", "0"},
                        {"QUILLMERE_ASR_MERGE_EDGE_TRUNCATION", "0"},
                        {"QUILLMERE_ASR_TDT_DURATION_ZERO", "0"},
                        {"QUILLMERE_MERGE_LOWERCASE_PUNCT_DROP", "0"},
                        {"QUILLMERE_ASR_RECOVERY_NEVER_SKIP", "0"},
                        {"QUILLMERE_ASR_SEAM_REPAIR", "0"},
                        {"QUILLMERE_ASR_VAD_SPAN_GATE", "0"},
                        {"QUILLMERE_ASR_VAD_RMS_OVERRIDE", "0"},
                        {"QUILLMERE_ASR_FINALIZE_WARMUP_EMIT", "0"},
                        {"QUILLMERE_ASR_FINALIZE_RETRY", "0"},
                        {"QUILLMERE_ASR_TDT_LATE_EMISSION", "0"},
                        {"QUILLMERE_ASR_CURRENCY_GAP_STRIP", "0"},
                        {"QUILLMERE_ASR_SEAM_PROBES", "anything"}});
    const std::string fingerprint = ASRUpstreamCache::configFingerprint(std::nullopt);
    EXPECT_EQ(pieceNames(fingerprint), (std::vector<std::string>{"schema",
                                                                 "model",
                                                                 "fixedWindow",
                                                                 "trigger",
                                                                 "window",
                                                                 "stride",
                                                                 "blank",
                                                                 "boundary",
                                                                 "firstStable",
                                                                 "stable",
                                                                 "overlap",
                                                                 "wordMargin",
                                                                 "nonFirstStable",
                                                                 "tailDeprecate",
                                                                 "merge",
                                                                 "repairAdmit",
                                                                 "seamPunct",
                                                                 "fillerDrop",
                                                                 "blankGapArm3",
                                                                 "blankGapCoverage",
                                                                 "blankGapCorroborate",
                                                                 "seamNW",
                                                                 "seamValueDispute",
                                                                 "endpoint",
                                                                 "decodeFailureVadArm",
                                                                 "liveHoleReach",
                                                                 "sonwright",
                                                                 "appBuild",
                                                                 "digitShadow"}));
    EXPECT_TRUE(fingerprint.starts_with("schema=3|model=parakeet-tdt-0.6b-v3|fixedWindow=false|trigger=236160|"
                                        "window=239360|stride=151040|blank=8192|boundary=20|firstStable=167|"))
        << fingerprint;
    EXPECT_NE(
        fingerprint.find("|merge=contentWord+anchoredJoin+contiguousCut+exclusiveFrameWordAtomic+keepBoth+rescues+"
                         "edgeGuard+seamPairPad,v5,v6,v7,v8,v9,v10|repairAdmit=0.25|seamPunct=guarded,rev=2|"
                         "fillerDrop=1|blankGapArm3=true,16,-24.0,0.6,2,0.15,8|"),
        std::string::npos)
        << fingerprint;
    EXPECT_TRUE(fingerprint.ends_with(CacheBuildIdentity::fragment()));
}

TEST_F(ASRUpstreamCacheTest, PiecesFollowTheirSettings) {
    const auto with = [](std::initializer_list<ScopedTunables::Variable> variables,
                         const std::optional<std::string>& probes = std::nullopt) {
        ScopedTunables env(variables);
        return ASRUpstreamCache::configFingerprint(probes);
    };
    const std::string defaults = with({});
    EXPECT_NE(defaults.find("|lateEmit=8,6,4,-45.0,10.0,15.0,16,-30.0,8|"), std::string::npos) << defaults;
    EXPECT_EQ(with({{"QUILLMERE_ASR_TDT_LATE_EMISSION", "0"}}).find("|lateEmit="), std::string::npos);
    EXPECT_NE(defaults.find("|seamRepair=16,25,floor32rate3.0ceil300,-45.0,91,homophoneGuard=1|"), std::string::npos);
    EXPECT_NE(with({}, "").find("|seamRepair=16,25,,-45.0,91,"), std::string::npos);
    EXPECT_EQ(with({{"QUILLMERE_ASR_SEAM_REPAIR", "0"}}, "x"), with({{"QUILLMERE_ASR_SEAM_REPAIR", "0"}}));
    EXPECT_EQ(defaults.find("|holeFloorDb="), std::string::npos);
    EXPECT_NE(with({{"QUILLMERE_ASR_VOICED_HOLE_FLOOR_DB", "-40"}}).find("|holeFloorDb=-40.0|"), std::string::npos);
    EXPECT_EQ(with({{"QUILLMERE_ASR_PRIMARY_ALIGN_S", "0.00005"}}).find("|primaryAlign="), std::string::npos);
    EXPECT_NE(with({{"QUILLMERE_ASR_PRIMARY_ALIGN_S", "0.0001"}}).find("|primaryAlign=0.0001,43520|"),
              std::string::npos);
    EXPECT_NE(defaults.find("|curGap=v2,3,2|"), std::string::npos);
    EXPECT_NE(defaults.find("|blankGapFill=4,0.35,-30.0|blankGapGuards=12|blankGapArm2=2,3,0.4,2|"), std::string::npos);
}

TEST_F(ASRUpstreamCacheTest, AStoredChannelLoadsBackWithItsResultsInOrder) {
    const fs::path folder = dir_ / "missing" / "parents";
    const std::vector<float> samples{0.1f, 0.2f, 0.3f};
    const std::vector<StreamingAsrResult> results{
        {"hello", {{7, 3, 0.5f, std::nullopt}, {8, 5, 0.25f, 4}}, 0.16, false},
        {"hello", {}, 0, true},
    };
    const Stats::Row before = Stats::shared().row(Stats::Stage::asr);
    ASRUpstreamCache::store(samples, folder, results, {0.5f, 0.75f});

    const std::string file = contents(folder / (ASRUpstreamCache::contentHash(samples) + ".asr.json"));
    EXPECT_NE(
        file.find(
            R"({"tokenId":7,"frameIndex":3,"confidence":0.5},{"tokenId":8,"frameIndex":5,"confidence":0.25,"decoderFrame":4})"),
        std::string::npos)
        << file;
    const auto hit = ASRUpstreamCache::load(samples, folder);
    ASSERT_TRUE(hit);
    ASSERT_EQ(hit->results.size(), 2u);
    EXPECT_EQ(hit->results[0].text, "hello");
    EXPECT_EQ(hit->results[0].tokens, results[0].tokens);
    EXPECT_EQ(hit->results[0].tokens[0].decoderFrame, std::nullopt);
    EXPECT_EQ(hit->results[0].tokens[1].decoderFrame, std::optional<std::int64_t>(4));
    EXPECT_EQ(hit->results[0].durationSeconds, 0.16);
    EXPECT_TRUE(hit->results[1].isFinal);
    EXPECT_EQ(hit->vadProbabilities, (std::vector<float>{0.5f, 0.75f}));
    EXPECT_EQ(Stats::shared().row(Stats::Stage::asr).hit, before.hit + 1);
}

TEST_F(ASRUpstreamCacheTest, AFileThatDoesNotReadBackIsAColdMissAndAnotherWritersOneAChangedConfiguration) {
    const std::vector<float> samples{0.5f, 0.5f};
    const std::string name = ASRUpstreamCache::contentHash(samples) + ".asr.json";
    ASRUpstreamCache::store(samples, dir_.path(), {{"text", {}, 1.0, true}}, {});
    Json good = parseJson(contents(dir_ / name));

    struct Case {
        std::string text;
        Stats::MissReason reason;
    };
    const auto edited = [&](auto change) {
        Json copy = good;
        change(copy);
        return copy.dump();
    };
    const std::vector<Case> cases{
        {"", Stats::MissReason::cold},
        {contents(dir_ / name).substr(0, 40), Stats::MissReason::cold},
        {edited([](Json& j) { j.erase("vadProbabilities"); }), Stats::MissReason::cold},
        {edited([](Json& j) { j["results"][0]["isFinal"] = 1; }), Stats::MissReason::cold},
        {edited([](Json& j) { j["schemaVersion"] = 2; }), Stats::MissReason::configChanged},
        {edited([](Json& j) { j["schemaVersion"] = 4; }), Stats::MissReason::configChanged},
        {edited([](Json& j) { j["audioHash"] = std::string(64, '0'); }), Stats::MissReason::configChanged},
        {edited([](Json& j) { j["configFingerprint"] = "schema=3"; }), Stats::MissReason::configChanged},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        write(dir_ / name, cases[i].text);
        const Stats::Row before = Stats::shared().row(Stats::Stage::asr);
        EXPECT_FALSE(ASRUpstreamCache::load(samples, dir_.path())) << "case " << i;
        const Stats::Row after = Stats::shared().row(Stats::Stage::asr);
        const std::string reason(Stats::rawValue(cases[i].reason));
        EXPECT_EQ(after.miss, before.miss + 1) << "case " << i;
        EXPECT_EQ(after.reasons.at(reason), before.reasons.contains(reason) ? before.reasons.at(reason) + 1 : 1)
            << "case " << i;
    }
    fs::remove(dir_ / name);
    const Stats::Row before = Stats::shared().row(Stats::Stage::asr);
    EXPECT_FALSE(ASRUpstreamCache::load(samples, dir_.path()));
    EXPECT_EQ(Stats::shared().row(Stats::Stage::asr).reasons.at("cold"), before.reasons.at("cold") + 1);

    // Written without a seam-probe override, read with one: the configuration changed.
    ASRUpstreamCache::store(samples, dir_.path(), {}, {});
    ScopedEnv probes("QUILLMERE_ASR_SEAM_PROBES", "");
    EXPECT_FALSE(ASRUpstreamCache::load(samples, dir_.path()));
}

TEST_F(ASRUpstreamCacheTest, AFailedWriteIsOnlyAWarning) {
    CapturedLog log;
    write(dir_ / "occupied", "a file where the folder should be");
    const std::vector<float> samples{1.0f};
    ASRUpstreamCache::store(samples, dir_ / "occupied", {}, {});
    EXPECT_TRUE(log.anyContains("WARNING|app|[UpstreamCache] write failed for " +
                                ASRUpstreamCache::contentHash(samples).substr(0, 12) + ": "));

    // A number JSON cannot hold is not written either.
    ASRUpstreamCache::store(samples, dir_.path(), {{"x", {{1, 1, std::nanf(""), std::nullopt}}, 0, true}}, {});
    EXPECT_FALSE(fs::exists(dir_ / (ASRUpstreamCache::contentHash(samples) + ".asr.json")));
}

}  // namespace
}  // namespace quillmere::testing
