#include "Audio/RollingAudioBuffer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numeric>
#include <thread>

namespace quillmere {
namespace {

// Samples whose value is their absolute index, so a read shows exactly where it came from.
std::vector<float> indexed(std::int64_t from, std::int64_t count) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    std::iota(samples.begin(), samples.end(), static_cast<float>(from));
    return samples;
}

TEST(RollingAudioBuffer, readsByAbsoluteTimeWhatWasCapturedAndIsStillHeld) {
    RollingAudioBuffer buffer("mic", 16000, 180);
    buffer.append(std::vector<float>(5 * 16000, 0.25F));
    EXPECT_DOUBLE_EQ(buffer.totalCapturedSeconds(), 5.0);
    EXPECT_DOUBLE_EQ(buffer.earliestAvailableSeconds(), 0.0);
    EXPECT_EQ(buffer.read(1.0, 2.0)->size(), 16000U);
    EXPECT_FALSE(buffer.read(4.0, 6.0));
    EXPECT_FALSE(buffer.read(2.0, 2.0));
    EXPECT_FALSE(buffer.read(3.0, 2.0));
    EXPECT_FALSE(buffer.read(std::nan(""), 2.0));
    EXPECT_FALSE(buffer.read(-INFINITY, 2.0));

    for (int second = 5; second < 200; ++second) buffer.append(std::vector<float>(16000, 0.5F));
    EXPECT_DOUBLE_EQ(buffer.totalCapturedSeconds(), 200.0);
    EXPECT_DOUBLE_EQ(buffer.earliestAvailableSeconds(), 20.0);
    EXPECT_FALSE(buffer.read(10.0, 25.0));
    EXPECT_EQ(buffer.read(20.0, 25.0)->size(), 80000U);
    buffer.append({});
    EXPECT_DOUBLE_EQ(buffer.totalCapturedSeconds(), 200.0);
}

TEST(RollingAudioBuffer, aRunLongerThanTheBufferLeavesItsOwnEnd) {
    RollingAudioBuffer buffer("system", 16000, 180);
    buffer.append(indexed(0, 3'000'000));
    EXPECT_DOUBLE_EQ(buffer.earliestAvailableSeconds(), 7.5);
    EXPECT_DOUBLE_EQ(buffer.totalCapturedSeconds(), 187.5);
    const auto head = buffer.read(7.5, 7.5 + 2.0 / 16000);
    ASSERT_TRUE(head);
    EXPECT_EQ(*head, (std::vector<float>{120000, 120001}));
}

TEST(RollingAudioBuffer, timesRoundToTheNearestSampleHalvesAwayFromZero) {
    RollingAudioBuffer buffer("test", 2, 10);
    buffer.append(indexed(0, 10));
    EXPECT_EQ(buffer.read(1.25, 2.5)->front(), 3.0F);  // 2.5 samples rounds to 3
    EXPECT_EQ(buffer.read(1.2, 2.5)->front(), 2.0F);
    EXPECT_EQ(buffer.read(1.2, 2.5)->size(), 3U);  // samples 2, 3, 4 (2.5 s is sample 5)
}

TEST(RollingAudioBuffer, aBufferOfNoSecondsHoldsOneSample) {
    RollingAudioBuffer buffer("tiny", 16000, 0);
    buffer.append(indexed(0, 3));
    EXPECT_DOUBLE_EQ(buffer.earliestAvailableSeconds(), 2.0 / 16000);
    EXPECT_EQ(*buffer.read(2.0 / 16000, 3.0 / 16000), (std::vector<float>{2}));
    EXPECT_FALSE(buffer.read(1.0 / 16000, 3.0 / 16000));
}

TEST(RollingAudioBuffer, readersSeeWholeAppendsWhileTheCapturePathWrites) {
    constexpr std::int64_t kChunk = 1024;
    constexpr std::int64_t kChunks = 3000;
    RollingAudioBuffer buffer("mic", 16000, 2);  // 32,000 samples: the ring wraps many times
    std::atomic<bool> done{false};
    std::jthread writer([&] {
        for (std::int64_t i = 0; i < kChunks; ++i) buffer.append(indexed(i * kChunk, kChunk));
        done = true;
    });
    std::int64_t checked = 0;
    while (!done) {
        const double end = buffer.totalCapturedSeconds();
        const double start = std::max(buffer.earliestAvailableSeconds(), end - 0.5);
        const auto samples = buffer.read(start, end);
        if (!samples) continue;  // evicted in between: allowed
        const auto first = std::llround(start * 16000);
        for (std::size_t k = 0; k < samples->size(); ++k)
            ASSERT_EQ((*samples)[k], static_cast<float>(first + static_cast<std::int64_t>(k)));
        ++checked;
    }
    EXPECT_DOUBLE_EQ(buffer.totalCapturedSeconds(), static_cast<double>(kChunk * kChunks) / 16000);
}

}  // namespace
}  // namespace quillmere
