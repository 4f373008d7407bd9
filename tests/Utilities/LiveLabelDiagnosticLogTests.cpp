#include "Utilities/LiveLabelDiagnosticLog.hpp"

#include "Core/AtomicFile.hpp"

#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace quillmere {
namespace {

std::vector<std::string> lines(const std::filesystem::path& path) {
    std::vector<std::string> out;
    std::stringstream s(readFile(path).value_or(""));
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
}

TEST(LiveLabelDiagnosticLogTest, RecordsInOrderWithExactFormatting) {
    testing::TempDir dir;
    const auto file = dir / "trace.jsonl";
    {
        LiveLabelDiagnosticLog log(file.string());
        log.firstSpeech(3.25);
        log.clusterGeometry(12.3456, {{3, 1.5}, {1, 20.0}}, {{1, 3, "mic", 0.875f}});
        log.clusterGeometry(1, {}, {});
        log.lineMerge({"a\"b", "c\\d", "e\rf"}, "to");
        log.recordingStop(std::nan(""));
        log.waitUntilIdle();
    }
    const auto l = lines(file);
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[0], R"({"evt":"first_speech","wall_ms":0,"audio_s":3.250})");
    const std::string geometry = l[1].substr(l[1].find(",\"audio_s\""));
    EXPECT_EQ(
        geometry,
        R"(,"audio_s":12.346,"clusters":[{"id":1,"s":20.000},{"id":3,"s":1.500}],"pairwise":[{"a":1,"b":3,"domain":"mic","cos":0.875}]})");
    EXPECT_NE(l[2].find(R"("clusters":[],"pairwise":[]})"), std::string::npos);
    EXPECT_NE(l[3].find(R"("from":["a\"b","c\\d","e\u000df"],"to":"to"})"), std::string::npos) << l[3];
    for (const auto& line : l) EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;

    // Deleted while running: the next record creates the file again.
    std::filesystem::remove(file);
    LiveLabelDiagnosticLog again(file.string());
    again.firstRender(1);
    again.waitUntilIdle();
    EXPECT_EQ(lines(file).size(), 1u);
}

TEST(LiveLabelDiagnosticLogTest, OffWhenUnsetOrEmptyAndSilentOnOpenFailure) {
    testing::TempDir dir;
    LiveLabelDiagnosticLog empty(std::string(""));
    empty.firstSpeech(1);
    empty.waitUntilIdle();
    LiveLabelDiagnosticLog missingFolder((dir / "missing" / "trace.jsonl").string());
    missingFolder.firstSpeech(1);
    missingFolder.waitUntilIdle();
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    EXPECT_EQ(LiveLabelDiagnosticLog::number(std::numeric_limits<double>::infinity()), "null");
}

}  // namespace
}  // namespace quillmere
