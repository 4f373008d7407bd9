#include "Audio/PostStop/ChannelDiarizationPipeline.hpp"
#include "Audio/PostStop/FileImportError.hpp"
#include "Audio/PostStop/PostStopPreparation.hpp"
#include "Audio/PostStop/WovenAssembly.hpp"
#include "Audio/Streaming/SeamRepairCoordinator.hpp"
#include "PostStopTestSupport.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

MeetingSpeakerSegment segment(const std::string& speaker, double start, double end, MeetingAudioSource source,
                              std::string text = "words") {
    return MeetingSpeakerSegment(Uuid::random(), speaker, std::move(text), start, end, false, std::nullopt, 1.0F,
                                 source);
}

std::vector<TranscriptionWord> wordsSpanning(std::size_t count, double first, double last) {
    std::vector<TranscriptionWord> words;
    for (std::size_t i = 0; i < count; ++i) {
        const double start = first + (last - first - 0.2) * double(i) / double(count - 1);
        words.push_back({"w", start, start + 0.2, 0.9F});
    }
    return words;
}

class ChannelDiarizationPipelineTests : public ::testing::Test {
protected:
    ChannelDiarizationPipelineTests() {
        services.micSingleSpeakerDisplayLabel = [] { return std::string("Ada"); };
        services.singleSpeakerSegments = [](const std::vector<TranscriptionWord>& words, const std::string& label,
                                            MeetingAudioSource source) {
            ChannelDiarization d;
            if (!words.empty()) d.segments.push_back(segment(label, words.front().start, words.back().end, source));
            return d;
        };
        services.runFromUpstream = [this](const ChannelDiarizationRequest& request, const std::stop_token&) {
            requests.push_back(request);
            if (failure) std::rethrow_exception(failure);
            ChannelDiarization d;
            d.segments.push_back(segment(request.speakerPrefix + "_1", 0, 1, request.audioSource));
            d.embeddings[request.speakerPrefix + "_1"] = {1, 2};
            return d;
        };
    }

    ChannelDiarizationPipeline::Input systemInput() {
        ChannelDiarizationPipeline::Input input;
        input.chunkResult = testing::chunkResult(3);
        input.words = wordsSpanning(4, 0.4, 3.0);
        input.speakerPrefix = "Remote";
        input.audioSource = MeetingAudioSource::system;
        input.logTag = "W Remote";
        return input;
    }

    testing::PostStopLog log;
    testing::FakeServices fakes;
    PostStopServices services = fakes.make();
    std::vector<ChannelDiarizationRequest> requests;
    std::exception_ptr failure;
};

TEST_F(ChannelDiarizationPipelineTests, SingleSpeakerModeLabelsTheWholeMicrophone) {
    auto input = systemInput();
    input.micSingleSpeakerMode = true;
    const auto d = ChannelDiarizationPipeline::runChannelPipeline(input, services);
    ASSERT_EQ(d.segments.size(), 1U);
    EXPECT_EQ(d.segments[0].speakerId(), "Ada");
    EXPECT_EQ(d.segments[0].audioSource, MeetingAudioSource::microphone);
    EXPECT_TRUE(d.embeddings.empty());
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(log.count("\U0001F399\uFE0F [W Remote] mic single-speaker mode ON \u2014 skipping diarization, labeling "
                        "entire channel as \"Ada\""),
              1U);
    input.words.clear();
    EXPECT_TRUE(ChannelDiarizationPipeline::runChannelPipeline(input, services).segments.empty());
}

TEST_F(ChannelDiarizationPipelineTests, NothingToDiarizeIsAnEmptyResultWithoutALine) {
    auto noChunks = systemInput();
    noChunks.chunkResult.reset();
    auto noWords = systemInput();
    noWords.words.clear();
    EXPECT_TRUE(ChannelDiarizationPipeline::runChannelPipeline(noChunks, services).segments.empty());
    EXPECT_TRUE(ChannelDiarizationPipeline::runChannelPipeline(noWords, services).segments.empty());
    EXPECT_TRUE(requests.empty());
}

