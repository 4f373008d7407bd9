#include "Transcription/ModelsManager.hpp"

#include "Core/MainQueue.hpp"
#include "Transcription/ModelsManagerTestSupport.hpp"
#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quillmere {
namespace {

using testing::ModelsManagerFixture;

TEST_F(ModelsManagerFixture, FailedLoadIsLoggedAndSignalledWithItsOperation) {
    testing::CapturedLog log;
    const struct {
        std::optional<std::string> op;
        const char* shownOp;
    } cases[] = {{"cache_load", "cache_load"}, {std::nullopt, "-"}};
    for (const auto& c : cases) {
        telemetry.clear();
        manager().signalModelLoadFailed("asr", c.op, std::make_exception_ptr(std::runtime_error("disk gone")));
        const auto events = telemetry.events();
        ASSERT_EQ(events.size(), 1u);
        const auto& event = events[0];
        EXPECT_EQ(event.first, "model.load.failed");
        EXPECT_EQ(event.second.at("model"), "asr");
        EXPECT_EQ(event.second.at("error_type"), "runtime_error");
        EXPECT_EQ(event.second.count("op"), c.op ? 1u : 0u);
        if (c.op) {
            EXPECT_EQ(event.second.at("op"), *c.op);
        }
        EXPECT_TRUE(log.anyContains(std::string("ERROR|models|\u274C Model load failed (model=asr, op=") + c.shownOp +
                                    "): runtime_error(disk gone)"));
    }
}

}  // namespace
}  // namespace quillmere
