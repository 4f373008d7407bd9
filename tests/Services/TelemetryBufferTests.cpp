#include "Services/TelemetryBuffer.hpp"

#include "Core/AtomicFile.hpp"
#include "Core/MainQueue.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace quillmere;
using quillmere::testing::TempDir;

namespace {

class TelemetryBufferTest : public ::testing::Test {
protected:
    std::vector<std::string> drained(TelemetryBuffer& buffer, TelemetryBuffer::Kind kind) {
        std::optional<std::vector<std::string>> result;
        bool onMain = false;
        buffer.drain(kind, [&](std::vector<std::string> envelopes) {
            onMain = main.isCurrent();
            result = std::move(envelopes);
        });
        EXPECT_TRUE(main.runUntil([&] { return result.has_value(); }, 10));
        EXPECT_TRUE(onMain);
        return result.value_or(std::vector<std::string>{});
    }

    TempDir dir;
    MainQueue main;
};

TEST_F(TelemetryBufferTest, AppendsLinesPerKindAndDrainsOldestFirstThenDeletes) {
    TelemetryBuffer buffer(dir.path(), &main);
    buffer.append(TelemetryBuffer::Kind::analytics, R"({"event":"a"})");
    buffer.waitUntilIdle();
    const auto analytics = dir / "telemetry-buffer-analytics.jsonl";
    EXPECT_EQ(readFile(analytics).value_or(""), "{\"event\":\"a\"}\n");

    buffer.append(TelemetryBuffer::Kind::crash, R"({"crash":1})");
    buffer.append(TelemetryBuffer::Kind::analytics, R"({"event":"b"})");
    EXPECT_EQ(drained(buffer, TelemetryBuffer::Kind::analytics),
              (std::vector<std::string>{R"({"event":"a"})", R"({"event":"b"})"}));
    EXPECT_FALSE(std::filesystem::exists(analytics));
    EXPECT_EQ(drained(buffer, TelemetryBuffer::Kind::crash), std::vector<std::string>{R"({"crash":1})"});
    EXPECT_FALSE(std::filesystem::exists(dir / "telemetry-buffer-crash.jsonl"));
}

TEST_F(TelemetryBufferTest, CapIsCheckedBeforeTheWrite) {
    TelemetryBuffer buffer(dir.path(), &main);
    const auto file = dir / "telemetry-buffer-analytics.jsonl";
    writeFileAtomically(file, std::string(65535, 'x'));
    buffer.append(TelemetryBuffer::Kind::analytics, "{}");
    buffer.waitUntilIdle();
    EXPECT_EQ(std::filesystem::file_size(file), 65535u + 3u);
    buffer.append(TelemetryBuffer::Kind::analytics, "{}");
    buffer.waitUntilIdle();
    EXPECT_EQ(std::filesystem::file_size(file), 65535u + 3u);
}

TEST_F(TelemetryBufferTest, BlankLinesAndMissingFilesDrainWithoutEmptyEnvelopes) {
    TelemetryBuffer buffer(dir.path(), &main);
    EXPECT_TRUE(drained(buffer, TelemetryBuffer::Kind::analytics).empty());
    writeFileAtomically(dir / "telemetry-buffer-crash.jsonl", "\n{\"a\":1}\n\n\n{\"b\":2}");
    EXPECT_EQ(drained(buffer, TelemetryBuffer::Kind::crash), (std::vector<std::string>{R"({"a":1})", R"({"b":2})"}));
}

TEST_F(TelemetryBufferTest, WithoutDataFolderAppendsAreLostAndDrainsAreEmpty) {
    TelemetryBuffer buffer(std::nullopt, &main);
    EXPECT_FALSE(buffer.url(TelemetryBuffer::Kind::analytics).has_value());
    buffer.append(TelemetryBuffer::Kind::analytics, "{}");
    EXPECT_TRUE(drained(buffer, TelemetryBuffer::Kind::analytics).empty());
}

}  // namespace
