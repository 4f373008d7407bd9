#include "Audio/Streaming/Accelerate/AsrEncoderSelection.hpp"

#include "Platform/Preferences/PreferenceStore.hpp"
#include "Utilities/CapturedLog.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using Precision = AsrEncoderSelection::Precision;

class AsrEncoderSelectionTest : public ::testing::Test {
protected:
    AsrEncoderSelectionTest() : store_(dir_ / "defaults.json") {}
    ~AsrEncoderSelectionTest() override {
        AsrEncoderSelection::configure(AsrEncoderSelection::Environment::processDefault());
    }

    // A plain launch of the application with the given variants on disk.
    AsrEncoderSelection::Environment environment(std::set<std::string> present = {"int8"}) {
        AsrEncoderSelection::Environment e;
        e.arguments = {"/usr/bin/quillmere"};
        e.isPlainLaunch = [](const std::vector<std::string>& arguments) { return arguments.size() == 1; };
        e.modelsDirectory = dir_.path();
        e.isPresent = [present](const fs::path&, Precision precision) {
            return present.contains(precision.rawValue());
        };
        e.defaults = [this]() -> PreferenceStore& { return store_; };
        e.bundleVersion = "1234";
        return e;
    }

    void makeFolder(const std::string& name) {
        fs::create_directories(dir_ / name);
        std::ofstream(dir_ / name / "model.gguf") << "weights";
    }

    TempDir dir_;
    PreferenceStore store_;
};

TEST_F(AsrEncoderSelectionTest, AnOverrideWinsIgnoringCaseAndAnUnknownOneIsIgnoredWithAWarning) {
    CapturedLog log;
    auto e = environment();
    e.precisionVariable = "INT8-V2";
    AsrEncoderSelection::configure(e);
    EXPECT_EQ(AsrEncoderSelection::precision(), Precision::int8V2);
    EXPECT_FALSE(AsrEncoderSelection::resolved().prefetchEligible);
    AsrEncoderSelection::logSelection(true);
    EXPECT_TRUE(log.anyContains("INFO|models|🎛️ ASR encoder: int8-v2 (env override; cached)"));

    e.precisionVariable = "fp16";
    AsrEncoderSelection::configure(e);
    EXPECT_EQ(AsrEncoderSelection::precision(), Precision::int8);
    EXPECT_EQ(AsrEncoderSelection::overridePrecision(), std::nullopt);
    EXPECT_TRUE(log.anyContains("WARNING|models|QUILLMERE_ASR_ENCODER_PRECISION=fp16 is not one of [\"int8\", "
                                "\"int8-v2\", \"int4\"]; ignoring"));
}