TEST_F(ChannelDiarizationPipelineTests, ThePadFilterDropsChunksStartingAfterTheRealEnd) {
    auto input = systemInput();
    input.chunkResult->chunkEmbeddings.clear();
    for (int k = 0; k <= 9; ++k) input.chunkResult->chunkEmbeddings.push_back(testing::chunk(k, 1.5 * k));
    input.realDurationForPadFilter = 12.0;
    ChannelDiarizationPipeline::runChannelPipeline(input, services);
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].chunkEmbeddings.size(), 8U);  // 0 … 10.5 s; 12.0 and 13.5 s go
    input.realDurationForPadFilter.reset();
    ChannelDiarizationPipeline::runChannelPipeline(input, services);
    EXPECT_EQ(requests[1].chunkEmbeddings.size(), 10U);
    EXPECT_EQ(requests[1].speakerPrefix, "Remote");
    EXPECT_FALSE(requests[1].preserveFillers);
}

TEST_F(ChannelDiarizationPipelineTests, FailuresDropTheChannelWithTheirOwnLines) {
    auto input = systemInput();
    failure = std::make_exception_ptr(FileImportError::noSpeechDetected());
    EXPECT_TRUE(ChannelDiarizationPipeline::runChannelPipeline(input, services).segments.empty());
    EXPECT_EQ(log.count("[W Remote] no speech detected \u2014 skipping channel"), 1U);
    EXPECT_EQ(log.count("pipeline failed"), 0U);

    input.words = wordsSpanning(120, 0.4, 95.6);
    failure = std::make_exception_ptr(FileImportError::processingFailed("W Remote: no chunk embeddings"));
    const auto d = ChannelDiarizationPipeline::runChannelPipeline(input, services);
    EXPECT_TRUE(d.segments.empty() && d.embeddings.empty());
    const auto lines = log.matching("pipeline failed (FileImportError)");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, LogLevel::error);
    EXPECT_NE(lines[0].message.find("DISCARDING this channel's whole transcript: 120 words / 95s of system audio. The "
                                    "meeting will save as completed with the other channel only."),
              std::string::npos);
}

class WovenAssemblyTests : public ::testing::Test {
protected:
    testing::PostStopLog log;
    testing::FakeServices fakes;
    PostStopServices services = fakes.make();
};

TEST_F(WovenAssemblyTests, BothChannelsEmptyGiveAnEmptyResult) {
    const auto result = WovenAssembly::assemble({}, {}, {}, {}, {}, {}, "W", false, services);
    EXPECT_TRUE(result.segments.empty() && result.micSpeakers.empty() && result.systemSpeakers.empty() &&
                result.speakerEmbeddings.empty());
    EXPECT_EQ(log.count("\u23F1\uFE0F  [W] SegmentWeaver: 0 segments (mic=0 remote=0, woven splits=0)"), 1U);
    EXPECT_EQ(log.count("\U0001F4CA Speaker embeddings: mic=0 remote=0 total=0"), 1U);
    EXPECT_EQ(log.count("woven-split row text pass"), 0U);
}

