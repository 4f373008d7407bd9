#include "Sonwright/Shared/AppLogger.hpp"

#include "Sonwright/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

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
    logger.debug("d");
    logger.info("i");
    logger.notice("n");
    logger.warning("first line\nsecond line");
    logger.error("e");
    logger.fault("f");

    const auto console = capture.consoleLines();
    ASSERT_EQ(console.size(), 3u);
    const std::regex line(R"(\[\d{2}:\d{2}:\d{2}\.\d{3}\] \[(WARN|ERROR|FAULT)\] \[Sonwright\.HFTreeLister\] [^]*\n)");
    for (const auto& l : console) EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_NE(console[0].find("[WARN] [Sonwright.HFTreeLister] first line\nsecond line\n"), std::string::npos);
    EXPECT_NE(console[1].find("[ERROR]"), std::string::npos);
    EXPECT_NE(console[2].find("[FAULT] [Sonwright.HFTreeLister] f\n"), std::string::npos);

    // Every level reaches the system log, with the logger's own subsystem and category.
    auto recorded = capture.lines();
    ASSERT_EQ(recorded.size(), 6u);
    EXPECT_EQ(recorded[3].level, AppLogger::Level::warning);
    EXPECT_EQ(recorded[3].category, "HFTreeLister");
}

// The engine writes to the same destinations as the application: with a diagnostic log file,
// its lines are in it under "Sonwright.<category>"; the system log keeps debug lines only when
// asked to.
TEST(AppLogger, SharesTheApplicationsDestinations) {
    struct Output final : quillmere::LogOutput {
        std::vector<std::string> system, files;
        void systemLog(quillmere::LogLevel level, const std::string& tag, const std::string& message,
                       bool isPublic) override {
            system.push_back(std::string(quillmere::logLevelWord(level)) + "|" + tag + "|" + message +
                             (isPublic ? "" : "|private"));
        }
        void mirror(const std::string&) override {}
        void file(const std::string& category, const char* level, const std::string& message) override {
            files.push_back(category + "|" + level + "|" + message);
        }
        bool hasFile() const override { return true; }
    } output;
    quillmere::testing::ScopedEnv noDebug("SONWRIGHT_DEBUG_LOG", std::nullopt);
    quillmere::LogSink::ScopedOverride scope(output);
    AppLogger logger("x.y", "ModelRegistry");
    logger.debug("probe");
    logger.warning("slow");
    EXPECT_EQ(output.system, (std::vector<std::string>{"WARNING|x.y:ModelRegistry|slow|private"}));
    EXPECT_EQ(output.files, (std::vector<std::string>{"Sonwright.ModelRegistry|DEBUG|probe",
                                                      "Sonwright.ModelRegistry|WARNING|slow"}));
}

}  // namespace
