#include "Audio/Streaming/Accelerate/DecoderTestSupport.hpp"

#include "Sonwright/ASR/AsrModelsError.hpp"
#include "Sonwright/Shared/AppLogger.hpp"
#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

// The graph layer's compile lines, "<subsystem>:<category>|<message>": it logs through the engine's
// logger, whose lines reach the same destinations as the application's.
std::vector<std::string> compileLines(const CapturedLog& log) {
    std::vector<std::string> lines;
    for (const auto& line : log.matching("|BNNSGraph:compilation|")) lines.push_back(line.substr(line.find('|') + 1));
    return lines;
}

void corrupt(const fs::path& folder) {
    fs::create_directories(folder);
    std::ofstream(folder / "model.gguf", std::ios::binary | std::ios::trunc) << "not a model";
}

void replaceFolder(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
}

using DecoderConstruction = DecoderTest;

TEST_F(DecoderConstruction, ASetWithoutEncoderFailsBeforeAnythingIsCompiled) {
    CapturedLog log;
    sonwright::AsrModels models;
    try {
        AccelerateTdtDecoder decoder(models, modelDir());
        FAIL() << "constructed";
    } catch (const sonwright::AsrModelsError& error) {
        EXPECT_EQ(std::string(error.what()), "ASR model 'Encoder' not found at: " + modelDir().string());
    }
    EXPECT_FALSE(log.anyContains("Compiling BNNS graphs"));
}

TEST_F(DecoderConstruction, GraphsAreCompiledOncePerProcessAndSharedWhateverFolderALaterDecoderNames) {
    CapturedLog log;
    auto first = decoderFor(blankFrames(3));
    EXPECT_EQ(log.matching("[AccelerateTdtDecoder] Compiling BNNS graphs on demand (prewarm not called)").size(), 1u);
    const auto compiled = compileLines(log);
    ASSERT_EQ(compiled.size(), 3u);
    EXPECT_TRUE(compiled[0].starts_with("BNNSGraph:compilation|⏱️  Preprocessor.mlmodelc: compile="))
        << compiled[0];
    EXPECT_TRUE(compiled[0].ends_with("ms, args=4")) << compiled[0];
    EXPECT_TRUE(compiled[2].starts_with("BNNSGraph:compilation|⏱️  JointDecision.mlmodelc: compile="));

    TempDir elsewhere;  // holds no graphs at all
    AccelerateTdtDecoder second(modelsFor(blankFrames(3)), elsewhere.path());
    AccelerateTdtDecoder::prewarm(elsewhere.path());
    EXPECT_EQ(log.matching("Compiling BNNS graphs on demand").size(), 1u);
    EXPECT_EQ(compileLines(log).size(), 3u);
    EXPECT_EQ(log.matching("[AccelerateTdtDecoder] context=").size(), 2u);
    EXPECT_EQ(log.matching("[AccelerateTdtDecoder] prewarm=").size(), 1u);

    // Both decode independently with their own buffers.
    EXPECT_TRUE(second.transcribe(std::vector<float>(3 * 1280, 0.0f), 0, 0, false, {}).empty());
}

TEST_F(DecoderConstruction, AFailedPrewarmIsOnlyLoggedAndTheNextDecoderCompilesOnDemand) {
    CapturedLog log;
    TempDir empty;
    AccelerateTdtDecoder::prewarm(empty.path());
    EXPECT_EQ(log.matching("[AccelerateTdtDecoder] Prewarm failed (will compile on demand): BNNS compilation failed "
                           "for: " +
                           (empty.path() / "Preprocessor.mlmodelc").string())
                  .size(),
              1u);
    auto decoder = decoderFor(blankFrames(3));
    EXPECT_EQ(log.matching("Compiling BNNS graphs on demand").size(), 2u);
}

