#include "Core/Task.hpp"
#include "Sonwright/VAD/VadManager.hpp"
#include "Transcription/ModelsManager.hpp"
#include "Transcription/ModelsManagerAudioPort.hpp"
#include "Transcription/ModelsManagerError.hpp"
#include "Transcription/ModelsManagerTestSupport.hpp"
#include "Transcription/StreamingVadThreshold.hpp"
#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

namespace quillmere {
namespace {

using testing::Gate;

class VadProvisioningTest : public testing::ModelsManagerFixture {
protected:
    // A detector over no model: enough to tell instances apart.
    ModelsManager& managerWithLoader(std::function<std::shared_ptr<sonwright::VadManager>()> make) {
        auto deps = dependencies();
        deps.makeVadManager = [this, make](const sonwright::VadConfig& config) {
            ++loads;
            lastConfig = config;
            return make();
        };
        deps.streamingVadThreshold = [] { return 0.35f; };
        manager_ = std::make_unique<ModelsManager>(deps);
        return *manager_;
    }
    static std::shared_ptr<sonwright::VadManager> detector() {
        return std::make_shared<sonwright::VadManager>(sonwright::VadConfig{}, std::shared_ptr<const runtime::Model>{});
    }

    std::atomic<int> loads{0};
    sonwright::VadConfig lastConfig;
};

TEST_F(VadProvisioningTest, ConcurrentCallersShareOneLoadAndOneDetector) {
    testing::CapturedLog log;
    Gate gate;
    auto& models = managerWithLoader([&] {
        gate.wait();
        return detector();
    });
    std::vector<Task<std::shared_ptr<sonwright::VadManager>>> callers;
    callers.push_back(Task<std::shared_ptr<sonwright::VadManager>>::run([&] { return models.getVadManager(); }));
    gate.awaitArrivals(1);
    for (int i = 0; i < 2; ++i) {
        callers.push_back(Task<std::shared_ptr<sonwright::VadManager>>::run([&] { return models.getVadManager(); }));
    }
    testing::eventually([&] { return log.matching("VAD loading in progress, waiting\u2026").size() == 2; });
    gate.open();
    const auto first = callers[0].get();
    for (auto& caller : callers) EXPECT_EQ(caller.get(), first);
    EXPECT_EQ(models.getVadManager(), first);
    EXPECT_EQ(loads.load(), 1);
    EXPECT_EQ(log.matching("INFO|models|Loading Silero VAD model\u2026").size(), 1u);
    const auto prepared = log.matching("\u23F1\uFE0F  ModelsManager prepared VAD in ");
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_NE(prepared[0].find("s (threshold=0.35)"), std::string::npos);
    EXPECT_FLOAT_EQ(lastConfig.defaultThreshold, 0.35f);
    EXPECT_FALSE(lastConfig.debugMode);
    EXPECT_EQ(lastConfig.computeUnits, runtime::ComputeUnits::cpuAndNeuralEngine);
}

TEST_F(VadProvisioningTest, FailedLoadIsSignalledOnceAndTheNextCallLoadsAgain) {
    testing::CapturedLog log;
    std::atomic<bool> fail{true};
    auto& models = managerWithLoader([&]() -> std::shared_ptr<sonwright::VadManager> {
        if (fail) throw std::runtime_error("model missing");
        return detector();
    });
    EXPECT_THROW(models.getVadManager(), std::runtime_error);
    const auto events = telemetry.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second.at("model"), "vad");
    EXPECT_EQ(events[0].second.count("op"), 0u);
    fail = false;
    EXPECT_NE(models.getVadManager(), nullptr);
    EXPECT_EQ(loads.load(), 2);
    EXPECT_EQ(log.matching("Loading Silero VAD model\u2026").size(), 2u);
}

TEST(StreamingVadThresholdTest, TakesAWholeNumberFromZeroToOne) {
    const struct {
        const char* raw;
        float expected;
    } cases[] = {{nullptr, 0.5f}, {"0.35", 0.35f}, {"0", 0.0f}, {"1", 1.0f},    {"1.5", 0.5f},
                 {"-0.1", 0.5f},  {"abc", 0.5f},   {"", 0.5f},  {" 0.3", 0.5f}, {"0.3x", 0.5f}};
    for (const auto& c : cases) {
        const std::string text = c.raw ? c.raw : "";
        EXPECT_FLOAT_EQ(parseStreamingVadThreshold(c.raw ? &text : nullptr), c.expected) << (c.raw ? c.raw : "unset");
    }
}

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

TEST_F(VadProvisioningTest, TheAudioSidesDetectorIsTheSharedOne) {
    auto& models = managerWithLoader([] { return detector(); });
    ModelsManagerAudioPort port(models);
    EXPECT_NE(port.getVadManager(), nullptr);
    EXPECT_NE(port.getVadManager(), nullptr);
    EXPECT_EQ(loads.load(), 1);
}

}  // namespace
}  // namespace quillmere
