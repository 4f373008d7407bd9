#include "Transcription/ModelsManagerProgress.hpp"

#include "Core/Clock.hpp"
#include "Core/MainQueue.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace quillmere {
namespace {

class ModelsManagerProgressTest : public ::testing::Test {
protected:
    // Moves the main queue's clock and lets the tracking timer tick once.
    void elapse(double seconds) {
        clock->advance(seconds);
        main.drain();
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    MainQueue main{clock};
    ModelsManagerProgress progress{main};
};

TEST_F(ModelsManagerProgressTest, TrackedFractionRisesWithTimeAndHoldsJustBelowOneUntilComplete) {
    progress.startTracking();
    EXPECT_EQ(progress.progress.get(), 0.0);
    elapse(9.0);
    EXPECT_DOUBLE_EQ(progress.progress.get(), 9.0 / 45.0);
    elapse(35.0);  // 44 s
    EXPECT_DOUBLE_EQ(progress.progress.get(), 44.0 / 45.0);
    elapse(16.0);  // a load of 60 s
    EXPECT_DOUBLE_EQ(progress.progress.get(), 0.99);
    progress.complete();
    EXPECT_EQ(progress.progress.get(), 1.0);
    EXPECT_FALSE(progress.isTracking());
    elapse(10.0);
    EXPECT_EQ(progress.progress.get(), 1.0);
}

TEST_F(ModelsManagerProgressTest, ResetStopsTheTimerAndShowsNothingLoaded) {
    progress.startTracking();
    elapse(5.0);
    progress.reset();
    EXPECT_EQ(progress.progress.get(), 0.0);
    elapse(5.0);
    EXPECT_EQ(progress.progress.get(), 0.0);
}

TEST_F(ModelsManagerProgressTest, CompleteWithoutTrackingOnlyShowsOne) {
    progress.phase = ModelsLoadPhase::loading();
    progress.complete();
    EXPECT_EQ(progress.progress.get(), 1.0);
    EXPECT_EQ(progress.phase.get(), ModelsLoadPhase::loading());
}

TEST_F(ModelsManagerProgressTest, TrackingAgainRestartsFromZeroWithOneTimer) {
    progress.startTracking();
    elapse(20.0);
    progress.startTracking();
    EXPECT_EQ(progress.progress.get(), 0.0);
    int ticks = 0;
    auto connection = progress.progress.changed.connect([&](const double&) { ++ticks; });
    elapse(9.0);
    EXPECT_EQ(ticks, 1);  // a second timer would tick too
    EXPECT_DOUBLE_EQ(progress.progress.get(), 9.0 / 45.0);
}

TEST(ModelsLoadPhaseTest, FailedPhasesAreEqualOnlyWithTheSameText) {
    const auto failed = ModelsLoadPhase::failed("disk full");
    EXPECT_EQ(failed, ModelsLoadPhase::failed("disk full"));
    EXPECT_NE(failed, ModelsLoadPhase::failed("offline"));
    for (const auto& other : {ModelsLoadPhase::notStarted(), ModelsLoadPhase::downloading(), ModelsLoadPhase::loading(),
                              ModelsLoadPhase::ready()}) {
        EXPECT_NE(failed, other);
        EXPECT_EQ(other, other);
    }
    EXPECT_EQ(ModelsLoadPhase(), ModelsLoadPhase::notStarted());
}

}  // namespace
}  // namespace quillmere
