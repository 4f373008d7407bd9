#include "Services/CrashReporter.hpp"

#include "OptInEndpointFixture.hpp"

#include "Core/AtomicFile.hpp"
#include "Core/MainQueue.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Services/TelemetryBuffer.hpp"
#include "Services/TelemetryService.hpp"
#include "Utilities/CapturedLog.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace quillmere;
using nlohmann::json;
using quillmere::testing::CapturedLog;
using quillmere::testing::TempDir;

namespace {

constexpr const char* token = quillmere::testing::optInAppToken;

class CrashReporterTest : public quillmere::testing::OptInEndpointTest {
protected:
    CrashReporterTest() {
        status = 204;
        serve("/api/crash-report", CrashReporter::endpointKey);
    }

    std::unique_ptr<CrashReporter> makeReporter() {
        CrashReporter::Dependencies deps;
        deps.defaults = &prefs;
        deps.buffer = &buffer;
        deps.mainQueue = &main;
        deps.dataDirectory = [this] { return std::optional<std::filesystem::path>(dir.path()); };
        deps.recordRequest = recorder();
        return std::make_unique<CrashReporter>(deps);
    }

    void consent(bool decided, bool crashes) {
        prefs.setBool("telemetryConsentDecided", decided);
        prefs.setBool("crashReportingEnabled", crashes);
    }
    std::vector<std::string> received() {
        std::vector<std::string> bodies;
        for (const auto& request : requests()) bodies.push_back(request.body);
        return bodies;
    }
    std::filesystem::path pendingFile() const { return dir / "pending-exception.json"; }
    std::filesystem::path bufferFile() const { return dir / "telemetry-buffer-crash.jsonl"; }
    void settle(CrashReporter& reporter) {
        main.drain();
        buffer.waitUntilIdle();
        main.drain();
        reporter.waitForPendingSends();
    }
};

TEST_F(CrashReporterTest, UnparseablePendingFileIsDeletedAndNeverSent) {
    CapturedLog log;
    consent(true, true);
    std::ofstream(pendingFile()) << "not json";
    auto reporter = makeReporter();
    reporter->start();
    settle(*reporter);
    EXPECT_FALSE(std::filesystem::exists(pendingFile()));
    EXPECT_TRUE(
        log.anyContains("ERROR|system|CrashReporter: pending exception file was unparseable (8 bytes); discarding"));
    EXPECT_TRUE(received().empty());
}

TEST_F(CrashReporterTest, UndecidedReportsWaitThenGoOutOneRequestEach) {
    CapturedLog log;
    std::ofstream(pendingFile()) << R"({"reportType":"uncaught_exception"})";
    auto reporter = makeReporter();
    reporter->start();
    reporter->reportTranscriptDegraded("capture_shed", {{"lost", "3"}});
    reporter->didReceiveDiagnostics({{100, 200, json{{"crash", 1}}}});
    settle(*reporter);
    EXPECT_FALSE(std::filesystem::exists(pendingFile()));
    const auto lines = readFile(bufferFile());
    ASSERT_TRUE(lines);
    EXPECT_EQ(std::count(lines->begin(), lines->end(), '\n'), 3);
    EXPECT_TRUE(received().empty());

    // Crash reporting on but no answer yet: a flush keeps everything in the buffer.
    consent(false, true);
    reporter->flushBufferedReports();
    settle(*reporter);
    EXPECT_TRUE(received().empty());
    EXPECT_TRUE(std::filesystem::exists(bufferFile()));

    consent(true, true);
    reporter->flushBufferedReports();
    settle(*reporter);
    // Sent all at once, so they may arrive in any order.
    auto sent = received();
    ASSERT_EQ(sent.size(), 3u);
    std::map<std::string, std::string> byType;
    for (const auto& body : sent) byType[json::parse(body)["reportType"]] = body;
    EXPECT_EQ(byType["uncaught_exception"], R"({"reportType":"uncaught_exception"})");  // as it was written
    const json degraded = json::parse(byType["transcript_degraded"]);
    EXPECT_EQ(degraded["reportType"], "transcript_degraded");
    EXPECT_EQ(degraded["diagnostics"],
              (json{{"type", "transcript_degraded"}, {"reason", "capture_shed"}, {"detail", {{"lost", "3"}}}}));
    for (const char* key : {"appVersion", "buildNumber", "osVersion", "buildChannel", "deviceHash", "timestamp"})
        EXPECT_TRUE(degraded.contains(key)) << key;
    const json diagnostic = json::parse(byType["diagnostic"]);
    EXPECT_EQ(diagnostic["windowStart"], "1970-01-01T00:01:40Z");
    EXPECT_EQ(diagnostic["diagnostics"], (json{{"crash", 1}}));
    EXPECT_EQ(requests().at(0).contentType, "application/json");
    EXPECT_EQ(requests().at(0).appToken, token);
    EXPECT_FALSE(std::filesystem::exists(bufferFile()));
    EXPECT_TRUE(log.anyContains("CrashReporter: flushed 3 buffered report(s)"));
    const auto records = logged();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].purpose, "Crash report (opt-in)");
    EXPECT_EQ(records[0].method, "POST");
    EXPECT_EQ(records[0].statusCode, 204);
}

