#include "Services/MemoryPressureMonitor.hpp"

#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace quillmere {
namespace {

using kernel::MemoryPressureLevel;

class FakePressureSource final : public kernel::MemoryPressureSource {
public:
    void start(Handler handler) override { handler_ = std::move(handler); }
    // Handled on the monitor's queue before it returns.
    void emit(MemoryPressureLevel level) { handler_(level); }

private:
    Handler handler_;
};

class MemoryPressureMonitorTest : public ::testing::Test {
protected:
    MemoryPressureMonitorTest() {
        MemoryPressureMonitor::Dependencies deps;
        deps.source = source;
        deps.clock = clock;
        deps.footprintMegabytes = [this] { return footprint; };
        deps.relieveHeap = [this] {
            ++reliefs;
            footprint -= 10;
            return std::uint64_t{4096};
        };
        deps.signal = [this](const std::string& event, const std::map<std::string, std::string>& properties) {
            signals.emplace_back(event, properties);
        };
        monitor = std::make_unique<MemoryPressureMonitor>(deps);
        monitor->start();
    }
    Clock::TimePoint now() const { return clock->now(); }

    testing::CapturedLog log;
    std::shared_ptr<FakePressureSource> source = std::make_shared<FakePressureSource>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::int64_t footprint = 900;
    int reliefs = 0;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> signals;
    std::unique_ptr<MemoryPressureMonitor> monitor;
};

TEST_F(MemoryPressureMonitorTest, NormalWithoutEarlierPressureChangesNothing) {
    const auto before = log.lines().size();
    source->emit(MemoryPressureLevel::normal);
    EXPECT_EQ(log.lines().size(), before);
    EXPECT_FALSE(monitor->shrinkActive());
}

TEST_F(MemoryPressureMonitorTest, WarningOnlyLogs) {
    source->emit(MemoryPressureLevel::warning);
    EXPECT_TRUE(log.anyContains("WARNING|system|\U0001F9E0 Memory pressure warning \u2014 footprint 900 MB"));
    EXPECT_EQ(reliefs, 0);
    EXPECT_TRUE(signals.empty());
    EXPECT_FALSE(monitor->shrinkActive());
}

TEST_F(MemoryPressureMonitorTest, CriticalRelievesShedsAndShrinksUntilNormal) {
    int shed = 0;
    monitor->registerCriticalHandler(Uuid::random(), [&] { ++shed; });
    source->emit(MemoryPressureLevel::critical);
    EXPECT_TRUE(log.anyContains("WARNING|system|\U0001F9E0 Memory pressure CRITICAL \u2014 footprint 900 MB"));
    EXPECT_TRUE(log.anyContains("\U0001F9E0 CRITICAL relief: malloc_trim returned 4096 bytes; invoking 1 shed "
                                "handler(s) + extraction batch shrink (footprint 900 \u2192 890 MB)"));
    EXPECT_EQ(shed, 1);
    EXPECT_TRUE(monitor->shrinkActive());
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].first, "system.memory.pressure");
    EXPECT_EQ(signals[0].second.at("footprint_mb"), "900");
    source->emit(MemoryPressureLevel::normal);
    EXPECT_TRUE(
        log.anyContains("DEBUG|system|\U0001F9E0 Memory pressure back to normal \u2014 extraction batch restored"));
    EXPECT_FALSE(monitor->shrinkActive());
    EXPECT_FALSE(monitor->extractionAbortPressureActive(now()));
}

TEST_F(MemoryPressureMonitorTest, ExtractionAbortLastsTwoMinutesFromTheLatestCriticalEvent) {
    source->emit(MemoryPressureLevel::critical);
    clock->advance(10.0);
    source->emit(MemoryPressureLevel::critical);
    EXPECT_EQ(reliefs, 2);
    EXPECT_EQ(signals.size(), 1u);  // one signal per 300 s
    const auto second = now();
    EXPECT_TRUE(monitor->extractionAbortPressureActive(second + Clock::seconds(119.9)));
    EXPECT_FALSE(monitor->extractionAbortPressureActive(second + Clock::seconds(120.0)));
    EXPECT_TRUE(monitor->shrinkActive());
}

TEST_F(MemoryPressureMonitorTest, TelemetryWaitsFullFiveMinutesBetweenSignals) {
    source->emit(MemoryPressureLevel::critical);
    clock->advance(299.0);
    source->emit(MemoryPressureLevel::critical);
    EXPECT_EQ(signals.size(), 1u);
    clock->advance(1.0);  // 300 s after the first signal
    source->emit(MemoryPressureLevel::critical);
    EXPECT_EQ(signals.size(), 2u);
}

TEST_F(MemoryPressureMonitorTest, AHandlerThatUnregistersItselfRunsThisOnceOnly) {
    const Uuid id = Uuid::random();
    int calls = 0;
    monitor->registerCriticalHandler(id, [&] {
        ++calls;
        monitor->unregisterCriticalHandler(id);
    });
    source->emit(MemoryPressureLevel::critical);
    source->emit(MemoryPressureLevel::critical);
    EXPECT_EQ(calls, 1);
    monitor->unregisterCriticalHandler(Uuid::random());  // unknown: no effect
}

}  // namespace
}  // namespace quillmere