TEST_F(WovenAssemblyTests, SegmentsAreLevelledCleanedMergedAndRelabelled) {
    int sparseCalls = 0;
    services.sparseClusterReject = [&](ChannelDiarization d) {
        ++sparseCalls;
        return d;
    };
    services.removeKnownHallucinations = [](std::vector<MeetingSpeakerSegment> segments, const std::string&) {
        segments.erase(std::remove_if(segments.begin(), segments.end(),
                                      [](const auto& s) { return s.text == "thanks for watching"; }),
                       segments.end());
        return segments;
    };
    services.filterSegmentText = [](const std::string& text) { return text == "um yes" ? std::string("yes") : text; };
    services.labelCompactionEnabled = [] { return true; };
    services.labelRemap = [](const std::vector<MeetingSpeakerSegment>&) {
        return PostStopServices::LabelRemap{{"Remote_7", "Remote_1"}};
    };
    services.applyLabelRemap = [](const PostStopServices::LabelRemap& remap, std::vector<MeetingSpeakerSegment> in) {
        std::vector<MeetingSpeakerSegment> out;
        for (const auto& s : in) {
            const auto found = remap.find(s.speakerId());
            auto relabelled = segment(found == remap.end() ? s.speakerId() : found->second, s.startTime(), s.endTime(),
                                      s.audioSource, s.text);
            relabelled.rmsEnergy = s.rmsEnergy;
            out.push_back(relabelled);
        }
        return out;
    };
    services.reKeyEmbeddings = [](const PostStopServices::LabelRemap& remap, SpeakerEmbeddings in) {
        SpeakerEmbeddings out;
        for (auto& [label, vector] : in) out[remap.count(label) ? remap.at(label) : label] = vector;
        return out;
    };

    ChannelDiarization mic;
    mic.segments = {segment("Ada", 0.0, 1.0, MeetingAudioSource::microphone, "um yes")};
    auto keep = segment("Mic_2", 5.0, 5.0, MeetingAudioSource::microphone);  // zero length: no level
    keep.rmsEnergy = -12.0F;
    mic.segments.push_back(keep);
    mic.embeddings = {{"Mic_2", {1}}, {"Shared", {1}}};
    ChannelDiarization system;
    system.segments = {segment("Remote_7", 1.0, 2.0, MeetingAudioSource::both),
                       segment("Remote_9", 2.0, 3.0, MeetingAudioSource::system, "thanks for watching")};
    system.embeddings = {{"Remote_7", {2}}, {"Shared", {2}}};
    const std::vector<float> micEnvelope(30, 0.01F);       // -20 dBFS
    const std::vector<float> systemEnvelope(30, 0.0001F);  // -40 dBFS

    const auto result = WovenAssembly::assemble(mic, system, {}, {}, micEnvelope, systemEnvelope, "W", true, services);
    EXPECT_EQ(sparseCalls, 1);  // the single-speaker microphone keeps its clusters
    ASSERT_EQ(result.segments.size(), 3U);
    EXPECT_EQ(result.segments[0].text, "yes");
    EXPECT_NEAR(*result.segments[0].rmsEnergy, -20.0F, 0.01F);
    EXPECT_FLOAT_EQ(*result.segments[1].rmsEnergy, -12.0F);
    EXPECT_EQ(result.segments[2].speakerId(), "Remote_1");
    EXPECT_NEAR(*result.segments[2].rmsEnergy, -40.0F, 0.01F);  // "both" takes the system envelope
    EXPECT_EQ(result.micSpeakers, (std::set<std::string>{"Ada", "Mic_2"}));
    // Taken from the channels' own segments: the hallucination's speaker stays a member.
    EXPECT_EQ(result.systemSpeakers, (std::set<std::string>{"Remote_1", "Remote_9"}));
    EXPECT_EQ(result.speakerEmbeddings.at("Shared"), std::vector<float>{1});
    EXPECT_EQ(result.speakerEmbeddings.count("Remote_1"), 1U);
    EXPECT_EQ(log.count("\U0001F9F9 [W] woven-split row text pass: rewrote 1 of 3 row(s)"), 1U);
    EXPECT_EQ(log.count("\U0001F4CA Speaker embeddings: mic=2 remote=2 total=3"), 1U);
}

class PostStopPreparationTests : public ::testing::Test {
protected:
    DualExtractStage stageWith(std::vector<TokenTiming> mic, std::vector<TokenTiming> system) {
        DualExtractStage stage;
        stage.micAsrResult.tokenTimings = std::move(mic);
        stage.systemAsrResult.tokenTimings = std::move(system);
        stage.systemDiarSource = std::make_shared<const InMemoryChannelAudio>(std::vector<float>(16000 * 40));
        stage.micDiarSource = stage.systemDiarSource;
        return stage;
    }

    testing::ScopedWordAssembly words;
    testing::ScopedEnv trim{"QUILLMERE_DISABLE_EOF_TRIM", std::nullopt};
    testing::PostStopLog log;
};

TEST_F(PostStopPreparationTests, NoMicrophoneTokensMeansNoFilteringAndNoWords) {
    const auto stage = stageWith({}, {{"\u2581far", 1, 1.0, 1.4, 0.9F}});
    const auto prepared = PostStopPreparation::prepare(stage, "W", {}, {});
    EXPECT_TRUE(prepared.micWords.empty());
    EXPECT_TRUE(prepared.droppedBleedIntervals.empty());
    ASSERT_EQ(prepared.systemWords.size(), 1U);
    EXPECT_EQ(log.count("discarded"), 0U);
    EXPECT_TRUE(prepared.padEnabled);
}

