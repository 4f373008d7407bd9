#include "Core/Clock.hpp"

#include "Core/SerialQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace quillmere {
namespace {

TEST(ClockTest, SecondsAreClampedToAUsableRange) {
    struct Case {
        double seconds;
        double expected;
    };
    const double century = 100.0 * 365 * 24 * 60 * 60;
    for (const auto& c : std::vector<Case>{{1.5, 1.5},
                                           {0.0, 0.0},
                                           {-3.0, 0.0},
                                           {std::nan(""), 0.0},
                                           {1e300, century},
                                           {std::numeric_limits<double>::infinity(), century}}) {
        SCOPED_TRACE(c.seconds);
        EXPECT_DOUBLE_EQ(std::chrono::duration<double>(Clock::seconds(c.seconds)).count(), c.expected);
    }
    // A far-future delay stays pending instead of wrapping round into the past.
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("app.quillmere.test.far", clock);
    std::atomic<bool> ran{false};
    queue.postAfter(1e300, [&] { ran = true; });
    clock->advance(3600.0);
    queue.sync([] {});
    EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace quillmere