TEST_F(DecoderConstruction, TheBlankIdFollowsTheModelVersion) {
    auto models = modelsFor(blankFrames(2));
    EXPECT_EQ(AccelerateTdtDecoder(models, modelDir()).blankId(), 8192);
    models.version = sonwright::AsrModelVersion::v2;
    EXPECT_EQ(AccelerateTdtDecoder(models, modelDir()).blankId(), 1024);
}

TEST_F(DecoderConstruction, AJointFolderIsCompleteWithTenMebibytesOfWeights) {
    struct Case {
        std::optional<std::uintmax_t> weightBytes;  // none: no model.gguf
        bool weightsAreFolder;
        bool complete;
    };
    const std::vector<Case> cases{
        {10485760, false, true},      {20000000, false, true},     {10485759, false, false},
        {std::nullopt, false, false}, {std::nullopt, true, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        TempDir dir;
        const fs::path joint = dir / "JointDecision.mlmodelc";
        fs::create_directories(joint);
        if (cases[i].weightsAreFolder) fs::create_directories(joint / "model.gguf");
        if (cases[i].weightBytes) {
            std::ofstream(joint / "model.gguf").close();
            fs::resize_file(joint / "model.gguf", *cases[i].weightBytes);
        }
        EXPECT_EQ(AccelerateTdtDecoder::jointBundleLooksComplete(joint), cases[i].complete) << "case " << i;
        EXPECT_EQ(AccelerateTdtDecoder::jointModelLooksComplete(dir.path()), cases[i].complete) << "case " << i;
    }
}

TEST_F(DecoderConstruction, AJointThatFailsToCompileIsReinstalledFromTheResourcesOncePerProcess) {
    CapturedLog log;
    TempDir resources;
    const fs::path good = resources / "JointDecision.mlmodelc";
    fs::copy(modelDir() / "JointDecision.mlmodelc", good, fs::copy_options::recursive);
    corrupt(modelDir() / "JointDecision.mlmodelc");
    int installs = 0;
    AccelerateTdtDecoder::setJointRepairServices({[&] { return std::optional<fs::path>(good); },
                                                  [&](const fs::path& from, const fs::path& into) {
                                                      ++installs;
                                                      replaceFolder(from, into / "JointDecision.mlmodelc");
                                                  }});

    auto decoder = decoderFor(blankFrames(3));
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(log.matching("ERROR|asr|[AccelerateTdtDecoder] JointDecision.mlmodelc failed to compile; reinstalled it "
                           "from the app bundle, retrying once: BNNS compilation failed for: " +
                           (modelDir() / "JointDecision.mlmodelc").string())
                  .size(),
              1u);
}

TEST_F(DecoderConstruction, AReinstalledJointThatStillFailsGivesTheSecondErrorAndIsNotReinstalledAgain) {
    CapturedLog log;
    TempDir resources;
    const fs::path bad = resources / "JointDecision.mlmodelc";
    corrupt(bad);
    corrupt(modelDir() / "JointDecision.mlmodelc");
    int installs = 0;
    AccelerateTdtDecoder::setJointRepairServices({[&] { return std::optional<fs::path>(bad); },
                                                  [&](const fs::path& from, const fs::path& into) {
                                                      ++installs;
                                                      replaceFolder(from, into / "JointDecision.mlmodelc");
                                                  }});
    const auto models = modelsFor(blankFrames(3));
    const std::string expected = "BNNS compilation failed for: " + (modelDir() / "JointDecision.mlmodelc").string();
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            AccelerateTdtDecoder decoder(models, modelDir());
            FAIL() << "constructed";
        } catch (const BNNSGraphError& error) {
            EXPECT_EQ(error.kind(), BNNSGraphError::Kind::compilationFailed);
            EXPECT_EQ(std::string(error.what()), expected);
        }
    }
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(log.matching("still fails to compile after a reinstall this session; leaving the file in place: ").size(),
              1u);
    EXPECT_TRUE(fs::exists(modelDir() / "JointDecision.mlmodelc"));
}

