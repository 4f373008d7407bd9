#include "Core/Channel.hpp"
#include "Core/SerialQueue.hpp"
#include "Core/Signal.hpp"
#include "Core/Task.hpp"

#include <benchmark/benchmark.h>

#include <thread>

namespace {

using namespace quillmere;

// Posting from one thread while the queue's thread executes: the path every actor call takes.
void BM_SerialQueuePostExecute(benchmark::State& state) {
    SerialQueue queue("app.quillmere.bench");
    long counter = 0;
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) queue.post([&counter] { ++counter; });
        queue.sync([] {});
    }
    benchmark::DoNotOptimize(counter);
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SerialQueuePostExecute);

void BM_SerialQueueSyncRoundTrip(benchmark::State& state) {
    SerialQueue queue("app.quillmere.bench.sync");
    int value = 0;
    for (auto _ : state) benchmark::DoNotOptimize(queue.sync([&] { return ++value; }));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerialQueueSyncRoundTrip);

// One producer, one consumer through a bounded channel, as audio buffers travel.
void BM_ChannelSendReceive(benchmark::State& state) {
    const auto capacity = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        Channel<int> channel(capacity, Overflow::block);
        std::thread consumer([&] {
            long sum = 0;
            while (auto item = channel.receive()) sum += *item;
            benchmark::DoNotOptimize(sum);
        });
        for (int i = 0; i < 10000; ++i) channel.send(i);
        channel.close();
        consumer.join();
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ChannelSendReceive)->Arg(16)->Arg(1024);

void BM_TaskRunGet(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Task<int>::run([] { return 1; }).get());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TaskRunGet);

void BM_SignalEmit(benchmark::State& state) {
    Signal<int> signal;
    long total = 0;
    auto a = signal.connect([&](int v) { total += v; });
    auto b = signal.connect([&](int v) { total -= v; });
    for (auto _ : state) signal.emit(1);
    benchmark::DoNotOptimize(total);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignalEmit);

}  // namespace
