#include "Audio/CircularFloatBuffer.hpp"
#include "Audio/NonFiniteSampleGuard.hpp"
#include "Audio/PCMBufferPool.hpp"

#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillmere {
namespace {

using sonwright::AudioFormat;
using sonwright::PcmBuffer;

const AudioFormat mono16k = AudioFormat::standard(16000, 1);

TEST(PCMBufferPool, ServesWithinCapacityFromTheFreeListAndKeepsOversizedApart) {
    PCMBufferPool pool(mono16k, 16000, 8);
    EXPECT_EQ(pool.acquire(0), nullptr);
    EXPECT_EQ(pool.stats(), PCMBufferPool::Stats{});

    auto full = pool.acquire(16000);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->frameLength(), 16000u);
    EXPECT_EQ(pool.stats().allocated, 1);

    auto big = pool.acquire(16001);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->frameCapacity(), 16001u);
    EXPECT_EQ(pool.stats().oversized, 1);
    pool.release(big);
    pool.release(std::make_shared<PcmBuffer>(AudioFormat::standard(48000, 1), 16000));
    EXPECT_EQ(pool.stats().rejected, 2);
    EXPECT_EQ(pool.freeCount(), 0u);
}

TEST(PCMBufferPool, ReusesTheLastReleasedBufferAndKeepsAtMostMaxFree) {
    PCMBufferPool pool(mono16k, 16000, 8);
    auto a = pool.acquire(100);
    auto b = pool.acquire(200);
    PcmBuffer* second = b.get();
    pool.release(a);
    pool.release(b);
    auto next = pool.acquire(321);
    EXPECT_EQ(next.get(), second);
    EXPECT_EQ(next->frameLength(), 321u);

    PCMBufferPool small(mono16k, 16000, 8);
    for (int i = 0; i < 9; ++i) small.release(std::make_shared<PcmBuffer>(mono16k, 16000));
    EXPECT_EQ(small.freeCount(), 8u);
    EXPECT_EQ(small.stats().rejected, 0);
}

TEST(PCMBufferPool, DrainLogsTheRecycleRateOnceAndResets) {
    testing::CapturedLog log;
    PCMBufferPool pool(mono16k, 16000, 8);
    std::vector<std::shared_ptr<PcmBuffer>> held;
    held.push_back(pool.acquire(10));  // allocated
    pool.release(held.back());
    for (int i = 0; i < 3; ++i) {
        auto buffer = pool.acquire(10);  // recycled
        pool.release(buffer);
    }
    pool.drain();
    EXPECT_EQ(log.matching("[PCMBufferPool] drained — acquires=4 recycled=3 (75.0%) allocated=1 oversized=0 "
                           "releasesRejected=0")
                  .size(),
              1u);
    pool.drain();
    EXPECT_EQ(log.matching("[PCMBufferPool] drained").size(), 1u);
    EXPECT_EQ(pool.freeCount(), 0u);
}

TEST(NonFiniteSampleGuard, ReplacesOnlyNonFiniteSamplesPerLayout) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    PcmBuffer clean(mono16k, 4);
    clean.setFrameLength(4);
    for (int i = 0; i < 4; ++i) clean.sample(0, i) = 0.25f * static_cast<float>(i);
    EXPECT_EQ(NonFiniteSampleGuard::sanitize(clean), 0);
    EXPECT_EQ(clean.sample(0, 3), 0.75f);

    PcmBuffer planar(AudioFormat::standard(16000, 2), 3);
    planar.setFrameLength(3);
    planar.sample(0, 0) = 1.0f;
    planar.sample(1, 1) = nan;
    planar.sample(1, 2) = 0.5f;
    EXPECT_EQ(NonFiniteSampleGuard::sanitize(planar), 1);
    EXPECT_EQ(planar.sample(1, 1), 0.0f);
    EXPECT_FALSE(std::signbit(planar.sample(1, 1)));
    EXPECT_EQ(planar.sample(0, 0), 1.0f);
    EXPECT_EQ(planar.sample(1, 2), 0.5f);

    // Interleaved stereo: frame length × 2 samples in one run, the last one included.
    PcmBuffer interleaved(AudioFormat{16000, 2, sonwright::CommonFormat::float32, true}, 4);
    interleaved.setFrameLength(3);
    interleaved.sample(1, 2) = -inf;
    interleaved.sample(0, 0) = inf;
    interleaved.sample(1, 3) = nan;  // beyond the frame length: not looked at
    EXPECT_EQ(NonFiniteSampleGuard::sanitize(interleaved), 2);
    EXPECT_TRUE(std::isnan(interleaved.sample(1, 3)));
}

TEST(NonFiniteSampleTally, WarnsOnceAndSumsUntilReset) {
    NonFiniteSampleTally tally;
    EXPECT_TRUE(tally.record(3));
    EXPECT_FALSE(tally.record(2));
    EXPECT_EQ(tally.snapshot().buffers, 2);
    EXPECT_EQ(tally.snapshot().samples, 5);
    tally.reset();
    EXPECT_EQ(tally.snapshot().buffers, 0);
    EXPECT_TRUE(tally.record(1));
}

TEST(CircularFloatBuffer, EvictsTheOldestAndCopiesOnlyRetainedSpans) {
    CircularFloatBuffer ring(4);
    const std::vector<float> first{1, 2, 3};
    EXPECT_EQ(ring.appendBuffer(first), 0);
    const std::vector<float> more{4, 5};
    EXPECT_EQ(ring.appendBuffer(more), 1);
    EXPECT_EQ(ring.copy(0, 4), (std::vector<float>{2, 3, 4, 5}));
    EXPECT_EQ(ring.copy(1, 3), (std::vector<float>{3, 4, 5}));
    EXPECT_EQ(ring.copy(2, 3), std::nullopt);
    EXPECT_EQ(ring.copy(-1, 2), std::nullopt);
    EXPECT_EQ(ring.copy(0, 0), std::nullopt);

    const std::vector<float> six{10, 11, 12, 13, 14, 15};
    EXPECT_EQ(ring.appendBuffer(six), 6);  // four retained plus the two that never fitted
    EXPECT_EQ(ring.copy(0, 4), (std::vector<float>{12, 13, 14, 15}));
    EXPECT_EQ(ring.appendBuffer(std::span<const float>()), 0);
    EXPECT_EQ(ring.count(), 4);
}

}  // namespace
}  // namespace quillmere
