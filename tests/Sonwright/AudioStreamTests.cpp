#include "Sonwright/Shared/AudioStream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numeric>
#include <thread>

using namespace sonwright;
using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

namespace {

std::vector<float> ramp(std::size_t n, float first = 1.0f) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

struct Recorder {
    std::vector<std::pair<std::vector<float>, double>> chunks;
    AudioStream::Callback callback() {
        return [this](const std::vector<float>& c, double t) { chunks.emplace_back(c, t); };
    }
};

TEST(AudioStream, FixedSkipChunksWithTimes) {
    AudioStream stream(1.0, std::nullopt, 5.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    EXPECT_EQ(stream.capacity(), 32000);
    Recorder rec;
    stream.bind(rec.callback());
    auto first = ramp(24000);
    stream.write(first);
    ASSERT_EQ(rec.chunks.size(), 1u);
    EXPECT_EQ(rec.chunks[0].first, std::vector<float>(first.begin(), first.begin() + 16000));
    EXPECT_DOUBLE_EQ(rec.chunks[0].second, 5.0);
    EXPECT_FALSE(stream.hasNewChunk());
    stream.write(ramp(8000, 24001));
    ASSERT_EQ(rec.chunks.size(), 2u);
    EXPECT_DOUBLE_EQ(rec.chunks[1].second, 6.0);
    EXPECT_EQ(rec.chunks[1].first.front(), 16001.0f);
    EXPECT_EQ(rec.chunks[1].first.back(), 32000.0f);
}

// Chunks bound asynchronously run as pool work off the writer's thread: each arrives once, in
// any order.
TEST(AudioStream, AsyncBindingDeliversEveryChunkOnceOffTheWritingThread) {
    AudioStream stream(0.5, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 100);
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<double> starts;
    bool onWriter = false;
    const auto writer = std::this_thread::get_id();
    stream.bindAsync([&](const std::vector<float>& chunk, double start) {
        std::lock_guard lock(mutex);
        onWriter = onWriter || std::this_thread::get_id() == writer;
        EXPECT_EQ(chunk.size(), 50u);
        starts.push_back(start);
        arrived.notify_all();
    });
    for (int i = 0; i < 8; ++i) stream.write(ramp(50, static_cast<float>(50 * i + 1)));
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return starts.size() == 8; });
    std::sort(starts.begin(), starts.end());
    EXPECT_EQ(starts, (std::vector<double>{0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5}));
    EXPECT_FALSE(onWriter);
}

TEST(AudioStream, OversizedWriteDropsOldestAndKeepsTrueTimes) {
    AudioStream stream(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    Recorder rec;
    stream.bind(rec.callback());
    stream.write(ramp(40000));
    ASSERT_EQ(rec.chunks.size(), 2u);
    EXPECT_DOUBLE_EQ(rec.chunks[0].second, 0.5);
    EXPECT_EQ(rec.chunks[0].first.front(), 8001.0f);
    EXPECT_DOUBLE_EQ(rec.chunks[1].second, 1.5);
    EXPECT_EQ(rec.chunks[1].first.front(), 24001.0f);
}

TEST(AudioStream, StartSilentPrependsTheOverlapAsSilence) {
    AudioStream stream(1.0, 0.5, 10.0, Chunking::useFixedSkip, Startup::startSilent, 16000);
    stream.write(ramp(7999));
    EXPECT_FALSE(stream.readChunkIfAvailable());
    stream.write(ramp(1, 8000));
    auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_DOUBLE_EQ(chunk->second, 9.5);
    ASSERT_EQ(chunk->first.size(), 16000u);
    EXPECT_EQ(std::vector<float>(chunk->first.begin(), chunk->first.begin() + 8000), std::vector<float>(8000, 0.0f));
    EXPECT_EQ(std::vector<float>(chunk->first.begin() + 8000, chunk->first.end()), ramp(8000));
}

TEST(AudioStream, RampUpGrowsChunksThenSlides) {
    AudioStream stream(1.0, 0.25, 2.0, Chunking::useFixedSkip, Startup::rampUpChunkSize, 16000);
    Recorder rec;
    stream.bind(rec.callback());
    for (int i = 0; i < 6; ++i) stream.write(ramp(4000, static_cast<float>(4000 * i + 1)));
    std::vector<std::size_t> sizes;
    for (const auto& c : rec.chunks) sizes.push_back(c.first.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4000, 8000, 12000, 16000, 16000, 16000}));
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(rec.chunks[static_cast<std::size_t>(i)].second, 2.0);
    EXPECT_DOUBLE_EQ(rec.chunks[4].second, 2.25);
    EXPECT_EQ(rec.chunks[4].first.front(), 4001.0f);
    EXPECT_DOUBLE_EQ(rec.chunks[5].second, 2.5);
}

