#include "Sonwright/Shared/AppLogger.hpp"

#include "Sonwright/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace sonwright;

namespace {

TEST(AppLogger, LevelsAndLabels) {
    const char* labels[] = {"DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT"};
    for (int raw = 0; raw <= 5; ++raw) {
        auto level = AppLogger::levelFromRaw(raw);
        ASSERT_TRUE(level);
        EXPECT_EQ(static_cast<int>(*level), raw);
        EXPECT_STREQ(AppLogger::consoleLabel(*level), labels[raw]);
    }
    EXPECT_FALSE(AppLogger::levelFromRaw(6));
    EXPECT_FALSE(AppLogger::levelFromRaw(-1));
}

TEST(AppLogger, SubsystemIsFixedAtConstruction) {
    const auto original = AppLogger::defaultSubsystem();
    EXPECT_EQ(original, "com.halvora");
    AppLogger before("A");
    AppLogger::setDefaultSubsystem("com.example.other");
    AppLogger after("B");
    AppLogger::setDefaultSubsystem(original);
    EXPECT_EQ(before.subsystem(), "com.halvora");
    EXPECT_EQ(after.subsystem(), "com.example.other");
    EXPECT_EQ(AppLogger("x.y", "C").subsystem(), "x.y");
}

TEST(AppLogger, OnlyWarningsAndWorseReachStandardError) {
    sonwright::testing::LogCapture capture;
    AppLogger logger("custom.subsystem", "HFTreeLister");
    ::testing::internal::CaptureStderr();
    logger.debug("d");
    logger.info("i");
    logger.notice("n");
    logger.warning("first line\nsecond line");
    logger.error("e");
    logger.fault("f");
    const std::string err = ::testing::internal::GetCapturedStderr();

    const std::regex line(R"(\[\d{2}:\d{2}:\d{2}\.\d{3}\] \[(WARN|ERROR|FAULT)\] \[Sonwright\.HFTreeLister\] .*)");
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < err.size()) {
        auto end = err.find('\n', start);
        lines.push_back(err.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 4u) << err;
    EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
    EXPECT_NE(lines[0].find("[WARN] [Sonwright.HFTreeLister] first line"), std::string::npos);
    EXPECT_EQ(lines[1], "second line");
    EXPECT_NE(lines[2].find("[ERROR]"), std::string::npos);
    EXPECT_NE(lines[3].find("[FAULT] [Sonwright.HFTreeLister] f"), std::string::npos);

    // Every level reaches the system log, with the logger's own subsystem and category.
    auto recorded = capture.lines();
    ASSERT_EQ(recorded.size(), 6u);
    EXPECT_EQ(recorded[3].level, AppLogger::Level::warning);
    EXPECT_EQ(recorded[3].category, "HFTreeLister");
}

}  // namespace
