#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/DecoderGate.hpp"
#include "Audio/Streaming/StreamingAsrError.hpp"
#include "Core/Cancellation.hpp"
#include "Core/Task.hpp"
#include "Utilities/CapturedLog.hpp"
#include "Utilities/DeadlineWait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

using sonwright::AudioSource;
using testing::CapturedLog;

template <class Pred>
void eventually(Pred pred) {
    while (!pred()) std::this_thread::yield();
}

// A decoder behind the worker's gate whose decodes take a chosen time on the manual clock (an
// infinite latency never returns unless stopped). Each decode runs on its own task.
class FakeDecoder {
public:
    FakeDecoder(DecoderGate& gate, std::shared_ptr<ManualClock> clock) : gate_(gate), clock_(std::move(clock)) {}

    Task<void> decode(std::string label, bool bounded, std::optional<double> budget, double latency) {
        const auto queued = gate_.decoderGate().waitingCount();
        const bool busy = gate_.decoderGate().isBusy();
        auto task = Task<void>::run([this, label, bounded, budget, latency](std::stop_token stop) {
            DecoderGate::Lease lease = gate_.acquireDecoderGate(bounded, budget, stop);
            // The decode's end is fixed before anyone can see it running, so the test's clock moves
            // can never push it later.
            std::optional<Clock::TimePoint> until;
            if (!std::isinf(latency)) until = clock_->now() + Clock::seconds(latency);
            {
                std::lock_guard lock(mutex_);
                running_ = label;
            }
            std::mutex sleepMutex;
            std::condition_variable_any neverNotified;
            std::unique_lock sleepLock(sleepMutex);
            if (waitWithDeadline(neverNotified, sleepLock, *clock_, until, stop, [] { return false; }) ==
                WaitEnd::stopped)
                throw CancellationError();
            std::lock_guard lock(mutex_);
            running_.clear();
            finished_.push_back(label);
        });
        // Returns once the decode decodes or waits in the queue.
        if (busy) {
            eventually([&] { return gate_.decoderGate().waitingCount() == queued + 1; });
        } else {
            eventually([&] { return running() == label; });
        }
        return task;
    }

    std::string running() const {
        std::lock_guard lock(mutex_);
        return running_;
    }
    std::vector<std::string> finished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }

private:
    DecoderGate& gate_;
    std::shared_ptr<ManualClock> clock_;
    mutable std::mutex mutex_;
    std::string running_;
    std::vector<std::string> finished_;
};

struct GateTest : ::testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(GateTest, eachDecodeWaitsUnderItsOwnPolicy) {
    testing::ScopedTunables env({{"QUILLMERE_FINALIZE_WAIT_S", std::nullopt}});
    CapturedLog log;
    DecoderGate gate(AudioSource::system, false, clock);
    FakeDecoder decoder(gate, clock);

    auto window = decoder.decode("window", false, std::nullopt, 10.0);
    auto preview = decoder.decode("preview", false, 4.0, 0.5);
    auto finalChunk = decoder.decode("final", true, std::nullopt, 0.5);
    auto nextWindow = decoder.decode("next window", false, std::nullopt, 1.0);

    clock->advance(4.0);
    EXPECT_THROW(preview.get(), AsyncSerialGate::TimedOut);
    const auto expired = log.matching("BUDGET-EXPIRED");
    ASSERT_EQ(expired.size(), 1U);
    EXPECT_EQ(expired[0], "WARNING|asr|⏱️  [processChunk:system] decoderGate wait=4000.0ms BUDGET-EXPIRED (display "
                          "lane gave up at its 4.0s budget; the contention lasted at least this long) — this preview "
                          "is skipped, the render holds");

    clock->advance(1.0);
    try {
        finalChunk.get();
        ADD_FAILURE() << "the final chunk must give up";
    } catch (const StreamingAsrError& error) {
        EXPECT_EQ(error.kind(), StreamingAsrError::Kind::processingFailed);
        EXPECT_EQ(error.message(), "Timeout acquiring decoder gate for final chunk");
    }
    EXPECT_TRUE(
        log.anyContains("ERROR|asr|⚠️  [processChunk:system] decoder gate not acquired within 5.0s for final "
                        "chunk — salvaging committed tokens"));

    // The unlimited wait outlasts both and gets the decoder when the window is done.
    clock->advance(5.0);
    eventually([&] { return decoder.running() == "next window"; });
    clock->advance(1.0);
    nextWindow.get();
    window.get();
    EXPECT_EQ(decoder.finished(), (std::vector<std::string>{"window", "next window"}));
    EXPECT_FALSE(gate.decoderGate().isBusy());
}

