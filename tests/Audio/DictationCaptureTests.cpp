#include "Audio/AudioQueueError.hpp"
#include "Audio/AudioQueueWorker.hpp"

#include "Audio/FakeAudioHardware.hpp"
#include "Audio/FakeAudioQueue.hpp"
#include "Audio/FakeSpeech.hpp"
#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::CapturedLog;
using testing::FakeAudioHardware;
using testing::FakeAudioQueueFactory;
using testing::FakeModelsManager;
using testing::FakeTextServices;
using testing::gapOfFrames;

std::shared_ptr<const AsrModels> someModels() {
    auto models = std::make_shared<AsrModels>();
    models->vocabulary = {{1, "▁hello"}, {2, "▁world"}};
    return models;
}

class AudioQueueStateActorTest : public ::testing::Test {
protected:
    std::shared_ptr<AudioQueueStateActor> makeActor() { return AudioQueueStateActor::make(7, models, text.services()); }
    // Feeds `count` one-sample arrays through the actor's hand-off and waits until they reached it.
    static void handOff(AudioQueueStateActor& actor, int count) {
        for (int i = 0; i < count; ++i) actor.feedAudioAsync({static_cast<float>(i)});
        actor.waitForHandOffs();
    }

    std::shared_ptr<FakeModelsManager> models = std::make_shared<FakeModelsManager>();
    FakeTextServices text;
    CapturedLog log;
};

TEST_F(AudioQueueStateActorTest, StartsOnceAndFeedsArraysInOrder) {
    auto actor = makeActor();
    handOff(*actor, 3);  // before start: ignored, not counted
    actor->start(someModels());
    actor->start(someModels());
    EXPECT_TRUE(log.anyContains("[AudioQueueStateActor#7] Already started"));
    EXPECT_EQ(models->created, 1);
    handOff(*actor, 5);
    ASSERT_TRUE(models->worker->waitFed(5));
    EXPECT_EQ(models->worker->fed.front(), std::vector<float>{0});
    EXPECT_EQ(models->worker->fed.back(), std::vector<float>{4});
    EXPECT_EQ(actor->droppedBufferCount(), 0);

    models->worker->result = StreamingAsrResult{"hello world", {{1, 0, 1, 0}, {2, 3, 1, 0}}, 1.234, true};
    const auto result = actor->finalize();
    EXPECT_EQ(result.text, "hello world");
    EXPECT_FALSE(actor->isStarted());
    EXPECT_TRUE(log.anyContains("🔍 [ASR] Recording complete: 1.23s, 2 tokens"));
    handOff(*actor, 2);  // after finalize: ignored
    EXPECT_EQ(models->worker->fedCount(), 5u);
}

TEST_F(AudioQueueStateActorTest, AFullStreamDropsTheOldestWaitingArrayAndLogsSparsely) {
    auto actor = makeActor();
    actor->start(someModels());
    models->worker->gateOpen = false;
    handOff(*actor, 1);
    ASSERT_TRUE(models->worker->waitFed(1));  // the task now holds array 0 and waits
    handOff(*actor, 101);
    EXPECT_EQ(actor->droppedBufferCount(), 1);
    handOff(*actor, 2000 - 1);
    EXPECT_EQ(actor->droppedBufferCount(), 2000);
    const auto drops = log.matching("Audio buffer dropped (total: ");
    ASSERT_EQ(drops.size(), 5u);
    for (const char* n : {"1)", "10)", "100)", "1000)", "2000)"}) {
        EXPECT_TRUE(log.anyContains(std::string("[AudioQueueStateActor#7] Audio buffer dropped (total: ") + n +
                                    " - processing lagging"));
    }
    models->worker->open();
    actor->finalize();
    // Array 0, then the newest 100 waiting arrays (the last batch's 1899 to 1998).
    EXPECT_EQ(models->worker->fedCount(), 101u);
    EXPECT_EQ(models->worker->fed[1], std::vector<float>{1899});
}

