// The worker's feeding path with the real Silero network (converted from its weights at test time)
// on speech that espeak-ng says: voice activity per chunk, the speech flags and the silent-window gate.

#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/WorkerFakes.hpp"
#include "Platform/ModelRuntime/ArchitectureRegistry.hpp"
#include "Sonwright/Networks/SileroVad.hpp"
#include "Sonwright/Shared/AudioConverter.hpp"
#include "Sonwright/VAD/VadManager.hpp"
#include "onnx-to-model/SileroVadConverter.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quillmere {
namespace {

namespace fs = std::filesystem;

// What espeak-ng says, at 16 kHz, without the silence it leaves around it.
std::vector<float> spoken(const fs::path& dir, const std::string& text) {
    const fs::path wav = dir / "speech.wav";
    const std::string command = "espeak-ng -w '" + wav.string() + "' '" + text + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("espeak-ng failed; is it installed?");
    auto samples = sonwright::AudioConverter().resampleAudioFile(wav);
    auto loud = [](float v) { return std::abs(v) > 0.01F; };
    auto first = std::find_if(samples.begin(), samples.end(), loud);
    auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
    return std::vector<float>(first, last);
}

TEST(WorkerWithSilero, speechIsTrackedPerChunkAndOnlyTheWindowThatHoldsItIsDecoded) {
    testing::ScopedTunables env({{"QUILLMERE_ASR_PRIMARY_ALIGN_S", "0"}});
    testing::TempDir dir;
    const fs::path onnx = SILERO_VAD_ONNX;
    ASSERT_TRUE(fs::exists(onnx)) << "the Silero VAD weights are missing at " << onnx;
    const fs::path folder = dir / "silero-vad-unified-256ms-v6.2.1.mlmodelc";
    quillmere::onnx::convertSileroVad(onnx, folder);
    sonwright::registerSileroVadArchitecture(runtime::ArchitectureRegistry::shared());
    auto vad = std::make_shared<sonwright::VadManager>(sonwright::VadConfig{}, runtime::Model::load(folder));

    // 2 s of silence, the sentence, silence up to two windows (24.4 s).
    const auto words = spoken(dir.path(), "Hello there, this is a short test of the meeting recorder.");
    ASSERT_LT(words.size(), 100000U);  // ends well before the second window's first stride
    std::vector<float> audio(32000, 0.0F);
    audio.insert(audio.end(), words.begin(), words.end());
    audio.resize(239360 + 151040, 0.0F);

    testing::WorkerRig rig;
    StreamingAsrWorker::Parts parts;
    parts.decoder = std::make_unique<testing::ScriptedDecoder>(rig.decoder);
    parts.vocabulary = testing::testVocabulary();
    parts.source = sonwright::AudioSource::microphone;
    parts.vad = VoiceActivitySource::of(vad);
    parts.clock = rig.clock;
    auto worker = StreamingAsrWorker::make(std::move(parts));
    std::vector<bool> active;  // after each second
    for (std::size_t offset = 0; offset < audio.size(); offset += 16000) {
        const auto n = std::min<std::size_t>(16000, audio.size() - offset);
        worker->feedAudio(std::span<const float>(audio).subspan(offset, n), {});
        active.push_back(worker->vadSpeechActive());
    }

    // One probability per 4,096-sample chunk: speech in the chunks that hold the words, none before.
    const auto probabilities = worker->getVadProbabilities();
    ASSERT_TRUE(probabilities);
    ASSERT_EQ(probabilities->size(), audio.size() / 4096);
    const auto speechStart = static_cast<std::size_t>(32000 / 4096);
    const auto speechEnd = static_cast<std::size_t>((32000 + words.size()) / 4096);
    for (std::size_t i = 0; i + 1 < speechStart; ++i) EXPECT_LT((*probabilities)[i], 0.5F) << "chunk " << i;
    const auto speechChunks = std::count_if(probabilities->begin() + static_cast<std::ptrdiff_t>(speechStart),
                                            probabilities->begin() + static_cast<std::ptrdiff_t>(speechEnd),
                                            [](float p) { return p >= 0.5F; });
    EXPECT_GE(speechChunks, static_cast<std::ptrdiff_t>((speechEnd - speechStart) / 2));
    for (std::size_t i = speechEnd + 4; i < probabilities->size(); ++i)
        EXPECT_LT((*probabilities)[i], 0.5F) << "chunk " << i;

    // The detector is triggered while the words go on, and not before or long after them.
    EXPECT_FALSE(active[0]);
    EXPECT_TRUE(active[(32000 + words.size() / 2) / 16000]);
    EXPECT_FALSE(active.back());

    // The first window holds the words and is decoded; the second, silent one is skipped. The
    // pause after the words lets endpoint passes decode everything heard up to it.
    const auto state = worker->inspect();
    EXPECT_EQ(state.windowCount, 2);
    std::size_t windows = 0;
    std::size_t endpointPasses = 0;
    for (const auto& call : rig.decoder->recorded()) {
        if (!call.isLastChunk) {
            ++windows;
            EXPECT_EQ(call.samples.size(), 239360U);
        } else {
            ++endpointPasses;
            EXPECT_GE(call.samples.size(), 32000 + words.size());
        }
    }
    EXPECT_EQ(windows, 1U);
    EXPECT_GE(endpointPasses, 1U);
    EXPECT_EQ(state.vadChunkFailureCount, 0);
}

}  // namespace
}  // namespace quillmere
