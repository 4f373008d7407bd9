#include "Utilities/DiagnosticLogSink.hpp"
#include "Utilities/DiagnosticLogging.hpp"

#include "Platform/Preferences/PreferenceStore.hpp"
#include "Utilities/AppDefaults.hpp"
#include "Utilities/DevLogger.hpp"

#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace quillmere {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
}

pid_t deadPid() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

TEST(DiagnosticLoggingSwitch, OnlyTheSettingOrExactlyOneTurnsItOn) {
    EXPECT_FALSE(DiagnosticLogging::decide(false, nullptr));
    EXPECT_FALSE(DiagnosticLogging::decide(false, "true"));
    EXPECT_FALSE(DiagnosticLogging::decide(false, "yes"));
    EXPECT_TRUE(DiagnosticLogging::decide(false, "1"));
    EXPECT_TRUE(DiagnosticLogging::decide(true, "0"));  // the environment can only switch it on
}

class DiagnosticLogSinkTest : public testing::XdgSandboxTest {
protected:
    fs::path folder() const { return root() / "logs"; }
};

TEST_F(DiagnosticLogSinkTest, HeaderEntriesAndPrivateFile) {
    testing::ScopedEnv a("QUILLMERE_ZED", "z");
    testing::ScopedEnv b("QUILLMERE_ALPHA", "1");
    const mode_t previous = ::umask(0);
    DiagnosticLogSink sink(folder());
    ::umask(previous);
    struct stat folderStat {};
    ASSERT_EQ(::stat(folder().c_str(), &folderStat), 0);
    EXPECT_EQ(folderStat.st_mode & 0777, 0700u) << "the logs can hold transcript text";
    sink.write("ui", "INFO", "first line\nsecond line");
    sink.write("accessibility", "DEBUG", "debug text");
    ASSERT_TRUE(sink.flush(10));

    const auto name = sink.fileURL().filename().string();
    EXPECT_EQ(name.rfind("diag-app-", 0), 0u) << name;
    EXPECT_EQ(DiagnosticLogSink::ownerPid(name), getpid());
    struct stat st {};
    ASSERT_EQ(::stat(sink.fileURL().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto l = lines(readAll(sink.fileURL()));
    ASSERT_EQ(l.size(), 9u);
    EXPECT_EQ(l[0].rfind("# Quillmere diagnostic log — ", 0), 0u);
    EXPECT_NE(l[1].find(" mode=app pid=" + std::to_string(getpid())), std::string::npos) << l[1];
    EXPECT_EQ(l[1].rfind("# version=", 0), 0u);
    // Sorted by name; other variables of the environment may follow, but ours are in order.
    EXPECT_EQ(l[2].rfind("# flags=", 0), 0u);
    EXPECT_LT(l[2].find("QUILLMERE_ALPHA=1"), l[2].find("QUILLMERE_ZED=z"));
    EXPECT_EQ(l[3], "# NOTE: this file can include transcript text (your own content). It is");
    EXPECT_EQ(l[4], "# stored locally only; review before sharing with support.");
    // "yyyy-MM-dd HH:mm:ss.SSS [ui] INFO first line", then the second line alone.
    ASSERT_GT(l[6].size(), 24u);
    EXPECT_EQ(l[6].substr(23), " [ui] INFO first line");
    EXPECT_EQ(l[7], "second line");
    EXPECT_EQ(l[8].substr(23), " [accessibility] DEBUG debug text");
}

TEST_F(DiagnosticLogSinkTest, FlagsLineWithholdsSecretValues) {
    testing::ScopedEnv key("QUILLMERE_TEST_API_KEY", "sk-live-123");
    testing::ScopedEnv token("QUILLMERE_TELEMETRY_APP_TOKEN", "abcdef0123");
    testing::ScopedEnv keychain("QUILLMERE_NO_KEYCHAIN", "1");
    testing::ScopedEnv monkey("QUILLMERE_MONKEY", "banana");
    DiagnosticLogSink sink(folder());
    ASSERT_TRUE(sink.flush(10));
    const std::string flags = lines(readAll(sink.fileURL()))[2];
    EXPECT_NE(flags.find("QUILLMERE_TEST_API_KEY=<redacted>"), std::string::npos) << flags;
    EXPECT_NE(flags.find("QUILLMERE_TELEMETRY_APP_TOKEN=<redacted>"), std::string::npos) << flags;
    EXPECT_EQ(flags.find("sk-live-123"), std::string::npos);
    EXPECT_EQ(flags.find("abcdef0123"), std::string::npos);
    // Only whole words count: these are switches, shown as they are.
    EXPECT_NE(flags.find("QUILLMERE_NO_KEYCHAIN=1"), std::string::npos) << flags;
}

TEST_F(DiagnosticLogSinkTest, FlagsLineWithholdsSecretsWhateverTheirSpelling) {
    const std::vector<std::string> secrets = {
        "QUILLMERE_ACCESS_TOKENS",  "QUILLMERE_CLIENT_SECRETS", "QUILLMERE_OPENAIKEY",
        "QUILLMERE_api_key",        "QUILLMERE_SMTP_PASS",      "QUILLMERE_AUTH_BEARER",
        "QUILLMERE_SESSION_COOKIE", "QUILLMERE_AUTH",           "QUILLMERE_Api-Keys"};
    std::vector<std::unique_ptr<testing::ScopedEnv>> set;
    for (const auto& name : secrets) set.push_back(std::make_unique<testing::ScopedEnv>(name, "s3cr3t-" + name));
    testing::ScopedEnv shown("QUILLMERE_PASSIVE_MODE", "on");
    testing::ScopedEnv forged("QUILLMERE_NOTE", "x\n# flags=forged");
    DiagnosticLogSink sink(folder());
    ASSERT_TRUE(sink.flush(10));
    const auto header = lines(readAll(sink.fileURL()));
    const std::string flags = header[2];
    for (const auto& name : secrets) {
        EXPECT_NE(flags.find(name + "=<redacted>"), std::string::npos) << name << ": " << flags;
        EXPECT_EQ(flags.find("s3cr3t-" + name), std::string::npos) << flags;
    }
    EXPECT_NE(flags.find("QUILLMERE_PASSIVE_MODE=on"), std::string::npos) << flags;
    EXPECT_NE(flags.find("QUILLMERE_NOTE=x\\n# flags=forged"), std::string::npos) << flags;
    EXPECT_EQ(header[3].rfind("# NOTE:", 0), 0u);
}

TEST_F(DiagnosticLogSinkTest, FlagsLineWithoutVariables) {
    // Clear every QUILLMERE_ variable for this process.
    std::vector<std::unique_ptr<testing::ScopedEnv>> cleared;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        if (entry.rfind("QUILLMERE_", 0) == 0)
            cleared.push_back(std::make_unique<testing::ScopedEnv>(entry.substr(0, entry.find('=')), std::nullopt));
    }
    DiagnosticLogSink sink(folder());
    ASSERT_TRUE(sink.flush(10));
    EXPECT_EQ(lines(readAll(sink.fileURL()))[2], "# flags=(none)");
}

TEST_F(DiagnosticLogSinkTest, SizeCapWritesTheCrossingEntryThenTheMarkerThenNothing) {
    DiagnosticLogSink sink(folder(), 600);  // a little more than the header
    const std::string big(300, 'x');
    sink.write("app", "INFO", big);  // header + this entry passes 600
    sink.write("app", "INFO", "dropped");
    ASSERT_TRUE(sink.flush(10));
    const auto text = readAll(sink.fileURL());
    const auto l = lines(text);
    ASSERT_GE(l.size(), 2u);
    EXPECT_NE(l[l.size() - 2].find(big), std::string::npos);
    EXPECT_EQ(l.back(), "# SIZE CAP REACHED (600 bytes) — logging stopped");
    EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST_F(DiagnosticLogSinkTest, RetentionKeepsTwentyNewestYoungFilesAndLiveOwners) {
    fs::create_directories(folder());
    const pid_t dead = deadPid();
    const auto now = fs::file_time_type::clock::now();
    auto make = [&](const std::string& name, std::chrono::hours age) {
        std::ofstream(folder() / name) << "x";
        fs::last_write_time(folder() / name, now - age);
    };
    for (int i = 0; i < 25; ++i)
        make("diag-app-20260101-0000" + std::to_string(10 + i) + "-" + std::to_string(dead) + ".log",
             std::chrono::hours(i + 1));
    make("diag-app-live-" + std::to_string(getpid()) + ".log", std::chrono::hours(100));  // old position, live owner
    make("diag-mcp-old-" + std::to_string(dead) + ".log", std::chrono::hours(240));       // ten days old
    make("diag-app-nopid-abc.log", std::chrono::hours(200));                              // no owner, past 20
    make("diag-app-keep.txt", std::chrono::hours(500));                                   // other extension
    make("other-" + std::to_string(dead) + ".log", std::chrono::hours(500));              // other prefix

    DiagnosticLogSink sink(folder());  // prunes before creating its own file
    ASSERT_TRUE(sink.flush(10));

    int youngDead = 0;
    for (int i = 0; i < 25; ++i)
        youngDead += fs::exists(
            folder() / ("diag-app-20260101-0000" + std::to_string(10 + i) + "-" + std::to_string(dead) + ".log"));
    EXPECT_EQ(youngDead, 20);
    // The five oldest of them went.
    EXPECT_FALSE(fs::exists(folder() / ("diag-app-20260101-000034-" + std::to_string(dead) + ".log")));
    EXPECT_TRUE(fs::exists(folder() / ("diag-app-20260101-000010-" + std::to_string(dead) + ".log")));
    EXPECT_TRUE(fs::exists(folder() / ("diag-app-live-" + std::to_string(getpid()) + ".log")));
    EXPECT_FALSE(fs::exists(folder() / ("diag-mcp-old-" + std::to_string(dead) + ".log")));
    EXPECT_FALSE(fs::exists(folder() / "diag-app-nopid-abc.log"));
    EXPECT_TRUE(fs::exists(folder() / "diag-app-keep.txt"));
    EXPECT_TRUE(fs::exists(folder() / ("other-" + std::to_string(dead) + ".log")));
    EXPECT_TRUE(fs::exists(sink.fileURL()));
}

TEST_F(DiagnosticLogSinkTest, WriteFailureIsLoggedOnceAndStopsTheFile) {
    // A child process whose files may not grow past 700 bytes: the header fits, the next entry
    // does not, and every write after that fails.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct Capture final : LogOutput {
            std::vector<std::string> errors;
            std::mutex m;
            void systemLog(LogLevel level, const std::string& category, const std::string& message, bool) override {
                std::lock_guard lock(m);
                if (level == LogLevel::error) errors.push_back(category + ": " + message);
            }
            void mirror(const std::string&) override {}
            void file(const std::string&, const char*, const std::string&) override {}
            bool hasFile() const override { return false; }
        } capture;
        Log::ScopedOverride scope(LogSwitches{}, capture);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{700, 700};
        setrlimit(RLIMIT_FSIZE, &limit);
        DiagnosticLogSink sink(folder());
        sink.write("app", "INFO", std::string(400, 'x'));
        sink.write("app", "INFO", "after the failure");
        if (!sink.flush(30)) _exit(2);
        std::lock_guard lock(capture.m);
        if (capture.errors.size() != 1) _exit(3);
        if (capture.errors[0].rfind("system: Diagnostic log write failed (disk full?) — file logging stopped: ", 0) !=
            0)
            _exit(4);
        const auto text = readAll(sink.fileURL());
        if (text.find("after the failure") != std::string::npos) _exit(5);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DiagnosticLogSinkNames, OwnerPidFromName) {
    EXPECT_EQ(DiagnosticLogSink::ownerPid("diag-app-20260101-101010-4242.log"), 4242);
    EXPECT_EQ(DiagnosticLogSink::ownerPid("diag-app-nopid-abc.log"), std::nullopt);
    EXPECT_EQ(DiagnosticLogSink::ownerPid("diag--99999999999.log"), std::nullopt);
}

class DiagnosticCommandLineTest : public testing::XdgSandboxTest {};

TEST_F(DiagnosticCommandLineTest, EnableWinsAndDisableRemovesTheKey) {
    std::string out;
    EXPECT_EQ(DiagnosticLogging::handleCommandLine({"q", "--disable-diagnostics", "--enable-diagnostics"}, out), 0);
    const auto folder = (dataHome() / "quillmere" / "DiagnosticLogs").string();
    EXPECT_EQ(out, "diagnosticLogging: enabled\n"
                   "logDirectory: " +
                       folder +
                       "\n"
                       "note: restart Quillmere if it is running — logging starts at next launch\n"
                       "note: diagnostic logs can include transcript text (stored locally only)\n"
                       "STATUS: OK\n");
    EXPECT_TRUE(AppDefaults::standard().boolForKey("diagnosticLogging"));

    out.clear();
    EXPECT_EQ(DiagnosticLogging::handleCommandLine({"q", "--disable-diagnostics"}, out), 0);
    EXPECT_EQ(out, "diagnosticLogging: disabled (at next launch)\n"
                   "existing logs kept at: " +
                       folder +
                       " — delete that folder to remove them\n"
                       "STATUS: OK\n");
    EXPECT_FALSE(AppDefaults::standard().hasStoredValue("diagnosticLogging"));

    out.clear();
    EXPECT_EQ(DiagnosticLogging::handleCommandLine({"q", "--verbose"}, out), std::nullopt);
    EXPECT_TRUE(out.empty());
}

TEST_F(DiagnosticCommandLineTest, UnsavableSettingIsNotReportedAsSuccess) {
    fs::remove_all(configHome());
    std::ofstream(configHome()) << "a file where the config folder should be";
    std::string out;
    EXPECT_EQ(DiagnosticLogging::handleCommandLine({"q", "--enable-diagnostics"}, out), 1);
    EXPECT_EQ(out.find("STATUS: OK"), std::string::npos);
    EXPECT_NE(out.find("STATUS: FAILED"), std::string::npos);
}

}  // namespace
}  // namespace quillmere
