#include "App/LaunchArgumentGuard.hpp"
#include "App/LaunchDecision.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace quillmere {
namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

TEST(LaunchArgumentGuard, KnownFlagsAreDistinctAndInByteOrder) {
    const auto& list = LaunchArgumentGuard::kKnownFlagList;
    EXPECT_EQ(LaunchArgumentGuard::knownFlags().size(), 254u);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    EXPECT_TRUE(std::adjacent_find(list.begin(), list.end()) == list.end());
    for (const auto flag : list) EXPECT_TRUE(flag.starts_with("--")) << flag;
    // Byte order puts a prefix before its longer relatives.
    const auto batch = std::find(list.begin(), list.end(), "--batch");
    ASSERT_NE(batch, list.end());
    EXPECT_EQ(*(batch + 1), "--batch-channel");
}

TEST(LaunchArgumentGuard, PlainLaunchIgnoresProgramPathValuesAndSingleHyphenArguments) {
    using LaunchArgumentGuard::isPlainLaunch;
    EXPECT_TRUE(isPlainLaunch({"/usr/bin/quillmere"}));
    EXPECT_TRUE(isPlainLaunch({}));
    EXPECT_TRUE(isPlainLaunch({"quillmere", "-NSDocumentRevisionsDebugMode", "YES"}));
    EXPECT_TRUE(isPlainLaunch({"--mcp-server"}));  // index 0 is the program path
    EXPECT_FALSE(isPlainLaunch({"quillmere", "--mcp-server"}));
    EXPECT_FALSE(isPlainLaunch({"quillmere", "--data-dir", "/tmp/x"}));
    EXPECT_TRUE(isPlainLaunch({"quillmere", "--data-dir=/tmp/x"}));
}

TEST(LaunchArgumentGuard, UnrecognizedFlagsKeepOrderAndRepeats) {
    using LaunchArgumentGuard::unrecognizedFlags;
    using V = std::vector<std::string>;
    EXPECT_EQ(unrecognizedFlags({"--bogus", "--other", "--bogus"}), (V{"--bogus", "--other", "--bogus"}));
    EXPECT_EQ(unrecognizedFlags({"--out=x", "--HELP", "--out", "x", "-v", "--"}), (V{"--out=x", "--HELP", "--"}));
    EXPECT_TRUE(unrecognizedFlags({"--test-transcription", "--file", "a.wav", "-h"}).empty());
}

TEST(LaunchArgumentGuard, UsageTextLayout) {
    const auto plain = lines(LaunchArgumentGuard::usageMessage());
    ASSERT_EQ(plain.size(), 6u + 254u);
    EXPECT_EQ(plain[0], "Quillmere \u2014 usage:");
    EXPECT_EQ(plain[1], "  quillmere                     Launch the app normally");
    EXPECT_EQ(plain[2], "  quillmere --mcp-server         Run as an MCP server (headless)");
    EXPECT_EQ(plain[3], "  quillmere --help | -h          Show this message");
    EXPECT_EQ(plain[4], "");
    EXPECT_TRUE(plain[5].starts_with("Recognized test-mode / diagnostic flags ("));
    EXPECT_NE(plain[5].find("TestModeRunner.runIfNeeded()"), std::string::npos);
    EXPECT_TRUE(plain[5].ends_with("):"));
    EXPECT_EQ(plain[6], "  --allow-insecure");
    EXPECT_EQ(plain.back(), "  --yes");
    EXPECT_NE(LaunchArgumentGuard::usageMessage().back(), '\n');

    const auto headed = LaunchArgumentGuard::usageMessage({"--bogus", "--other", "--bogus"});
    EXPECT_TRUE(headed.starts_with("Unrecognized flag(s): --bogus, --other, --bogus\n\nQuillmere \u2014 usage:\n"));
}

TEST(LaunchDecision, Table) {
    struct Case {
        std::vector<std::string> arguments;
        bool start;
        int status;
        bool headed;
    };
    const std::vector<Case> cases = {
        {{}, true, 0, false},
        {{"--bogus", "--help"}, false, 0, false},
        {{"-h"}, false, 0, false},
        {{"-help"}, true, 0, false},
        {{"--bogus", "--other", "--bogus"}, false, 64, true},
        {{"--out=x"}, false, 64, true},
        {{"--HELP"}, false, 64, true},
        {{"-NSDocumentRevisionsDebugMode", "YES"}, true, 0, false},
        {{"--mcp-server"}, true, 0, false},
        {{"--data-dir", "/tmp/sandbox"}, true, 0, false},
    };
    for (const auto& c : cases) {
        const auto d = LaunchDecision::decide(c.arguments);
        SCOPED_TRACE(c.arguments.empty() ? std::string("(none)") : c.arguments.front());
        EXPECT_EQ(d.startApplication, c.start);
        if (c.start) {
            EXPECT_TRUE(d.output.empty());
            continue;
        }
        EXPECT_EQ(d.exitStatus, c.status);
        EXPECT_EQ(d.output.starts_with("Unrecognized flag(s): "), c.headed);
        EXPECT_NE(d.output.find("Quillmere \u2014 usage:"), std::string::npos);
    }
}

}  // namespace
}  // namespace quillmere
