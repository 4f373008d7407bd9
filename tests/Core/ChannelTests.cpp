#include "Core/Channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

template <class T>
std::vector<T> drainAll(Channel<T>& channel) {
    std::vector<T> out;
    while (auto item = channel.tryReceive()) out.push_back(*item);
    return out;
}

TEST(ChannelTest, DeliversInOrderAndDrainsAfterClose) {
    Channel<std::string> channel;
    EXPECT_TRUE(channel.send("a"));
    EXPECT_TRUE(channel.send("b"));
    channel.close();
    EXPECT_TRUE(channel.isClosed());
    EXPECT_FALSE(channel.send("c"));
    EXPECT_EQ(channel.size(), 2u);
    EXPECT_EQ(channel.receive(), "a");
    EXPECT_EQ(channel.receive(), "b");
    EXPECT_EQ(channel.receive(), std::nullopt);
    EXPECT_EQ(channel.tryReceive(), std::nullopt);
}

TEST(ChannelTest, OverflowPolicies) {
    struct Case {
        const char* name;
        Overflow overflow;
        std::vector<bool> sendResults;
        std::vector<int> kept;
        std::size_t dropped;
    };
    const std::vector<Case> cases = {
        {"dropOldest keeps the newest", Overflow::dropOldest, {true, true, true, true}, {3, 4}, 2},
        {"dropNewest keeps the oldest", Overflow::dropNewest, {true, true, false, false}, {1, 2}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Channel<int> channel(2, c.overflow);
        std::vector<bool> results;
        for (int i = 1; i <= 4; ++i) results.push_back(channel.send(i));
        EXPECT_EQ(results, c.sendResults);
        EXPECT_EQ(drainAll(channel), c.kept);
        EXPECT_EQ(channel.droppedCount(), c.dropped);
    }
    EXPECT_THROW(Channel<int>(0), std::invalid_argument);
}

TEST(ChannelTest, BlockingSenderWaitsForRoom) {
    Channel<int> channel(1, Overflow::block);
    ASSERT_TRUE(channel.send(1));
    std::atomic<bool> sent{false};
    std::thread sender([&] { sent = channel.send(2); });
    EXPECT_EQ(channel.receive(), 1);
    EXPECT_EQ(channel.receive(), 2);  // arrives once the sender got room
    sender.join();
    EXPECT_TRUE(sent.load());
}

TEST(ChannelTest, CloseWakesAWaitingReceiverAndAWaitingSender) {
    Channel<int> empty(1);
    Channel<int> full(1);
    ASSERT_TRUE(full.send(1));
    std::latch waiting(2);
    std::optional<int> received = 99;
    bool sent = true;
    std::thread receiver([&] {
        waiting.count_down();
        received = empty.receive();
    });
    std::thread sender([&] {
        waiting.count_down();
        sent = full.send(2);
    });
    waiting.wait();
    empty.close();
    full.close();
    receiver.join();
    sender.join();
    EXPECT_EQ(received, std::nullopt);
    EXPECT_FALSE(sent);
    EXPECT_EQ(full.receive(), 1);  // what was buffered before closing still arrives
    EXPECT_EQ(full.receive(), std::nullopt);
}

TEST(ChannelTest, StopTokenEndsWaitsWithoutClosing) {
    Channel<int> channel(1);
    std::stop_source stopReceive;
    std::stop_source stopSend;
    std::optional<int> received = 99;
    std::thread receiver([&] { received = channel.receive(stopReceive.get_token()); });
    stopReceive.request_stop();
    receiver.join();
    EXPECT_EQ(received, std::nullopt);

    ASSERT_TRUE(channel.send(1));
    bool sent = true;
    std::thread sender([&] { sent = channel.send(2, stopSend.get_token()); });
    stopSend.request_stop();
    sender.join();
    EXPECT_FALSE(sent);
    EXPECT_FALSE(channel.isClosed());
    EXPECT_EQ(drainAll(channel), std::vector<int>{1});
}

TEST(ChannelTest, TerminationHandlerRunsOnceOnClose) {
    int calls = 0;
    {
        Channel<int> channel;
        channel.setOnTermination([&] { ++calls; });
        channel.close();
        channel.close();
        EXPECT_EQ(calls, 1);
        channel.setOnTermination([&] { calls += 10; });  // already closed: runs now
        EXPECT_EQ(calls, 11);
    }
    {
        Channel<int> dropped;
        dropped.setOnTermination([&] { ++calls; });
    }
    EXPECT_EQ(calls, 12);
}

TEST(ChannelTest, ManyProducersAndConsumersLoseNothing) {
    Channel<int> channel(8, Overflow::block);
    constexpr int producers = 4;
    constexpr int perProducer = 2000;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c) {
        consumers.emplace_back([&] {
            while (auto item = channel.receive()) {
                sum += *item;
                ++count;
            }
        });
    }
    std::vector<std::thread> senders;
    for (int p = 0; p < producers; ++p) {
        senders.emplace_back([&] {
            for (int i = 1; i <= perProducer; ++i) channel.send(i);
        });
    }
    for (auto& t : senders) t.join();
    channel.close();
    for (auto& t : consumers) t.join();
    EXPECT_EQ(count.load(), producers * perProducer);
    EXPECT_EQ(sum.load(), static_cast<long>(producers) * perProducer * (perProducer + 1) / 2);
}

}  // namespace
}  // namespace quillmere
