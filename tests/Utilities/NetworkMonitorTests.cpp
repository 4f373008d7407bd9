#include "Utilities/MemoryFootprint.hpp"
#include "Utilities/NetworkMonitor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace quillmere {
namespace {

// Path reports the test makes; each is handled before report() returns.
class FakePathSource final : public kernel::NetworkPathSource {
public:
    void start(Handler handler) override { handler_ = std::move(handler); }
    void report(bool satisfied, bool expensive = false, bool constrained = false) {
        handler_(kernel::NetworkPath{satisfied, expensive, constrained});
    }

private:
    Handler handler_;
};

class NetworkMonitorTest : public ::testing::Test {
protected:
    std::shared_ptr<FakePathSource> source = std::make_shared<FakePathSource>();
    NetworkMonitor monitor{source};
    std::atomic<int> restored{0};
};

TEST_F(NetworkMonitorTest, AnswersConnectedUntilTheFirstReport) {
    EXPECT_TRUE(monitor.isConnected());
    EXPECT_FALSE(monitor.isExpensive());
    EXPECT_FALSE(monitor.isConstrained());
    source->report(true, true, true);
    EXPECT_TRUE(monitor.isConnected());
    EXPECT_TRUE(monitor.isExpensive());
    EXPECT_TRUE(monitor.isConstrained());
}

TEST_F(NetworkMonitorTest, OnlyAReturnFromOfflineCallsTheRestoreCallback) {
    monitor.setOnConnectivityRestored([this] { ++restored; });
    source->report(true);
    source->report(true);
    EXPECT_EQ(restored, 0);
    source->report(false);
    EXPECT_FALSE(monitor.isConnected());
    source->report(true);
    EXPECT_EQ(restored, 1);
    source->report(false);
    source->report(true);
    EXPECT_EQ(restored, 2);
}

TEST_F(NetworkMonitorTest, AReplacedCallbackIsTheOnlyOneCalled) {
    std::atomic<int> old{0};
    monitor.setOnConnectivityRestored([&] { ++old; });
    source->report(false);
    monitor.setOnConnectivityRestored([this] {
        ++restored;
        // The callback may read the flags and replace itself without deadlock.
        EXPECT_TRUE(monitor.isConnected());
        monitor.setOnConnectivityRestored(nullptr);
    });
    source->report(true);
    source->report(false);
    source->report(true);
    EXPECT_EQ(old, 0);
    EXPECT_EQ(restored, 1);
}

TEST(MemoryFootprintTest, DescriptionShowsTheExactFootprintAndMegabytesOfTheRest) {
    const MemoryFootprint footprint{1572864, 3145728, 2097152, 0};
    EXPECT_EQ(footprint.description(),
              "phys_footprint: 1.5 MB (1572864 bytes) | peak: 3.0 MB | resident: 2.0 MB | compressed: 0.0 MB");
    EXPECT_GE(MemoryFootprint::currentMegabytes(), 0);
}

}  // namespace
}  // namespace quillmere