TEST(AudioStream, MostRecentTakesTheNewestSecond) {
    AudioStream stream(1.0, std::nullopt, 0.0, Chunking::useMostRecent, Startup::waitForFullChunk, 16000);
    stream.write(ramp(48000));
    auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_DOUBLE_EQ(chunk->second, 2.0);
    EXPECT_EQ(chunk->first.front(), 32001.0f);
    EXPECT_EQ(chunk->first.back(), 48000.0f);
    EXPECT_FALSE(stream.readChunkIfAvailable());
}

TEST(AudioStream, TimeStampsInsertSilenceOrOverwrite) {
    AudioStream stream(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    stream.write(ramp(1600), 0.1);
    stream.write(std::vector<float>(1600, -1.0f), 0.3);   // 0.2 s after the previous end: 1,600 zeros first
    stream.write(std::vector<float>(1600, -2.0f), 0.35);  // only 0.05 s later: overwrites the last 800
    stream.write(std::vector<float>(16000 - 4000, 0.5f));
    auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    const auto& c = chunk->first;
    EXPECT_DOUBLE_EQ(chunk->second, 0.0);
    EXPECT_EQ(c[1599], 1600.0f);
    EXPECT_EQ(c[1600], 0.0f);
    EXPECT_EQ(c[3199], 0.0f);
    EXPECT_EQ(c[3200], -1.0f);
    EXPECT_EQ(c[3999], -1.0f);
    EXPECT_EQ(c[4000], -2.0f);
    EXPECT_EQ(c[5599], -2.0f);
    EXPECT_EQ(c[5600], 0.5f);

    AudioStream quiet(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    quiet.write(std::vector<float>{}, 100.0);  // an empty write changes nothing, stamp or not
    quiet.write(ramp(16000), 1.0);
    auto unchanged = quiet.readChunkIfAvailable();
    ASSERT_TRUE(unchanged);
    EXPECT_DOUBLE_EQ(unchanged->second, 0.0);
}

TEST(AudioStream, ConstructionErrorsAndUnbinding) {
    using K = AudioStreamError::Kind;
    auto kindOf = [](auto make) {
        try {
            make();
        } catch (const AudioStreamError& e) {
            return std::optional<K>(e.kind());
        }
        return std::optional<K>();
    };
    EXPECT_EQ(
        kindOf([] { AudioStream(0.00001, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000); }),
        K::invalidChunkDuration);
    EXPECT_EQ(kindOf([] { AudioStream(1.0, 2.0, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000); }),
              K::invalidChunkSkip);
    EXPECT_EQ(kindOf([] {
                  AudioStream(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 0.5);
              }),
              K::bufferTooSmall);

    AudioStream stream(0.5, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    int calls = 0;
    stream.bind([&](const std::vector<float>&, double) {
        ++calls;
        stream.unbind();  // later chunks of the same write stay in the stream
    });
    stream.write(ramp(16000));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(stream.hasNewChunk());
    EXPECT_TRUE(stream
                    .withChunkIfAvailable(
                        [](std::vector<float> c, double t) { return c.size() + static_cast<std::size_t>(t * 2); })
                    .has_value());

    stream.bind([](const std::vector<float>&, double) { throw std::runtime_error("consumer failed"); });
    EXPECT_THROW(stream.write(ramp(8000)), std::runtime_error);
}

TEST(AudioStream, BuffersAreConvertedToTheStreamRate) {
    AudioStream stream(0.5, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    PcmBuffer buffer(AudioFormat::standard(48000, 2), 24000);
    buffer.setFrameLength(24000);
    stream.write(buffer);
    auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->first.size(), 8000u);
}

TEST(AudioStream, AnyCollectionInAndOut) {
    AudioStream stream(0.25, std::nullopt, 1.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    std::deque<std::deque<float>> chunks;
    stream.bindAs<std::deque<float>>([&](std::deque<float> chunk, double) { chunks.push_back(std::move(chunk)); });
    auto values = ramp(4000);
    stream.write(std::deque<float>(values.begin(), values.end()));
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(std::vector<float>(chunks[0].begin(), chunks[0].end()), values);
}

TEST(AudioBuffer, RingBufferReads) {
    AudioBuffer ring(4);
    ring.append({1, 2, 3});
    EXPECT_EQ(ring.availableSamples(), 3);
    EXPECT_FLOAT_EQ(ring.utilization(), 0.75f);
    EXPECT_FALSE(ring.getChunk(4));
    EXPECT_EQ(ring.getChunk(2), (std::vector<float>{1, 2}));
    ring.append({4, 5, 6});  // wraps around
    EXPECT_THROW(ring.append({7}), std::length_error);
    EXPECT_EQ(ring.peekAvailable(), (std::vector<float>{3, 4, 5, 6}));
    EXPECT_EQ(ring.getChunkWithPartial(10, true), (std::vector<float>{3, 4, 5, 6}));
    ring.clear();
    EXPECT_EQ(ring.availableSamples(), 0);
}

}  // namespace
