#include "Platform/Media/AudioFileWriter.hpp"
#include "Sonwright/ASR/ASRError.hpp"
#include "Sonwright/ASR/AsrManager.hpp"
#include "Sonwright/Shared/Cancellation.hpp"
#include "Sonwright/Shared/ModelNames.hpp"

#include "Sonwright/support/LogCapture.hpp"
#include "Sonwright/support/TransducerTestModels.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

using namespace sonwright;
using namespace sonwright::testing;

namespace {

using Ids = std::vector<std::int64_t>;

std::vector<std::int64_t> timingIds(const ASRResult& r) {
    std::vector<std::int64_t> out;
    for (const auto& t : *r.tokenTimings) out.push_back(t.tokenId);
    return out;
}

// Blocks of speech: token 10 + i for each listed block, silence elsewhere.
std::vector<float> words(std::int64_t frames, const std::vector<std::int64_t>& spoken) {
    std::vector<std::int64_t> tokens(static_cast<std::size_t>(frames), 0);
    for (auto f : spoken) tokens.at(static_cast<std::size_t>(f)) = 10 + f;
    return speechAudio(tokens);
}

class AsrManagerTest : public ::testing::Test {
protected:
    AsrManagerTest() {
        writeModelSet(folder(AsrModelVersion::v3), AsrModelVersion::v3);
        models = loadModelSet(folder(AsrModelVersion::v3), AsrModelVersion::v3);
    }

    std::filesystem::path folder(AsrModelVersion version) { return dir / AsrModelVersions::repo(version).folderName(); }

    std::shared_ptr<AsrManager> manager(ASRConfig config = {}, std::optional<AsrModels> set = std::nullopt) {
        return AsrManager::create(std::move(config), set ? set : models);
    }

    quillmere::testing::TempDir dir;
    AsrModels models;
    LogCapture logs;
};

TEST_F(AsrManagerTest, TranscribesOneWindowAndCarriesTheDecoderState) {
    auto asr = manager();
    TdtDecoderState state(2);
    auto result = asr->transcribe(words(30, {3, 4, 10}), state);
    EXPECT_EQ(result.text, "w13 w14 w20");
    EXPECT_EQ(timingIds(result), (Ids{13, 14, 20}));
    EXPECT_DOUBLE_EQ(result.duration, 30 * 1280 / 16000.0);
    EXPECT_FLOAT_EQ(result.confidence, 0.9f);
    EXPECT_EQ(state.lastToken, 20);  // the single-window path updates the caller's state
    EXPECT_FALSE(state.timeJump);    // a single window is the stream's last
    // Token 13 sits at frame 3; with the default emission delay of one frame it starts at 0.16 s.
    EXPECT_DOUBLE_EQ((*result.tokenTimings)[0].startTime, 0.16);
    EXPECT_FALSE(result.performanceMetrics || result.ctcDetectedTerms || result.ctcAppliedTerms);
}

TEST_F(AsrManagerTest, RejectsShortAudioAndWorksOnlyWhenLoaded) {
    auto asr = manager();
    TdtDecoderState state(2);
    for (std::size_t n : {std::size_t{0}, std::size_t{1000}, std::size_t{4799}}) {
        try {
            asr->transcribe(std::vector<float>(n, 0.0f), state);
            FAIL() << n;
        } catch (const ASRError& e) {
            EXPECT_EQ(e.kind(), ASRError::Kind::invalidAudioData);
        }
    }
    EXPECT_EQ(asr->transcribe(std::vector<float>(4800, 0.0f), state).text, "");

    auto unloaded = AsrManager::create();
    EXPECT_FALSE(unloaded->isAvailable());
    EXPECT_FALSE(unloaded->makeWorkerClone());
    EXPECT_EQ(unloaded->decoderLayerCount(), 2);
    try {
        unloaded->transcribe(std::vector<float>(16000, 0.0f), state);
        FAIL();
    } catch (const ASRError& e) {
        EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
    }
    unloaded->loadModels(models);
    EXPECT_TRUE(unloaded->isAvailable());
    EXPECT_EQ(unloaded->transcribe(words(10, {2}), state).text, "w12");
    unloaded->cleanup();
    EXPECT_FALSE(unloaded->isAvailable());
    EXPECT_EQ(unloaded->vocabulary()->size(), 1000u);  // the vocabulary stays
    EXPECT_THROW(unloaded->transcribe(words(10, {2}), state), ASRError);
    EXPECT_EQ(logs.countContaining("AsrManager resources cleaned up"), 1u);
}

TEST_F(AsrManagerTest, AvailabilityFollowsTheFrontEndLayout) {
    auto asr = manager();
    asr->setEncoderModel(nullptr);
    EXPECT_FALSE(asr->isAvailable());  // a split front end needs its encoder

    writeModelSet(folder(AsrModelVersion::tdtCtc110m), AsrModelVersion::tdtCtc110m);
    auto small = loadModelSet(folder(AsrModelVersion::tdtCtc110m), AsrModelVersion::tdtCtc110m);
    auto fused = manager({}, small);
    EXPECT_TRUE(fused->isAvailable());
    EXPECT_EQ(fused->decoderLayerCount(), 1);
    TdtDecoderState state(1);
    EXPECT_EQ(fused->transcribe(words(12, {5}), state).text, "w15");

    auto clone = asr->makeWorkerClone();
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->preprocessorModel(), asr->preprocessorModel());  // shared, not reloaded
    EXPECT_EQ(clone->config().parallelChunkConcurrency(), asr->config().parallelChunkConcurrency());
}

