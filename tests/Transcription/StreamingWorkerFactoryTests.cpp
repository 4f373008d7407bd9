// The models manager's factory of streaming workers: a worker over the loaded set, decoding with
// the real decoder over scripted networks, with or without a voice-activity detector.

#include "Audio/Streaming/Accelerate/AccelerateTdtDecoder.hpp"
#include "Audio/Streaming/StreamingAsrWorker.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonwright/support/ScriptedTransducer.hpp"
#include "Transcription/ModelsManagerAudioPort.hpp"
#include "Transcription/ProvisioningFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quillmere {
namespace {

using sonwright::testing::ScriptedFrame;
using sonwright::testing::ScriptedToken;

// The fixture's manager, whose loads hand out a set with a scripted encoder that hears "hello" at
// frame 20 and "world" at frame 40 of every decode (or fail while `loadErrors` lasts), and whose
// folder holds the decoder's graphs.
class StreamingWorkerFactoryTest : public testing::ProvisioningFixture {
protected:
    StreamingWorkerFactoryTest() {
        AccelerateTdtDecoder::resetProcessStateForTesting();
        present(testing::Precision::int8);
        sonwright::testing::writeScriptedDecoderFolder(folder());
        std::vector<ScriptedFrame> frames(187);
        frames[20].tokens = {ScriptedToken{5, 1, 0.9F, std::nullopt}};
        frames[40].tokens = {ScriptedToken{6, 1, 0.9F, std::nullopt}};
        sonwright::testing::writeScriptedEncoder(dir / "Encoder.mlmodelc", frames);
        dependencies_.asr.load = [this](const std::filesystem::path&, testing::Precision,
                                        const sonwright::ProgressHandler&, std::stop_token) {
            if (loadErrors > 0) {
                --loadErrors;
                std::rethrow_exception(loadError);
            }
            sonwright::AsrModels models;
            models.encoder = runtime::Model::load(dir / "Encoder.mlmodelc");
            models.version = sonwright::AsrModelVersion::v3;
            for (std::int64_t id = 0; id < 100; ++id) models.vocabulary[id] = "\u2581w" + std::to_string(id);
            models.vocabulary[5] = "\u2581hello";
            models.vocabulary[6] = "\u2581world";
            return models;
        };
        rebuild();
    }
    ~StreamingWorkerFactoryTest() override { AccelerateTdtDecoder::resetProcessStateForTesting(); }

    // One window: 9.44 s of a -23 dB tone (a stride), then silence.
    static std::vector<float> window() {
        std::vector<float> samples(239360, 0.0F);
        for (std::size_t i = 0; i < 151040; ++i)
            samples[i] = 0.1F * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000));
        return samples;
    }
};

TEST_F(StreamingWorkerFactoryTest, aWorkerOverTheLoadedSetDecodesWithoutADetectorWhenNoneLoads) {
    vadError = std::make_exception_ptr(std::runtime_error("no detector"));
    auto worker = manager().createStreamingAsrWorker(sonwright::AudioSource::system, false);
    EXPECT_EQ(log.matching("WARNING|asr|[system] VAD manager unavailable -- live speech tracking").size(), 1U);
    EXPECT_EQ(log.matching("[createStreamingAsrWorker:system] models=").size(), 1U);
    EXPECT_EQ(log.matching("vadInjected=false deferDecodeOnFeed=false").size(), 1U);

    worker->feedAudio(window());
    EXPECT_EQ(worker->detokenize(worker->inspect().accumulatedTokens), "hello world");
    EXPECT_EQ(worker->preview(StreamingAsrWorker::PreviewCaller::harness).text, "hello world");
    const auto result = worker->finalize(false);
    EXPECT_EQ(result.text, "hello world");
    EXPECT_FALSE(worker->finalizeFailureKind());
    // Every worker shares the manager's vocabulary.
    EXPECT_EQ(manager().getSharedVocabulary()->table().at(5), "\u2581hello");
}

TEST_F(StreamingWorkerFactoryTest, theAudioSideGetsAWorkerWithTheDetectorAndTheLoadsErrorsUnchanged) {
    ModelsManagerAudioPort port(manager());
    auto worker = port.createStreamingAsrWorker(sonwright::AudioSource::microphone, true);
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(log.matching("vadInjected=true deferDecodeOnFeed=true").size(), 1U);
    EXPECT_TRUE(log.matching("VAD manager unavailable").empty());

    loadErrors = 2;
    rebuild();
    try {
        manager().createStreamingAsrWorker(sonwright::AudioSource::microphone, false);
        FAIL() << "the load's error should reach the caller";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "model does not load");
    }
}

}  // namespace
}  // namespace quillmere