TEST_F(DecoderConstruction, AJointWithoutABundledCopyIsRemovedSoTheNextLaunchFetchesIt) {
    CapturedLog log;
    AccelerateTdtDecoder::setJointRepairServices({[] { return std::optional<fs::path>(); }, nullptr});
    corrupt(modelDir() / "JointDecision.mlmodelc");
    const auto models = modelsFor(blankFrames(3));
    EXPECT_THROW(AccelerateTdtDecoder(models, modelDir()), BNNSGraphError);
    EXPECT_FALSE(fs::exists(modelDir() / "JointDecision.mlmodelc"));
    EXPECT_TRUE(
        log.anyContains("JointDecision.mlmodelc failed to compile and the app bundle has no copy; removing it so "
                        "the next launch fetches it: "));

    EXPECT_THROW(AccelerateTdtDecoder(models, modelDir()), BNNSGraphError);
    EXPECT_TRUE(log.anyContains("JointDecision.mlmodelc is missing and not bundled; the next launch fetches it: "));
}

TEST_F(DecoderConstruction, WithoutTheModelsManagerABundledCopyCannotBeInstalled) {
    CapturedLog log;
    TempDir resources;
    corrupt(modelDir() / "JointDecision.mlmodelc");
    AccelerateTdtDecoder::setJointRepairServices(
        {[&] { return std::optional<fs::path>(resources / "JointDecision.mlmodelc"); },
         AccelerateTdtDecoder::defaultJointRepairServices().install});
    EXPECT_THROW(AccelerateTdtDecoder(modelsFor(blankFrames(3)), modelDir()), BNNSGraphError);
    EXPECT_TRUE(
        log.anyContains("[AccelerateTdtDecoder] could not reinstall JointDecision.mlmodelc from the app bundle: "
                        "The models manager is not built yet."));
}

TEST(BNNSGraphRunner, NamesItsArgumentsAndOutlivesEveryOtherReferenceToItsGraph) {
    TempDir dir;
    sonwright::testing::writeScriptedDecoderFolder(dir.path(), false);
    auto graph = std::make_shared<const BNNSCompiledGraph>(dir / "Preprocessor.mlmodelc", true);
    BNNSGraphRunner runner(graph);
    graph.reset();
    EXPECT_EQ(runner.argumentCount(), 4);
    try {
        (void)runner.position("audio");
        FAIL() << "found";
    } catch (const BNNSGraphError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "BNNS configuration failed: BNNSGraphRunner: unknown argument name 'audio'. Known: "
                  "[\"audio_length\", \"audio_signal\", \"mel\", \"mel_length\"]");
    }
    std::vector<float> audio(16000, 0.01f), mel(128 * 101);
    std::int32_t length = 16000, melLength = 0;
    std::vector<runtime::GraphArgument> arguments(4);
    arguments[static_cast<std::size_t>(runner.position("audio_signal"))] = {audio.data(), audio.size() * 4};
    arguments[static_cast<std::size_t>(runner.position("audio_length"))] = {&length, 4};
    arguments[static_cast<std::size_t>(runner.position("mel"))] = {mel.data(), mel.size() * 4};
    arguments[static_cast<std::size_t>(runner.position("mel_length"))] = {&melLength, 4};
    EXPECT_EQ(runner.execute(arguments.data()), 0) << runner.lastError();
    EXPECT_EQ(melLength, 100);
    arguments[static_cast<std::size_t>(runner.position("mel"))] = {mel.data(), 16};
    EXPECT_NE(runner.execute(arguments.data()), 0);
}

TEST(BNNSCompiledGraph, AFolderThatDoesNotCompileIsNamedInFull) {
    TempDir dir;
    const fs::path folder = dir / "Broken.mlmodelc";
    corrupt(folder);
    try {
        BNNSCompiledGraph graph(folder, true);
        FAIL() << "compiled";
    } catch (const BNNSGraphError& error) {
        EXPECT_EQ(std::string(error.what()), "BNNS compilation failed for: " + folder.string());
    }
}

}  // namespace
}  // namespace quillmere::testing
