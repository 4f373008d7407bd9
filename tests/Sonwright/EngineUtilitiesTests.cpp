#include "Sonwright/Shared/AppLogger.hpp"
#include "Sonwright/Shared/ProgressEmitter.hpp"
#include "Sonwright/Shared/StringUtils.hpp"
#include "Sonwright/Shared/SystemInfo.hpp"

#include "Sonwright/support/LogCapture.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

using namespace sonwright;

namespace {

TEST(StringUtils, EditDistanceOverCharacters) {
    struct Case {
        std::string a, b;
        std::int64_t distance;
    };
    const Case cases[] = {
        {"", "abc", 3},      {"abc", "", 3},      {"flaw", "lawn", 2}, {"ab", "ba", 2}, {"kitten", "sitting", 3},
        {"e\u0301", "e", 1}, {"e\u0301", "x", 1}, {"same", "same", 0}, {"", "", 0},     {"caf\u00e9", "cafe", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtils::levenshteinDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    }
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1);
}

TEST(SystemInfo, HostLineMemoryAndChipFallbacks) {
    const std::string line = SystemInfo::summary();
    const auto arch = line.find(", arch="), chip = line.find(", chip="), cores = line.find(", cores="),
               mem = line.find(", mem="), rosetta = line.find(", rosetta=false");
    EXPECT_TRUE(arch < chip && chip < cores && cores < mem && mem < rosetta && rosetta != std::string::npos) << line;

    auto current = SystemInfo::currentResidentMemoryBytes();
    auto peak = SystemInfo::peakResidentMemoryBytes();
    ASSERT_TRUE(current && peak);
    EXPECT_GT(*current, 0u);
    EXPECT_GE(*peak, *current);

    quillmere::testing::TempDir dir;
    std::ofstream(dir / "cpuinfo") << "processor : 0\nflags : x\n";
    std::ofstream(dir / "model") << "Board Rev 1" << '\0';
    EXPECT_EQ(SystemInfo::detail::chipName(dir / "cpuinfo", dir / "model"), "Board Rev 1");
    EXPECT_EQ(SystemInfo::detail::chipName(dir / "cpuinfo", dir / "absent"), "UnknownChip");
    std::ofstream(dir / "status") << "VmRSS:\t  2048 kB\nVmHWM: lots\n";
    EXPECT_EQ(SystemInfo::detail::statusBytes(dir / "status", "VmRSS"), 2048u * 1024u);
    EXPECT_EQ(SystemInfo::detail::statusBytes(dir / "status", "VmHWM"), std::nullopt);
    EXPECT_EQ(SystemInfo::detail::statusBytes(dir / "absent", "VmRSS"), std::nullopt);
}

TEST(SystemInfo, HostLineIsLoggedOncePerProcess) {
    sonwright::testing::LogCapture logs;
    AppLogger logger("Test");
    SystemInfo::logOnce(logger);  // may be the first call of this process
    const auto afterFirst = logs.countContaining("Host environment: ");
    EXPECT_LE(afterFirst, 1u);
    SystemInfo::logOnce(logger);
    EXPECT_EQ(logs.countContaining("Host environment: "), afterFirst);
}

std::vector<double> drain(ProgressStream stream) {
    std::vector<double> values;
    while (auto v = stream.next()) values.push_back(*v);
    return values;
}

TEST(ProgressEmitter, SessionYieldsClampedFractionsAndEnds) {
    ProgressEmitter emitter;
    emitter.report(0.3);  // no session: dropped
    auto stream = emitter.ensureSession();
    EXPECT_TRUE(emitter.ensureSession() == stream);
    emitter.report(1.7);
    emitter.report(-0.2);
    emitter.report(0.4);
    emitter.finishSession();
    emitter.finishSession();  // nothing more
    emitter.report(0.9);      // after the session: dropped
    EXPECT_EQ(drain(stream), (std::vector<double>{0.0, 1.0, 0.0, 0.4, 1.0}));

    auto second = emitter.ensureSession();
    EXPECT_FALSE(second == stream);
    emitter.report(0.5);
    emitter.failSession(std::make_exception_ptr(std::runtime_error("decoder failed")));
    EXPECT_EQ(second.next(), 0.0);
    EXPECT_EQ(second.next(), 0.5);
    EXPECT_THROW(second.next(), std::runtime_error);

    // Failing with no session still leaves the emitter ready for a fresh one.
    emitter.failSession(std::make_exception_ptr(std::runtime_error("late")));
    auto third = emitter.ensureSession();
    emitter.finishSession();
    EXPECT_EQ(drain(third), (std::vector<double>{0.0, 1.0}));
}

}  // namespace
