#include "Transcription/ProvisioningFixture.hpp"
#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::Precision;
using testing::ProvisioningFixture;

class WarmupTest : public ProvisioningFixture {
protected:
    WarmupTest() { present(Precision::int8); }
    // Waits for the optional loads the warm-up started, and their failures' entries.
    std::vector<std::string> optionalFailures(std::size_t expected) {
        EXPECT_TRUE(main.runUntil(
            [&] {
                return vadLoads.load() >= 1 && diarizerLoads.load() >= 1 &&
                       manager().progress().optionalWarmupFailures.get().size() >= expected;
            },
            30.0));
        return manager().progress().optionalWarmupFailures.get();
    }
};

TEST_F(WarmupTest, LoadsPrewarmsDecodesSilenceAndRecordsOptionalFailures) {
    diarizerError = std::make_exception_ptr(std::runtime_error("diarizer offline"));
    manager().warmup();
    auto calls = recorded();
    std::erase(calls, "echo");
    EXPECT_EQ(calls, (std::vector<std::string>{"selection cached", "load int8", "noted int8", "prewarm",
                                               "build decoder", "decode 24000"}));
    EXPECT_EQ(optionalFailures(1), std::vector<std::string>{"Speaker diarization (diarizer offline)"});
    EXPECT_TRUE(log.anyContains("WARNING|models|Offline diarizer warmup failed (non-fatal): diarizer offline"));
    EXPECT_TRUE(log.anyContains("DEBUG|models|\u23F1\uFE0F  All models prewarmed (ASR + BNNS + ANE) in "));
}

TEST_F(WarmupTest, AFailedSilentDecodeDoesNotFailTheWarmup) {
    decodeError = std::make_exception_ptr(std::runtime_error("encoder failed"));
    EXPECT_NO_THROW(manager().warmup());
    EXPECT_TRUE(log.anyContains("All models prewarmed"));
    EXPECT_TRUE(optionalFailures(0).empty());
}

TEST_F(WarmupTest, ASecondWarmupLoadsNothingAgain) {
    manager().warmup();
    (void)optionalFailures(0);
    manager().warmup();
    EXPECT_TRUE(main.runUntil([&] { return vadLoads.load() >= 1; }, 30.0));
    EXPECT_EQ(loads.load(), 1);
    EXPECT_EQ(vadLoads.load(), 1);
    EXPECT_EQ(diarizerLoads.load(), 1);
    EXPECT_EQ(log.matching("All models prewarmed").size(), 2u);
}

TEST_F(WarmupTest, FailsWithTheRequiredStepThatFailed) {
    const struct {
        const char* name;
        std::exception_ptr* error;
        const char* description;
    } cases[] = {{"recognition models", &loadError, "model does not load"},
                 {"echo model file", &echoError, "echo file does not verify"},
                 {"warm-up decoder", &buildError, "graph does not compile"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *c.error = std::make_exception_ptr(std::runtime_error(c.description));
        loadErrors = c.error == &loadError ? 2 : 0;
        fs::remove_all(folder());
        present(Precision::int8V2);
        wanted = Precision::int8V2;
        rebuild();
        try {
            manager().warmup();
            ADD_FAILURE() << "the warm-up should fail";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.description);
        }
        *c.error = nullptr;
    }
}

}  // namespace
}  // namespace quillmere
