#include "Audio/MeetingWorkerError.hpp"
#include "Core/Cancellation.hpp"
#include "Core/Task.hpp"
#include "Transcription/ProvisioningFixture.hpp"
#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmere {
namespace {

using testing::Precision;
using testing::ProvisioningFixture;

// Progress texts a wait received, from any thread.
class ReceivedTexts {
public:
    ModelsManager::ProgressObserver observer() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            texts_.push_back(text);
        };
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

bool isTimeout(Task<void>& wait) {
    try {
        wait.get();
    } catch (const MeetingWorkerError& error) {
        return error.kind() == MeetingWorkerError::Kind::modelLoadingTimeout &&
               std::string(error.what()) == "Model loading timed out";
    }
    return false;
}

class ReadinessWaitTest : public ProvisioningFixture {
protected:
    Task<void> startWait(double stall, double ceiling, ReceivedTexts* texts = nullptr) {
        return Task<void>::run([this, stall, ceiling, texts] {
            manager().ensureModelsReady(stall, ceiling, texts ? texts->observer() : ModelsManager::ProgressObserver{});
        });
    }
};

TEST_F(ReadinessWaitTest, LoadedModelsAndAnEchoFileReturnAtOnce) {
    present(Precision::int8);
    (void)manager().getAsrModels();
    ReceivedTexts texts;
    manager().ensureModelsReady(45, 240, texts.observer());
    EXPECT_TRUE(texts.texts().empty());
    EXPECT_EQ(clock->registrations(), 0u);
}

TEST_F(ReadinessWaitTest, ALoadThatPublishesNothingStallsOutAfterTheStallTimeout) {
    holding = true;
    auto wait = startWait(45, 240);
    clock->awaitRegistrations(1);  // the watchdog sleeps
    awaitHeld(1);                  // after the download's first report
    clock->advanceAndResettle(45.0, 1);
    EXPECT_FALSE(wait.isReady());  // exactly 45 s is not a stall
    clock->advance(0.5);
    EXPECT_TRUE(isTimeout(wait));
    EXPECT_TRUE(log.anyContains("WARNING|models|Model load stalled: no progress for 45.5s (stallTimeout=45s)"));
}

TEST_F(ReadinessWaitTest, ALoadThatKeepsPublishingEndsAtTheCeiling) {
    holding = true;
    ReceivedTexts texts;
    auto wait = startWait(45, 240, &texts);
    clock->awaitRegistrations(1);
    awaitHeld(1);
    for (int step = 0; step < 6; ++step) {  // 240 s, with a progress text every 40 s
        clock->advanceAndResettle(40.0, 1);
        publishProgress({0.5, sonwright::DownloadPhase::downloading(step, 7)});
    }
    EXPECT_FALSE(wait.isReady());
    clock->advance(0.5);
    EXPECT_TRUE(isTimeout(wait));
    EXPECT_TRUE(log.anyContains("WARNING|models|Model load exceeded absolute ceiling 240s"));
    const auto received = texts.texts();
    ASSERT_EQ(received.size(), 7u);  // the download's first report, then one per step
    EXPECT_EQ(received.back(), "Downloading speech models (5/7)\u2026");
}

TEST_F(ReadinessWaitTest, ACeilingBelowTheStallTimeoutFiresFirst) {
    holding = true;
    auto wait = startWait(45, 10);
    clock->awaitRegistrations(1);
    awaitHeld(1);
    clock->advance(10.5);
    EXPECT_TRUE(isTimeout(wait));
    EXPECT_TRUE(log.anyContains("Model load exceeded absolute ceiling 10s"));
}

TEST_F(ReadinessWaitTest, AMissingEchoFileBeatsEveryTwoSecondsSoOnlyTheCeilingEndsTheWait) {
    present(Precision::int8);
    (void)manager().getAsrModels();
    echoPresent = false;
    holdEcho = true;
    ReceivedTexts texts;
    auto wait = startWait(45, 240, &texts);
    clock->awaitRegistrations(2);  // watchdog and heartbeat
    EXPECT_EQ(texts.texts(), std::vector<std::string>{"Downloading audio enhancement model\u2026"});
    for (int step = 0; step < 120; ++step) clock->advanceAndResettle(2.0, 2);  // 240 s
    EXPECT_FALSE(wait.isReady());
    EXPECT_EQ(texts.texts().size(), 121u);
    clock->advance(2.0);
    EXPECT_TRUE(isTimeout(wait));
}

TEST_F(ReadinessWaitTest, AFailedRecognitionLoadFailsTheWaitAndStopsWaitingForTheEchoFile) {
    echoPresent = false;
    holdEcho = true;  // never delivered
    downloadError = std::make_exception_ptr(std::runtime_error("hub unreachable"));
    auto wait = startWait(45, 240);
    try {
        wait.get();
        FAIL() << "the wait should fail";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "hub unreachable");
    }
}

TEST_F(ReadinessWaitTest, ConcurrentWaitsEachReceiveEveryTextAndShareOneLoad) {
    holding = true;
    ReceivedTexts first, second;
    auto a = startWait(45, 240, &first);
    auto b = startWait(45, 240, &second);
    clock->awaitRegistrations(2);
    awaitHeld(1);
    publishProgress({0.5, sonwright::DownloadPhase::compiling("Encoder")});
    release();
    a.get();
    b.get();
    EXPECT_EQ(loads.load(), 1);
    // Both observers were registered before this report (the download's first one may have come
    // before the second wait began).
    for (const auto* texts : {&first, &second}) EXPECT_EQ(texts->texts().back(), "Compiling Encoder\u2026");
}

// A wait that timed out must not leave the load it joined half owned: the load goes on for the
// next caller (no second load), and the abandoned wait observes nothing more.
TEST_F(ReadinessWaitTest, ATimedOutWaitLetsGoOfTheLoadAndNoSecondLoadStarts) {
    holding = true;
    ReceivedTexts texts;
    auto wait = startWait(45, 240, &texts);
    clock->awaitRegistrations(1);
    awaitHeld(1);
    clock->advance(45.5);
    EXPECT_TRUE(isTimeout(wait));
    const auto seen = texts.texts().size();
    publishProgress({0.5, sonwright::DownloadPhase::listing()});
    EXPECT_EQ(texts.texts().size(), seen);
    auto again = Task<std::shared_ptr<const sonwright::AsrModels>>::run([this] { return manager().getAsrModels(); });
    release();
    EXPECT_NE(again.get(), nullptr);
    auto calls = recorded();
    std::erase(calls, "echo");
    EXPECT_EQ(calls, (std::vector<std::string>{"selection download", "retry 3 500 8000 ASRModels.download",
                                               "download int8-v2", "load int8-v2", "noted int8-v2"}));
    EXPECT_TRUE(telemetry.events().empty());
    EXPECT_EQ(phaseKinds(), (std::vector<testing::Kind>{testing::Kind::downloading, testing::Kind::ready}));
}

TEST_F(ReadinessWaitTest, ACancelledCallerEndsItsWait) {
    holding = true;
    std::stop_source caller;
    auto wait = Task<void>::run([&] { manager().ensureModelsReady(45, 240, nullptr, caller.get_token()); });
    clock->awaitRegistrations(1);
    caller.request_stop();
    EXPECT_THROW(wait.get(), CancellationError);
}

}  // namespace
}  // namespace quillmere