TEST_F(AsrManagerTest, DerivedSettings) {
    auto v3 = manager();
    EXPECT_FALSE(v3->melChunkContext());
    EXPECT_EQ(v3->modelVersion(), AsrModelVersion::v3);
    EXPECT_TRUE(AsrManager::create()->melChunkContext());
    EXPECT_TRUE(manager(ASRConfig({.melChunkContextOverride = true}))->melChunkContext());
    EXPECT_EQ(manager(ASRConfig({.parallelChunkConcurrency = 0}))->parallelChunkConcurrency(), 1);
}

TEST_F(AsrManagerTest, AlignsShortAudioToWholeFrames) {
    struct Case {
        std::size_t count;
        std::int64_t alignedLength;
    };
    for (const auto& c :
         std::vector<Case>{{4800, 5120}, {12800, 12800}, {238720, 239360}, {239361, 239361}, {240000, 240000}}) {
        auto [samples, length] = AsrManager::frameAlignedAudio(std::vector<float>(c.count, 1.0f), true);
        EXPECT_EQ(length, c.alignedLength) << c.count;
        EXPECT_EQ(static_cast<std::int64_t>(samples.size()), c.alignedLength) << c.count;
    }
    EXPECT_EQ(AsrManager::frameAlignedAudio(std::vector<float>(4800, 1.0f), false).second, 4800);
}

TEST_F(AsrManagerTest, LongAudioGoesThroughChunksWithAProgressSession) {
    auto asr = manager();
    const auto stream = asr->transcriptionProgressStream();
    TdtDecoderState state(2);
    state.lastToken = 5;
    const auto audio = words(240001 / 1280 + 1, {3, 150});
    ASSERT_GT(audio.size(), 240000u);
    auto result = asr->transcribe(audio, state);
    EXPECT_EQ(timingIds(result), (Ids{13, 160}));
    EXPECT_EQ(state.lastToken, 5);  // chunked decoding leaves the caller's state alone
    std::vector<double> fractions;
    auto copy = stream;
    while (auto f = copy.next()) fractions.push_back(*f);
    ASSERT_FALSE(fractions.empty());
    EXPECT_EQ(fractions.front(), 0.0);
    EXPECT_EQ(fractions.back(), 1.0);

    // The full window stays in one piece and opens no session.
    auto single = manager();
    auto first = single->transcriptionProgressStream();
    single->transcribe(std::vector<float>(240000, 0.0f), state);
    auto second = single->transcriptionProgressStream();
    EXPECT_TRUE(first == second);
}

TEST_F(AsrManagerTest, ProgressHandlerClampsAndDiesWithTheManager) {
    auto asr = manager();
    auto stream = asr->transcriptionProgressStream();
    auto handler = asr->progressHandler();
    handler(-0.2);
    handler(1.7);
    std::vector<double> seen;
    for (int i = 0; i < 3; ++i) seen.push_back(*stream.next());
    EXPECT_EQ(seen, (std::vector<double>{0.0, 0.0, 1.0}));
    asr.reset();
    handler(0.5);  // nothing left to report to
}