TEST_F(AudioQueueStateActorTest, FailuresPassToTheCallerAndCancelReturnsToIdle) {
    auto fresh = makeActor();
    try {
        fresh->finalize();
        ADD_FAILURE();
    } catch (const AudioQueueError& error) {
        EXPECT_EQ(error.kind(), AudioQueueError::Kind::modelsNotInitialized);
        EXPECT_STREQ(error.what(), "ASR models not initialized");
    }

    models->failCreate = true;
    EXPECT_THROW(fresh->start(someModels()), std::runtime_error);
    EXPECT_FALSE(fresh->isStarted());

    models->failCreate = false;
    fresh->start(someModels());
    models->worker->failFeeds = true;
    handOff(*fresh, 2);
    ASSERT_TRUE(models->worker->waitFed(2));
    models->worker->failFinalize = true;
    EXPECT_THROW(fresh->finalize(), std::runtime_error);
    EXPECT_TRUE(fresh->isStarted());  // finalize failed: a start only says "Already started"
    EXPECT_EQ(log.matching("[AudioQueueStateActor#7] feedAudio error: decoder broke").size(), 2u);

    models->worker->failReset = true;
    fresh->cancel();
    EXPECT_FALSE(fresh->isStarted());
    EXPECT_TRUE(log.anyContains("⚠️ [AudioQueueStateActor#7] Failed to reset worker during cancel: reset broke"));
}

TEST_F(AudioQueueStateActorTest, TheDumpKeepsAudioAndTextOnlyForAFinishedDictation) {
    text.dump = std::make_shared<testing::FakeDump>();
    auto actor = makeActor();
    actor->start(someModels());
    handOff(*actor, 3);
    ASSERT_TRUE(models->worker->waitFed(3));
    actor->finalize();
    actor->finalizeRenders("hello world", {});
    EXPECT_EQ(text.dump->samples.size(), 3u);
    EXPECT_EQ(text.dump->audioWrites, 1);
    EXPECT_EQ(text.dump->transcripts, std::vector<std::string>{"hello world"});

    text.dump = std::make_shared<testing::FakeDump>();
    actor->start(someModels());
    actor->cancel();
    EXPECT_EQ(text.dump->audioWrites, 0);
    EXPECT_TRUE(text.dump->transcripts.empty());
}

TEST_F(AudioQueueStateActorTest, GapMarkersFollowWordBoundariesByPosition) {
    struct Case {
        std::string text;
        std::vector<WordBoundaryGap> gaps;
        std::optional<std::vector<float>> vad;
        bool models;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"hello world", {gapOfFrames(6)}, std::nullopt, true, "hello [gap] world"},
        {"hello world", {gapOfFrames(6)}, std::vector<float>{0.2f, 0.1f}, true, "hello world"},
        {"hello world", {gapOfFrames(6)}, std::vector<float>{0.2f, 0.9f}, true, "hello [gap] world"},
        {"hello world", {gapOfFrames(5)}, std::nullopt, true, "hello world"},
        {" hello ", {gapOfFrames(9)}, std::nullopt, true, " hello "},
        {"hello  world ", {gapOfFrames(9)}, std::nullopt, false, "hello  world "},
        {"hello  world ", {gapOfFrames(3)}, std::nullopt, true, "hello world"},
        {"hello  world ", {}, std::nullopt, true, "hello  world "},
        {"one two three", {gapOfFrames(7)}, std::nullopt, true, "one [gap] two three"},
        {"one two", {gapOfFrames(1), gapOfFrames(8)}, std::nullopt, true, "one two"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto actor = makeActor();
        text.gaps = c.gaps;
        if (c.models) actor->start(someModels());
        EXPECT_EQ(actor->annotateText(c.text, {}, c.vad), c.expected);
        if (c.models) actor->cancel();
    }
}

TEST_F(AudioQueueStateActorTest, ParagraphsComeFromTheNormalizedTextNeverTheAnnotatedOne) {
    auto actor = makeActor();
    actor->start(someModels());
    text.gaps = {gapOfFrames(8)};
    models->worker->vad = std::vector<float>{0.9f};
    const auto [annotated, offline] = actor->finalizeRenders("hello world", {});
    EXPECT_EQ(annotated, "hello [gap] world");
    EXPECT_EQ(offline, "hello world\n\n");
    EXPECT_TRUE(log.anyContains("⏱️  [AudioQueueWorker] finalizeRenders: vadProbs=1 chunks"));
}

class AudioQueueWorkerTest : public ::testing::Test {
protected:
    AudioQueueWorkerTest() {
        hardware->addDevice(5, FakeAudioHardware::Device::input("usb-mic", "USB Mic"));
        models->worker->result = StreamingAsrResult{"two words", {{1, 0, 1, 0}}, 0.5, true};
    }
    std::unique_ptr<AudioQueueWorker> makeWorker() {
        AudioQueueWorker::Dependencies deps;
        deps.queues = queues;
        deps.hardware = hardware;
        deps.models = models;
        deps.services = text.services();
        deps.mainQueue = &mainQueue;
        return std::make_unique<AudioQueueWorker>("app.quillmere.audioqueue", AudioQueueAsrConfig{}, deps);
    }

