#include "Utilities/DevLogger.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace quillmere {
namespace {

struct Captured {
    std::vector<std::string> system;  // "<level word>|<category>|<message>|<public>"
    std::vector<std::string> mirror;
    std::vector<std::string> file;  // "<category>|<level word>|<message>"
};

class CaptureOutput final : public LogOutput {
public:
    explicit CaptureOutput(bool withFile) : withFile_(withFile) {}
    void systemLog(LogLevel level, const std::string& category, const std::string& message, bool isPublic) override {
        seen.system.push_back(std::string(logLevelWord(level)) + "|" + category + "|" + message + "|" +
                              (isPublic ? "public" : "private"));
    }
    void mirror(const std::string& line) override { seen.mirror.push_back(line); }
    void file(const std::string& category, const char* levelWord, const std::string& message) override {
        seen.file.push_back(category + "|" + levelWord + "|" + message);
    }
    bool hasFile() const override { return withFile_; }
    Captured seen;

private:
    bool withFile_;
};

TEST(LogSwitchesTest, EnvironmentRules) {
    struct Case {
        const char* dev;
        const char* quiet;
        bool testHost;
        bool development;
        bool isQuiet;
    } cases[] = {
        {nullptr, nullptr, false, false, false},
        {"0", nullptr, false, true, false},  // presence alone turns development on
        {"", nullptr, false, true, false},
        {nullptr, nullptr, true, false, true},  // a test host is quiet by default
        {nullptr, "0", true, false, false},     // "0" turns quiet off even in a test host
        {nullptr, "", false, false, true},      // empty value turns quiet on
        {nullptr, "yes", false, false, true},
    };
    for (const auto& c : cases) {
        const auto s = LogSwitches::fromEnvironment(c.dev, c.quiet, c.testHost, false);
        EXPECT_EQ(s.development, c.development) << (c.dev ? c.dev : "(null)");
        EXPECT_EQ(s.quiet, c.isQuiet) << (c.quiet ? c.quiet : "(null)");
    }
}

TEST(DevLoggerTest, DebugRoutesAndLaziness) {
    struct Case {
        bool dev, quiet, diag;
        bool built, toSystem, toMirror, toFile;
    } cases[] = {
        {false, false, false, false, false, false, false},  // plain run: never even built
        {true, false, false, true, true, true, false},
        {true, true, true, true, false, false, true},      // quiet development with the file: file only
        {false, false, true, true, true, false, true},     // no development, file on: system log and file
        {false, true, false, false, false, false, false},  // test host without the file
    };
    for (const auto& c : cases) {
        CaptureOutput out(c.diag);
        Log::ScopedOverride scope(LogSwitches{c.dev, c.quiet, c.diag}, out);
        int calls = 0;
        Log::app().debug([&] {
            ++calls;
            return std::string("trace");
        });
        SCOPED_TRACE(testing::Message() << c.dev << c.quiet << c.diag);
        EXPECT_EQ(calls, c.built ? 1 : 0);
        EXPECT_EQ(out.seen.system.size(), c.toSystem ? 1u : 0u);
        EXPECT_EQ(out.seen.mirror.size(), c.toMirror ? 1u : 0u);
        ASSERT_EQ(out.seen.file.size(), c.toFile ? 1u : 0u);
        if (c.toFile) {
            EXPECT_EQ(out.seen.file[0], "app|DEBUG|trace");
        }
    }
}

TEST(DevLoggerTest, HigherLevelsAlwaysBuildAndIgnoreQuiet) {
    CaptureOutput out(false);
    Log::ScopedOverride scope(LogSwitches{false, true, false}, out);
    int calls = 0;
    Log::audio().info([&] {
        ++calls;
        return std::string("hello");
    });
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(out.seen.system.size(), 1u);
    EXPECT_EQ(out.seen.system[0], "INFO|audio|hello|private");
    EXPECT_TRUE(out.seen.mirror.empty());
}

TEST(DevLoggerTest, LevelsMarkersPrivacyAndCategories) {
    CaptureOutput out(true);
    Log::ScopedOverride scope(LogSwitches{true, true, true}, out);
    Log::ax().info("i");
    Log::system().notice(std::string("n"));
    Log::ui().warning("w-public");
    Log::ui().warning("w-redacted", true);
    Log::models().error("e");
    Log::backup().fault("f");

    const std::vector<std::string> system = {"INFO|accessibility|i|private", "NOTICE|system|n|private",
                                             "WARNING|ui|w-public|public",   "WARNING|ui|w-redacted|private",
                                             "ERROR|models|e|private",       "FAULT|backup|f|private"};
    EXPECT_EQ(out.seen.system, system);
    const std::vector<std::string> file = {"accessibility|INFO|i",  "system|NOTICE|n", "ui|WARNING|w-public",
                                           "ui|WARNING|w-redacted", "models|ERROR|e",  "backup|FAULT|f"};
    EXPECT_EQ(out.seen.file, file);

    ASSERT_EQ(out.seen.mirror.size(), 6u);
    const std::vector<std::string> bodies = {"[accessibility] i\n",           "[system] n\n",
                                             "[ui] \u26A0\uFE0F  w-public\n", "[ui] \u26A0\uFE0F  w-redacted\n",
                                             "[models] \u274C e\n",           "[backup] \U0001F525 f\n"};
    for (size_t i = 0; i < bodies.size(); ++i) {
        const std::string& line = out.seen.mirror[i];
        // "HH:MM:SS.mmm " then the body
        ASSERT_GT(line.size(), 13u);
        EXPECT_EQ(line[2], ':');
        EXPECT_EQ(line[8], '.');
        EXPECT_EQ(line.substr(13), bodies[i]);
    }
}

// A link with "%0A" in it, once decoded, must not start a forged line anywhere.
TEST(DevLoggerTest, ControlCharactersAreEscapedInEveryDestination) {
    CaptureOutput out(true);
    Log::ScopedOverride scope(LogSwitches{true, false, true}, out);
    const std::string forged = "quillmere://x\n12:00:00.000 [app] \u274C forged\r\x1b[2J\tend\u0085\u009b";
    Log::app().warning(forged);
    Log::app().debug(forged);
    const std::string escaped = "quillmere://x\\n12:00:00.000 [app] \u274C forged\\r\\x1b[2J\tend\\u0085\\u009b";
    EXPECT_EQ(out.seen.system,
              (std::vector<std::string>{"WARNING|app|" + escaped + "|public", "DEBUG|app|" + escaped + "|private"}));
    EXPECT_EQ(out.seen.file, (std::vector<std::string>{"app|WARNING|" + escaped, "app|DEBUG|" + escaped}));
    ASSERT_EQ(out.seen.mirror.size(), 2u);
    for (const auto& line : out.seen.mirror) {
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos);
    }
}

TEST(DevLoggerTest, StampTruncatesMilliseconds) {
    EXPECT_EQ(DevLogger::formatStamp(86400.0 * 3 + 23 * 3600 + 59 * 60 + 59.9996), "23:59:59.999");
    EXPECT_EQ(DevLogger::formatStamp(9 * 3600 + 5 * 60 + 3.25), "09:05:03.250");
    EXPECT_EQ(DevLogger::formatStamp(0.0), "00:00:00.000");
}

TEST(DevLoggerTest, ProcessFacts) {
    EXPECT_EQ(Log::subsystem(), "app.quillmere");
    EXPECT_TRUE(Log::isTestHost());
    EXPECT_EQ(Log::ax().category(), "accessibility");
}

}  // namespace
}  // namespace quillmere