TEST_F(AsrManagerTest, DecoderFollowsTheModelVersion) {
    // A v3 configuration's blank id follows the model set's, whatever the configuration says.
    auto asr = manager(ASRConfig({.tdtConfig = {.blankId = 1024}}));
    TdtDecoderState state(2);
    EXPECT_EQ(asr->transcribe(words(12, {2, 6}), state).text, "w12 w16");

    writeModelSet(folder(AsrModelVersion::v2), AsrModelVersion::v2);
    auto v2 = manager({}, loadModelSet(folder(AsrModelVersion::v2), AsrModelVersion::v2));
    TdtDecoderState s(2);
    EXPECT_EQ(v2->transcribe(words(12, {2}), s, Language::russian).text, "w12");
    EXPECT_EQ(logs.countContaining("Ignoring `language` hint: script filtering requires the v3 joint decoder; "
                                   "loaded model is v2."),
              1u);
}

TEST_F(AsrManagerTest, EncoderInputsFallBackToTheFrontEndInput) {
    auto asr = manager();
    writeEncoder(dir / "Fallback.mlmodelc", 1024, true);
    asr->setEncoderModel(load(dir / "Fallback.mlmodelc"));
    TdtDecoderState state(2);
    EXPECT_EQ(asr->transcribe(words(8, {1}), state).text, "w11");

    writeEncoder(dir / "Missing.mlmodelc", 1024, false, "speaker_id");
    asr->setEncoderModel(load(dir / "Missing.mlmodelc"));
    try {
        asr->transcribe(words(8, {1}), state);
        FAIL();
    } catch (const ASRError& e) {
        EXPECT_STREQ(e.what(), "ASR processing failed: Missing required encoder input: speaker_id. Available inputs: "
                               "mel, mel_length, fallback inputs: audio_length, audio_signal");
    }
}

TEST_F(AsrManagerTest, FilesAreReadWholeOrFromDisk) {
    auto write = [&](const std::string& name, std::size_t frames) {
        const auto path = dir / name;
        const auto audio = words(static_cast<std::int64_t>(frames), {1});
        quillmere::media::writeAudioFile(path, audio.data(), audio.size(), 16000, 1,
                                         quillmere::media::AudioFileFormat::wavFloat32);
        return path;
    };
    TdtDecoderState state(2);
    // At the threshold the file is read into memory (the state is updated), one sample over
    // goes the disk-backed way (it is not).
    auto asr = manager(ASRConfig({.streamingThreshold = 12800}));
    state.lastToken = 99;
    EXPECT_EQ(asr->transcribe(write("ten.wav", 10), state).text, "w11");
    EXPECT_EQ(state.lastToken, 11);
    state.lastToken = 99;
    auto longer = dir / "longer.wav";
    auto audio = words(10, {2});
    audio.push_back(0.0f);
    quillmere::media::writeAudioFile(longer, audio.data(), audio.size(), 16000, 1,
                                     quillmere::media::AudioFileFormat::wavFloat32);
    EXPECT_EQ(asr->transcribe(longer, state).text, "w12");
    EXPECT_EQ(state.lastToken, 99);

    // Streaming off: any length is read into memory.
    auto memory = manager(ASRConfig({.streamingEnabled = false, .streamingThreshold = 12800}));
    EXPECT_EQ(memory->transcribe(longer, state).text, "w12");
    EXPECT_EQ(state.lastToken, 12);

    // Too short from disk: refused, and its temporary file is gone.
    const auto temporary = dir / "tmp";
    std::filesystem::create_directories(temporary);
    quillmere::testing::ScopedEnv tmp("TMPDIR", temporary.string());
    try {
        asr->transcribeDiskBacked(write("short.wav", 2), state);
        FAIL();
    } catch (const ASRError& e) {
        EXPECT_EQ(e.kind(), ASRError::Kind::invalidAudioData);
    }
    EXPECT_TRUE(std::filesystem::is_empty(temporary));
}

TEST_F(AsrManagerTest, CancellationEndsWithAnErrorAndNoResult) {
    auto asr = manager();
    TdtDecoderState state(2);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(asr->transcribe(words(20, {2}), state, std::nullopt, stop.get_token()), quillmere::CancellationError);
    const auto stream = asr->transcriptionProgressStream();
    EXPECT_THROW(asr->transcribe(words(400, {2, 300}), state, std::nullopt, stop.get_token()),
                 quillmere::CancellationError);
    // The failed long transcription ends its progress stream with the error.
    auto copy = stream;
    EXPECT_THROW(
        {
            while (copy.next()) {}
        },
        quillmere::CancellationError);
}

}  // namespace