TEST_F(CrashReporterTest, APendingReportWrittenOverSeveralLinesWaitsAndGoesOutWhole) {
    CapturedLog log;
    std::ofstream(pendingFile()) << "{\n  \"reportType\": \"uncaught_exception\",\n  \"diagnostics\": {\n"
                                    "    \"callStack\": \"0 a\\n1 b\"\n  }\n}\n";
    auto reporter = makeReporter();
    reporter->start();
    settle(*reporter);
    consent(true, true);
    reporter->flushBufferedReports();
    settle(*reporter);
    const auto sent = received();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], R"({"reportType":"uncaught_exception","diagnostics":{"callStack":"0 a\n1 b"}})");
    EXPECT_TRUE(log.anyContains("CrashReporter: flushed 1 buffered report(s)"));
}

TEST_F(CrashReporterTest, RefusedConsentDropsEverythingAndSaysSo) {
    CapturedLog log;
    consent(true, false);
    auto reporter = makeReporter();
    reporter->start();
    settle(*reporter);
    EXPECT_TRUE(log.anyContains("CrashReporter: dropped 0 buffered report(s); crash reporting disabled"));
    reporter->reportTranscriptDegraded("save_failed");
    settle(*reporter);
    EXPECT_TRUE(log.anyContains("CrashReporter: Received 1 payload(s), reporting disabled — skipping"));
    EXPECT_TRUE(received().empty());
}

TEST_F(CrashReporterTest, OnlyNoContentCountsAsDelivered) {
    CapturedLog log;
    consent(true, true);
    status = 200;
    auto reporter = makeReporter();
    reporter->reportTranscriptDegraded("enrichment_failed");
    settle(*reporter);
    EXPECT_TRUE(log.anyContains("ERROR|system|CrashReporter: Server returned 200"));
    const json body = json::parse(received().at(0));
    EXPECT_EQ(body["diagnostics"], (json{{"type", "transcript_degraded"}, {"reason", "enrichment_failed"}}));
    EXPECT_FALSE(log.anyContains(token));  // the token never reaches a log
}

TEST_F(CrashReporterTest, MetricPayloadsAreWrappedWithTheirType) {
    consent(true, true);
    auto reporter = makeReporter();
    reporter->didReceiveMetrics({{100, 200, json{{"cpu", 1}}}, {300, 400, json{{"cpu", 2}}}});
    settle(*reporter);
    std::map<std::string, json> byEnd;
    for (const auto& body : received()) {
        const json report = json::parse(body);
        EXPECT_EQ(report["reportType"], "metric");
        byEnd[report["windowEnd"]] = report["diagnostics"];
    }
    EXPECT_EQ(byEnd, (std::map<std::string, json>{
                         {"1970-01-01T00:03:20Z", json{{"type", "metric"}, {"payload", {{"cpu", 1}}}}},
                         {"1970-01-01T00:06:40Z", json{{"type", "metric"}, {"payload", {{"cpu", 2}}}}}}));
}

TEST_F(CrashReporterTest, EmptyDeliveryBeforeConsentWritesNothing) {
    CapturedLog log;
    auto reporter = makeReporter();
    reporter->didReceiveMetrics({});
    settle(*reporter);
    EXPECT_TRUE(log.anyContains("CrashReporter: buffered 0 payload(s) pending consent"));
    EXPECT_FALSE(std::filesystem::exists(bufferFile()));
}

// The crash handlers run in a child process that really dies. These tests keep no threads of
// their own, so the forked child cannot inherit a lock some other thread held.
int crashChild(const std::filesystem::path& folder, void (*crash)()) {
    const pid_t child = fork();
    if (child == 0) {
        CrashHandlers::install(folder);
        crash();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

[[noreturn]] void throwDeep(int depth) {
    if (depth == 0) throw std::runtime_error("deep failure");
    throwDeep(depth - 1);
}

TEST(CrashHandlersTest, UncaughtExceptionIsWrittenForTheNextLaunch) {
    TempDir dir;
    // On a thread of its own, so that no handler of the test framework catches it.
    const int status = crashChild(dir.path(), [] { std::thread([] { throwDeep(200); }).join(); });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    const auto bytes = readFile(dir / "pending-exception.json");
    ASSERT_TRUE(bytes);
    const json report = json::parse(*bytes);
    EXPECT_EQ(report["reportType"], "uncaught_exception");
    EXPECT_EQ(report["diagnostics"]["type"], "uncaught_exception");
    EXPECT_EQ(report["diagnostics"]["name"], "std::runtime_error");
    const std::string stack = report["diagnostics"]["callStack"];
    EXPECT_EQ(std::count(stack.begin(), stack.end(), '\n'), CrashHandlers::maxFrames - 1);
    EXPECT_EQ(bytes->find("deep failure"), std::string::npos);  // the reason stays out
}

TEST(CrashHandlersTest, FatalSignalIsWrittenAsValidJson) {
    TempDir dir;
    const int status = crashChild(dir.path(), [] { std::raise(SIGSEGV); });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const auto bytes = readFile(dir / "pending-exception.json");
    ASSERT_TRUE(bytes);
    const json report = json::parse(*bytes);
    EXPECT_EQ(report["diagnostics"]["name"], "SIGSEGV");
    EXPECT_EQ(report["reportType"], "uncaught_exception");
    const std::string timestamp = report["timestamp"];
    EXPECT_EQ(timestamp.size(), 20u);
    EXPECT_EQ(timestamp.back(), 'Z');
    // Each frame names its module and the offset in it, so the report can be symbolised.
    const std::string stack = report["diagnostics"]["callStack"];
    ASSERT_FALSE(stack.empty());
    EXPECT_NE(stack.find(" test_services_crash+0x"), std::string::npos) << stack;
    EXPECT_NE(stack.find(" libc.so.6+0x"), std::string::npos) << stack;
}

}  // namespace