TEST_F(PostStopPreparationTests, SilentVoiceActivityDiscardsTheMicrophoneAndSkipsTheOtherGates) {
    auto stage = stageWith({{"\u2581hi", 1, 1.0, 1.2, 0.4F}, {"\u2581you", 2, 1.3, 1.5, 0.4F}}, {});
    stage.micVadProbabilities = std::vector<float>(40, 0.0F);
    stage.systemVadProbabilities = std::vector<float>(40, 0.0F);
    stage.systemChunkRMSDb = std::vector<float>(40, -30.0F);
    stage.micChunkRMSDb = std::vector<float>(40, -30.0F);
    stage.micChunkPeakDb = std::vector<float>(40, -20.0F);
    const auto prepared = PostStopPreparation::prepare(stage, "W", {}, {});
    EXPECT_TRUE(prepared.micWords.empty());
    EXPECT_TRUE(prepared.droppedBleedIntervals.empty());
    EXPECT_EQ(log.count("  - Mic ASR text discarded: VAD silent for all 2 tokens"), 1U);
    EXPECT_EQ(log.count("reference-bleed gate flagged"), 0U);
}

TEST_F(PostStopPreparationTests, BleedThatTakesEveryMicrophoneTokenSkipsTheEchoGate) {
    auto stage = stageWith({{"\u2581far", 1, 1.0, 1.3, 0.9F}, {"\u2581side", 2, 1.4, 1.7, 0.9F}},
                           {{"\u2581far", 1, 0.9, 1.2, 0.9F}, {"\u2581side", 2, 1.3, 1.6, 0.9F}});
    stage.micVadProbabilities = std::vector<float>(40, 0.9F);
    stage.systemVadProbabilities = std::vector<float>(40, 0.9F);
    stage.micChunkRMSDb = std::vector<float>(40, -60.0F);
    stage.micChunkPeakDb = std::vector<float>(40, -50.0F);
    stage.systemChunkRMSDb = std::vector<float>(40, -10.0F);
    const auto prepared = PostStopPreparation::prepare(stage, "W", {}, {});
    EXPECT_TRUE(prepared.micWords.empty());
    ASSERT_FALSE(prepared.droppedBleedIntervals.empty());
    EXPECT_NEAR(prepared.droppedBleedIntervals.front().start, 1.0, 1e-9);
    EXPECT_EQ(log.count("  - Mic ASR text discarded: reference-bleed gate flagged all 2 tokens as bleed"), 1U);
    EXPECT_EQ(log.count("text-echo gate"), 0U);
    EXPECT_EQ(prepared.systemWords.size(), 2U);
}

TEST_F(PostStopPreparationTests, DeviceSwitchWindowsOnlyWithTheReliabilitySwitch) {
    const auto stage = stageWith({}, {});
    const std::vector<MicDeviceSwitchEvent> events{{10.0, 0.5, std::nullopt, std::nullopt}};
    EXPECT_TRUE(PostStopPreparation::prepare(stage, "W", events, {false, 1.0, 3.0}).deviceSwitchIntervals.empty());
    EXPECT_EQ(log.count("settle window"), 0U);
    const auto prepared = PostStopPreparation::prepare(stage, "W", events, {true, 1.0, 3.0});
    ASSERT_EQ(prepared.deviceSwitchIntervals.size(), 1U);
    EXPECT_EQ(log.count("\U0001F39A\uFE0F [W] mic device-switch settle window(s) \u2192 roster: [9.0\u201313.0s]"), 1U);
}

TEST_F(PostStopPreparationTests, AnyValueOfTheTrimSwitchTurnsTheTrimOff) {
    auto stage = stageWith({}, {{"\u2581early", 1, 1.0, 1.4, 0.9F}, {"\u2581late", 2, 30.0, 30.4, 0.2F}});
    stage.systemVadProbabilities = std::vector<float>(150, 0.0F);
    stage.systemVadProbabilities[3] = 0.9F;
    EXPECT_EQ(PostStopPreparation::prepare(stage, "W", {}, {}).systemWords.size(), 1U);
    testing::ScopedEnv off("QUILLMERE_DISABLE_EOF_TRIM", "0");
    EXPECT_EQ(PostStopPreparation::prepare(stage, "W", {}, {}).systemWords.size(), 2U);
}

}  // namespace
}  // namespace quillmere
