#include "Core/Signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

TEST(SignalTest, CallsHandlersInConnectionOrderUntilDisconnected) {
    Signal<const std::string&, int> signal;
    std::vector<std::string> trace;
    auto first = signal.connect([&](const std::string& s, int n) { trace.push_back("1:" + s + std::to_string(n)); });
    {
        auto scoped = signal.connect([&](const std::string& s, int) { trace.push_back("2:" + s); });
        signal.emit("x", 1);
    }
    signal.emit("y", 2);
    first.disconnect();
    EXPECT_FALSE(first.connected());
    signal("z", 3);
    EXPECT_EQ(trace, (std::vector<std::string>{"1:x1", "2:x", "1:y2"}));
    EXPECT_EQ(signal.handlerCount(), 0u);
}

TEST(SignalTest, ReleasedConnectionStaysForTheLifeOfTheSignal) {
    Signal<> signal;
    int calls = 0;
    signal.connect([&] { ++calls; }).release();
    signal.emit();
    signal.emit();
    EXPECT_EQ(calls, 2);
}

TEST(SignalTest, HandlersMayChangeConnectionsDuringEmit) {
    Signal<> signal;
    std::vector<std::string> trace;
    SignalConnection self;
    SignalConnection later;
    SignalConnection added;
    self = signal.connect([&] {
        trace.push_back("self");
        self.disconnect();  // destroys nothing this call still needs
    });
    auto remover = signal.connect([&] {
        trace.push_back("remover");
        later.disconnect();
        added = signal.connect([&] { trace.push_back("added"); });
    });
    later = signal.connect([&] { trace.push_back("later"); });

    signal.emit();
    EXPECT_EQ(trace, (std::vector<std::string>{"self", "remover"}));
    trace.clear();
    added.disconnect();
    signal.emit();
    EXPECT_EQ(trace, (std::vector<std::string>{"remover"}));
}

TEST(SignalTest, ConnectionOutlivingItsSignalIsHarmless) {
    SignalConnection connection;
    {
        Signal<int> signal;
        connection = signal.connect([](int) {});
    }
    EXPECT_FALSE(connection.connected());
    connection.disconnect();
}

TEST(SignalTest, HandlerIsReleasedOnDisconnect) {
    Signal<> signal;
    auto payload = std::make_shared<int>(1);
    std::weak_ptr<int> watch = payload;
    auto connection = signal.connect([payload] {});
    payload.reset();
    EXPECT_FALSE(watch.expired());
    connection.disconnect();
    EXPECT_TRUE(watch.expired());
}

TEST(SignalTest, ConcurrentEmitConnectAndDisconnect) {
    Signal<int> signal;
    std::atomic<long> total{0};
    auto steady = signal.connect([&](int n) { total += n; });
    std::atomic<bool> stop{false};
    std::vector<std::thread> emitters;
    for (int i = 0; i < 3; ++i) {
        emitters.emplace_back([&] {
            for (int k = 0; k < 2000; ++k) signal.emit(1);
        });
    }
    std::thread churn([&] {
        while (!stop.load()) {
            auto c = signal.connect([&](int) {});
            c.disconnect();
        }
    });
    for (auto& t : emitters) t.join();
    stop = true;
    churn.join();
    EXPECT_EQ(total.load(), 6000);
}

}  // namespace
}  // namespace quillmere