    std::shared_ptr<FakeAudioQueueFactory> queues = std::make_shared<FakeAudioQueueFactory>();
    std::shared_ptr<FakeAudioHardware> hardware = std::make_shared<FakeAudioHardware>();
    std::shared_ptr<FakeModelsManager> models = std::make_shared<FakeModelsManager>();
    FakeTextServices text;
    MainQueue mainQueue;
    CapturedLog log;
};

TEST_F(AudioQueueWorkerTest, WorkersNumberThemselvesInOrder) {
    auto first = makeWorker();
    auto second = makeWorker();
    EXPECT_EQ(second->instanceId(), first->instanceId() + 1);
    EXPECT_TRUE(log.anyContains("🎤 [AudioQueueWorker#" + std::to_string(first->instanceId()) + "] Created"));
    second.reset();
    EXPECT_TRUE(log.anyContains("🎤 [AudioQueueWorker#" + std::to_string(first->instanceId() + 1) + "] Disposed"));
}

TEST_F(AudioQueueWorkerTest, MakesTheQueueOnceAndReusesItForTheNextDictation) {
    auto worker = makeWorker();
    worker->start(someModels(), nullptr);
    ASSERT_TRUE(queues->record->format);
    EXPECT_EQ(queues->record->format->sampleRate, 16000);
    EXPECT_EQ(queues->record->format->formatFlags, 9u);
    EXPECT_EQ(queues->record->format->bytesPerFrame, 4u);
    EXPECT_EQ(queues->record->format->channelsPerFrame, 1u);
    EXPECT_EQ(queues->record->allocations, (std::vector<std::uint32_t>{6400, 6400, 6400}));
    EXPECT_EQ(queues->enqueuedCount(), 3u);
    EXPECT_TRUE(log.anyContains("] setupAudioQueue: "));

    const auto result = worker->stopAndFinish();
    ASSERT_TRUE(result);
    EXPECT_EQ(queues->record->stops, 1);
    worker->start(someModels(), nullptr);
    EXPECT_EQ(queues->record->newInputs, 1);
    EXPECT_EQ(queues->enqueuedCount(), 3u);
    EXPECT_TRUE(log.anyContains("] reenqueueBuffers: "));
}

TEST_F(AudioQueueWorkerTest, BuffersAreCopiedReenqueuedMeasuredAndHandedOver) {
    auto worker = makeWorker();
    std::vector<std::pair<float, float>> levels;
    worker->setLevelCallback([&](float level, float second) { levels.emplace_back(level, second); });
    worker->start(someModels(), nullptr);

    const std::vector<std::uint8_t> three(3, 0);
    ASSERT_TRUE(queues->deliver(three.data(), three.size()));
    EXPECT_EQ(queues->enqueuedCount(), 2u);  // not enqueued again

    ASSERT_TRUE(queues->deliver(std::vector<float>(1600, 0.5f)));
    EXPECT_EQ(queues->enqueuedCount(), 2u);
    std::vector<float> odd(1600, 0.25f);
    ASSERT_TRUE(queues->deliver(odd.data(), 6398));
    ASSERT_TRUE(models->worker->waitFed(2));
    EXPECT_EQ(models->worker->fed[0].size(), 1600u);
    EXPECT_EQ(models->worker->fed[1].size(), 1599u);
    mainQueue.drain();
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_FLOAT_EQ(levels[0].first, 0.5f);
    EXPECT_EQ(levels[0].second, 0.0f);

    worker->cancel();
    EXPECT_TRUE(log.anyContains("] Cancelled"));
    // A buffer that arrives after the stop: not enqueued again and no level.
    levels.clear();
    audio::AudioQueueBuffer late;
    late.audioData.assign(6400, 0);
    late.audioDataByteSize = 6400;
    queues->record->callback(*queues->record->queue, &late);
    mainQueue.drain();
    EXPECT_TRUE(levels.empty());
    EXPECT_EQ(queues->enqueuedCount(), 0u);
}

