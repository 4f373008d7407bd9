#include "Platform/Preferences/PreferenceStore.hpp"
#include "Utilities/DevLogger.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using namespace quillmere;

class NullOutput final : public LogOutput {
public:
    void systemLog(LogLevel, const std::string&, const std::string&, bool) override {}
    void mirror(const std::string&) override {}
    void file(const std::string&, const char*, const std::string&) override {}
    bool hasFile() const override { return false; }
};

// A debug line in a plain run: the message must not even be built.
void BM_DebugLineInPlainRun(benchmark::State& state) {
    NullOutput out;
    Log::ScopedOverride scope(LogSwitches{}, out);
    for (auto _ : state) {
        Log::app().debug([] { return std::string(200, 'x'); });
    }
}
BENCHMARK(BM_DebugLineInPlainRun);

// An info line: built once and handed to the destinations.
void BM_InfoLine(benchmark::State& state) {
    NullOutput out;
    Log::ScopedOverride scope(LogSwitches{}, out);
    for (auto _ : state) {
        Log::app().info([] { return std::string("recording started for meeting 42"); });
    }
}
BENCHMARK(BM_InfoLine);

// A settings read: one stat of the domain file to notice other processes, then a lookup.
void BM_PreferenceRead(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / ("quillmere-bench-" + std::to_string(getpid()));
    {
        PreferenceStore store(dir / "domain.json");
        for (int i = 0; i < 200; ++i) store.setInteger("key" + std::to_string(i), i);
        for (auto _ : state) benchmark::DoNotOptimize(store.boolForKey("key100"));
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PreferenceRead);

// A settings write: locked read-modify-write of the whole file, synced and renamed.
void BM_PreferenceWrite(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / ("quillmere-bench-w-" + std::to_string(getpid()));
    {
        PreferenceStore store(dir / "domain.json");
        for (int i = 0; i < 200; ++i) store.setInteger("key" + std::to_string(i), i);
        std::int64_t n = 0;
        for (auto _ : state) store.setInteger("counter", ++n);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PreferenceWrite)->Unit(benchmark::kMicrosecond);

}  // namespace