TEST_F(GateTest, pumpWorkersWaitTheFinalizeLimitForTheFinalChunk) {
    testing::ScopedTunables env({{"QUILLMERE_FINALIZE_WAIT_S", std::nullopt}});
    CapturedLog log;
    DecoderGate gate(AudioSource::microphone, true, clock);
    FakeDecoder decoder(gate, clock);
    auto stuck = decoder.decode("stuck", false, std::nullopt, INFINITY);
    auto finalChunk = decoder.decode("final", true, 0.5, 0.1);
    clock->advance(59.9);
    clock->advance(0.1);
    EXPECT_THROW(finalChunk.get(), StreamingAsrError);
    EXPECT_TRUE(log.anyContains("[processChunk:microphone] decoder gate not acquired within 60.0s"));
    // A budget given with a bounded wait is ignored.
    EXPECT_FALSE(log.anyContains("BUDGET-EXPIRED"));
    stuck.cancel();
    EXPECT_THROW(stuck.get(), CancellationError);
}

TEST_F(GateTest, stoppingReleasesDecodesWaitingBehindOneThatNeverReturns) {
    DecoderGate gate(AudioSource::system, true, clock);
    FakeDecoder decoder(gate, clock);
    auto stuck = decoder.decode("stuck", false, std::nullopt, INFINITY);
    auto window = decoder.decode("window", false, std::nullopt, 1.0);
    auto finalChunk = decoder.decode("final", true, std::nullopt, 1.0);
    window.cancel();
    finalChunk.cancel();
    EXPECT_THROW(window.get(), CancellationError);
    EXPECT_THROW(finalChunk.get(), CancellationError);
    EXPECT_EQ(gate.decoderGate().waitingCount(), 0U);
    stuck.cancel();
    EXPECT_THROW(stuck.get(), CancellationError);
    EXPECT_FALSE(gate.decoderGate().isBusy());
}

TEST_F(GateTest, aFreeGateIsTakenAtOnceUnderEveryPolicy) {
    DecoderGate gate(AudioSource::system, false, clock);
    for (const auto& [bounded, budget] : std::vector<std::pair<bool, std::optional<double>>>{
             {false, std::nullopt}, {false, 0.0}, {true, std::nullopt}, {true, 0.0}}) {
        DecoderGate::Lease lease = gate.acquireDecoderGate(bounded, budget);
        EXPECT_TRUE(lease.holds());
        EXPECT_TRUE(gate.decoderGate().isBusy());
    }
    EXPECT_FALSE(gate.decoderGate().isBusy());
}

TEST_F(GateTest, slowWaitsAreLoggedByHowLongTheyTook) {
    DecoderGate gate(AudioSource::system, false, clock);
    struct Case {
        double seconds;
        std::string level;  // empty: no line
    };
    for (const auto& c : std::vector<Case>{{0.001, ""}, {0.0011, "DEBUG"}, {0.9999, "DEBUG"}, {1.0, "WARNING"}}) {
        CapturedLog log;
        const auto since = clock->now();
        clock->advance(c.seconds);
        gate.logGateWaitIfSlow(since);
        const auto lines = log.matching("decoderGate wait=");
        if (c.level.empty()) {
            EXPECT_TRUE(lines.empty()) << c.seconds;
            continue;
        }
        ASSERT_EQ(lines.size(), 1U) << c.seconds;
        EXPECT_EQ(lines[0].substr(0, lines[0].find('|')), c.level) << c.seconds;
        if (c.level == "WARNING") {
            EXPECT_FALSE(log.isPublic(0));
        }
    }
    CapturedLog log;
    const auto since = clock->now();
    clock->advance(1.0);
    gate.logGateWaitIfSlow(since);
    EXPECT_EQ(log.lines().at(0), "WARNING|asr|⏱️  [processChunk:system] decoderGate wait=1000.0ms");
}

TEST_F(GateTest, aBudgetSpentBelowOneSecondIsLoggedAsDebug) {
    CapturedLog log;
    DecoderGate gate(AudioSource::system, false, clock);
    FakeDecoder decoder(gate, clock);
    auto window = decoder.decode("window", false, std::nullopt, 2.0);
    auto preview = decoder.decode("preview", false, 0.9999, 0.1);
    clock->advance(0.9999);
    EXPECT_THROW(preview.get(), AsyncSerialGate::TimedOut);
    EXPECT_TRUE(log.anyContains("DEBUG|asr|⏱️  [processChunk:system] decoderGate wait=999.9ms BUDGET-EXPIRED"));
    clock->advance(1.0001);
    window.get();
}

TEST(StreamingAsrError, describesItself) {
    EXPECT_STREQ(StreamingAsrError::processingFailed("Worker already finalized").what(),
                 "Streaming ASR processing failed: Worker already finalized");
    EXPECT_EQ(StreamingAsrError::modelsNotLoaded().errorDescription(),
              "ASR models not loaded. Ensure ModelsManager has loaded models first.");
}

}  // namespace
}  // namespace quillmere