TEST_F(AsrEncoderSelectionTest, TheFirstMatchingRowOfTheResolutionDecides) {
    struct Case {
        std::set<std::string> present;
        bool ready = false;
        std::vector<std::string> arguments{"/usr/bin/quillmere"};
        bool testHost = false, sandbox = false;
        Precision precision;
        bool eligible;
    };
    const std::vector<Case> cases{
        {{}, false, {"/usr/bin/quillmere"}, false, false, Precision::int8V2, false},  // a fresh installation
        {{"int8", "int8-v2"}, true, {"/usr/bin/quillmere"}, false, false, Precision::int8V2, false},
        {{"int8"}, true, {"/usr/bin/quillmere"}, false, false, Precision::int8, true},  // ready, but its files went
        {{"int8"}, false, {"/usr/bin/quillmere"}, true, false, Precision::int8, false},
        {{"int8"}, false, {"/usr/bin/quillmere"}, false, true, Precision::int8, false},
        {{"int8"}, false, {"/usr/bin/quillmere", "--mcp-server"}, false, false, Precision::int8, false},
        {{"int8"}, false, {"/usr/bin/quillmere", "--test-mode"}, false, false, Precision::int8, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto e = environment(cases[i].present);
        e.arguments = cases[i].arguments;
        e.isTestHost = cases[i].testHost;
        e.inBenchSandbox = cases[i].sandbox;
        store_.setBool(AsrEncoderSelection::readyKey, cases[i].ready);
        AsrEncoderSelection::configure(e);
        EXPECT_EQ(AsrEncoderSelection::precision(), cases[i].precision) << "case " << i;
        EXPECT_EQ(AsrEncoderSelection::resolved().prefetchEligible, cases[i].eligible) << "case " << i;
        EXPECT_EQ(AsrEncoderSelection::wantsPrefetch(), cases[i].eligible) << "case " << i;
    }
}

TEST_F(AsrEncoderSelectionTest, TheLogLineNamesTheVariantAndWhetherItMustBeDownloaded) {
    CapturedLog log;
    AsrEncoderSelection::configure(environment({}));
    AsrEncoderSelection::logSelection(false);
    AsrEncoderSelection::configure(environment({"int8"}));
    AsrEncoderSelection::logSelection(true);
    EXPECT_TRUE(log.anyContains("🎛️ ASR encoder: int8-v2 (target; download needed)"));
    EXPECT_TRUE(log.anyContains("🎛️ ASR encoder: int8 (legacy, int8-v2 prefetch pending; cached)"));
}

TEST_F(AsrEncoderSelectionTest, ABuildKeyIsTheBundleVersionOrTheExecutablesWholeModificationSecond) {
    EXPECT_EQ(AsrEncoderSelection::buildKey("1234", 17.5), "1234");
    EXPECT_EQ(AsrEncoderSelection::buildKey("0.0.0-dev", 1700000000.75), "dev-1700000000");
    EXPECT_EQ(AsrEncoderSelection::buildKey("0.0.0dev", std::nullopt), "dev");
    EXPECT_EQ(AsrEncoderSelection::buildKey("", 5.9), "dev-5");
    EXPECT_EQ(AsrEncoderSelection::buildKey(std::nullopt, std::nullopt), "dev");
}

TEST_F(AsrEncoderSelectionTest, TheThirdVerificationFailureOfABuildDeletesThePartialTargetAndStopsPrefetching) {
    AsrEncoderSelection::configure(environment());
    makeFolder("Encoder_v2.mlmodelc");
    store_.setBool(AsrEncoderSelection::readyKey, true);
    for (int failure = 1; failure <= 3; ++failure) {
        EXPECT_TRUE(fs::exists(dir_ / "Encoder_v2.mlmodelc")) << failure;
        AsrEncoderSelection::recordVerificationFailure(dir_.path());
        EXPECT_EQ(store_.integerForKey(AsrEncoderSelection::discardsKey), failure);
    }
    EXPECT_FALSE(store_.boolForKey(AsrEncoderSelection::readyKey));
    EXPECT_FALSE(fs::exists(dir_ / "Encoder_v2.mlmodelc"));
    EXPECT_EQ(store_.stringForKey(AsrEncoderSelection::discardsBuildKey), std::optional<std::string>("1234"));
    EXPECT_TRUE(AsrEncoderSelection::discardsExhausted());
    EXPECT_FALSE(AsrEncoderSelection::wantsPrefetch());

    auto next = environment();
    next.bundleVersion = "1235";  // a new build gets a new budget
    AsrEncoderSelection::configure(next);
    EXPECT_FALSE(AsrEncoderSelection::discardsExhausted());
    store_.setInteger(AsrEncoderSelection::discardsKey, 5);
    EXPECT_FALSE(AsrEncoderSelection::discardsExhausted());
    AsrEncoderSelection::recordVerificationFailure(dir_.path());
    EXPECT_EQ(store_.integerForKey(AsrEncoderSelection::discardsKey), 1);
}

TEST_F(AsrEncoderSelectionTest, LoadingTheNewEncoderInAPlainLaunchConfirmsItAndRemovesTheLegacyOne) {
    CapturedLog log;
    AsrEncoderSelection::configure(environment());
    makeFolder("Encoder.mlmodelc");
    store_.setInteger(AsrEncoderSelection::discardsKey, 2);
    store_.setString(AsrEncoderSelection::discardsBuildKey, "1234");
    AsrEncoderSelection::LaunchKind plain;
    plain.isPlainLaunch = true;

    auto server = plain;
    server.isMCPServer = true;
    AsrEncoderSelection::noteLoaded(Precision::int8V2, dir_.path(), server);
    EXPECT_TRUE(store_.boolForKey(AsrEncoderSelection::readyKey));
    EXPECT_FALSE(store_.hasStoredValue(AsrEncoderSelection::discardsKey));
    EXPECT_TRUE(fs::exists(dir_ / "Encoder.mlmodelc"));

    store_.removeObject(AsrEncoderSelection::readyKey);
    for (const auto& [precision, launch] : std::vector<std::pair<Precision, AsrEncoderSelection::LaunchKind>>{
             {Precision::int8, plain},
             {Precision::int8V2, AsrEncoderSelection::LaunchKind{Precision::int8V2, false, true, false, false}},
             {Precision::int8V2, AsrEncoderSelection::LaunchKind{std::nullopt, true, true, false, false}},
             {Precision::int8V2, AsrEncoderSelection::LaunchKind{std::nullopt, false, false, false, false}},
             {Precision::int8V2, AsrEncoderSelection::LaunchKind{std::nullopt, false, true, false, true}}}) {
        AsrEncoderSelection::noteLoaded(precision, dir_.path(), launch);
        EXPECT_FALSE(store_.boolForKey(AsrEncoderSelection::readyKey));
    }

    AsrEncoderSelection::noteLoaded(Precision::int8V2, dir_.path(), plain);
    EXPECT_TRUE(store_.boolForKey(AsrEncoderSelection::readyKey));
    EXPECT_FALSE(fs::exists(dir_ / "Encoder.mlmodelc"));
    EXPECT_TRUE(log.anyContains("INFO|models|🧹 Removed the superseded Encoder.mlmodelc (425 MB)"));
}

TEST(AsrEncoderSelectionSuffix, OnlyTheLegacyEncoderHasNoCacheSuffix) {
    EXPECT_EQ(AsrEncoderSelection::cacheIDSuffix(Precision::int8), "");
    EXPECT_EQ(AsrEncoderSelection::cacheIDSuffix(Precision::int8V2), "|enc=int8-v2");
    EXPECT_EQ(AsrEncoderSelection::cacheIDSuffix(Precision::int4), "|enc=int4");
}

}  // namespace
}  // namespace quillmere::testing
