#include "Utilities/DiagnosticLogSink.hpp"
#include "Utilities/DiagnosticLogging.hpp"

#include "Core/AtomicFile.hpp"
#include "Utilities/CapturedLog.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <regex>

using namespace quillmere;
using quillmere::testing::CapturedLog;
using quillmere::testing::ScopedEnv;
using quillmere::testing::TempDir;
using quillmere::testing::XdgSandboxTest;

namespace {

class DiagnosticLinesTest : public XdgSandboxTest {};

TEST_F(DiagnosticLinesTest, AnnouncesTheDiagnosticFileWhenOn) {
    ScopedEnv diag("QUILLMERE_DIAG", "1");
    if (!DiagnosticLogging::isEnabled()) GTEST_SKIP() << "diagnostic logging was decided off earlier in this process";
    CapturedLog log;
    DiagnosticLogging::announceIfEnabled();
    auto lines = log.matching("Diagnostic file logging");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(INFO\|app\|🩺 Diagnostic file logging ENABLED → /.*/DiagnosticLogs/diag-.*\.log)")))
        << lines[0];
}

// A file-size limit makes the write fail the way a full disk does.
TEST(DiagnosticSinkLinesTest, FirstFailedWriteIsLoggedOnceAndStopsTheFile) {
    TempDir dir;
    CapturedLog log;
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    std::filesystem::path file;
    {
        DiagnosticLogSink sink(dir.path());
        ASSERT_TRUE(sink.flush(10));
        file = sink.fileURL();
        struct rlimit small = saved;
        small.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(sink.fileURL()) + 64);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        sink.write("app", "INFO", std::string(200, 'x'));
        sink.write("app", "INFO", "after the failure");
        ASSERT_TRUE(sink.flush(10));
        ::setrlimit(RLIMIT_FSIZE, &saved);
    }
    ::signal(SIGXFSZ, previous);
    EXPECT_EQ(log.matching("Diagnostic log write failed"),
              std::vector<std::string>{"ERROR|system|Diagnostic log write failed (disk full?) — file logging stopped: "
                                       "File too large"});
    EXPECT_EQ(readFile(file).value_or("").find("after the failure"), std::string::npos);
}

}  // namespace