TEST_F(AudioQueueWorkerTest, QueueFailuresThrowTheirErrorsAndALaterStartTriesAgain) {
    auto worker = makeWorker();
    queues->record->newInputStatus = -50;
    try {
        worker->start(someModels(), nullptr);
        ADD_FAILURE();
    } catch (const AudioQueueError& error) {
        EXPECT_EQ(error.kind(), AudioQueueError::Kind::creationFailed);
        EXPECT_STREQ(error.what(), "AudioQueue creation failed with status -50");
    }
    queues->record->newInputStatus = 0;
    queues->record->returnsNoQueue = true;
    try {
        worker->start(someModels(), nullptr);
        ADD_FAILURE();
    } catch (const AudioQueueError& error) {
        EXPECT_STREQ(error.what(), "AudioQueue creation failed with status 0");
    }
    EXPECT_EQ(queues->record->newInputs, 2);

    queues->record->returnsNoQueue = false;
    queues->record->startStatus = 7;
    try {
        worker->start(someModels(), nullptr);
        ADD_FAILURE();
    } catch (const AudioQueueError& error) {
        EXPECT_STREQ(error.what(), "AudioQueue start failed with status 7");
    }
    queues->record->startStatus = 0;
    worker->start(someModels(), nullptr);  // the queue stayed: the restart path
    EXPECT_EQ(queues->record->newInputs, 3);
    EXPECT_TRUE(log.anyContains("] reenqueueBuffers: "));

    auto other = makeWorker();
    queues->record->allocateStatus = 12;
    try {
        other->start(someModels(), nullptr);
        ADD_FAILURE();
    } catch (const AudioQueueError& error) {
        EXPECT_STREQ(error.what(), "Buffer allocation failed with status 12");
    }
}

TEST_F(AudioQueueWorkerTest, ThePreferredDeviceIsAppliedToTheQueue) {
    auto worker = makeWorker();
    worker->setPreferredInputDevice(5);
    EXPECT_TRUE(log.anyContains("🎤 [AudioQueueWorker] Preferred input device UID: usb-mic"));
    worker->start(someModels(), nullptr);
    EXPECT_EQ(queues->record->deviceUID, "usb-mic");
    EXPECT_TRUE(log.anyContains("🎤 [AudioQueueWorker] Applied input device: usb-mic"));

    queues->record->deviceUID = "kept";
    worker->setPreferredInputDevice(std::nullopt);
    EXPECT_EQ(queues->record->deviceUID, "kept");
    worker->setPreferredInputDevice(9);
    EXPECT_TRUE(log.anyContains("🎤 [AudioQueueWorker] Could not get UID for device ID 9"));
    EXPECT_EQ(queues->record->deviceUID, "kept");

    queues->record->setDeviceStatus = -1;
    worker->setPreferredInputDevice(5);
    EXPECT_TRUE(log.anyContains("🎤 [AudioQueueWorker] Failed to set input device (status: -1)"));
}

TEST_F(AudioQueueWorkerTest, StopAndFinishNormalizesAndRendersOrReturnsNothing) {
    auto worker = makeWorker();
    text.gaps = {gapOfFrames(6)};
    models->worker->result = StreamingAsrResult{"two words", {{1, 0, 1, 0}}, 0.5, true};
    worker->start(someModels(), nullptr);
    auto result = worker->stopAndFinish();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (DictationFinalizeResult{"two [gap] words", "two words\n\n"}));
    EXPECT_TRUE(log.anyContains("🔍 [Annotate] 'two words' → 'two [gap] words'"));
    EXPECT_TRUE(log.anyContains("🔍 [ASR] Result: 1 tokens, 15 chars in "));

    models->worker->result = StreamingAsrResult{"two", {}, 0.1, true};
    worker->start(someModels(), nullptr);
    result = worker->stopAndFinish();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "2");
    EXPECT_TRUE(log.anyContains("🔍 [ITN] 'two' → '2'"));

    models->worker->result = StreamingAsrResult{"", {}, 0.1, true};
    worker->start(someModels(), nullptr);
    EXPECT_FALSE(worker->stopAndFinish());
    EXPECT_TRUE(log.anyContains("⚠️ [AudioQueueWorker] No tokens produced"));

    // Nothing was recording: the stop does nothing, the actor's part still runs.
    auto idle = makeWorker();
    EXPECT_THROW(idle->stopAndFinish(), AudioQueueError);
    idle->cancel();
    EXPECT_EQ(queues->record->stops, 3);
}

}  // namespace
}  // namespace quillmere
