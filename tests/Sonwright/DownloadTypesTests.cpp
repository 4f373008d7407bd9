#include "Sonwright/Shared/Download/ConcurrentProgress.hpp"
#include "Sonwright/Shared/Download/DownloadTypes.hpp"
#include "Sonwright/Shared/Download/RetryPolicy.hpp"

#include <system_error>

#include "Platform/Http/HttpClient.hpp"
#include "Sonwright/support/LogCapture.hpp"

#include <gtest/gtest.h>

using namespace sonwright;
using sonwright::testing::LogCapture;

namespace {

TEST(DownloadConfig, DefaultValues) {
    const auto& c = DownloadConfig::defaultConfig();
    EXPECT_EQ(c.timeout, 1800.0);
    EXPECT_EQ(c.minStallBytes, 1'048'576);
    EXPECT_EQ(c.stallWindow, 120.0);
    EXPECT_EQ(c.maxConcurrentFiles, 4);
}

TEST(DownloadError, Descriptions) {
    struct Case {
        DownloadError error;
        std::string text;
    };
    const Case cases[] = {
        {DownloadError::rateLimited(429, "Rate limited while downloading a.bin (HTTP 429)"),
         "Hugging Face rate limit encountered: Rate limited while downloading a.bin (HTTP 429)"},
        {DownloadError::downloadFailed("a.bin", std::make_exception_ptr(HTTPStatusError(404))),
         "Failed to download a.bin: The operation couldn't be completed. (HTTP error 404.)"},
        {DownloadError::modelNotFound("m.mlmodelc"), "Model file not found: m.mlmodelc"},
        {DownloadError::htmlErrorResponse("sub", "<html>"),
         "HuggingFace returned HTML instead of JSON for sub (rate limit or server issue): <html>"},
        {DownloadError::invalidArtifact("a.bin", "empty file"),
         "Downloaded artifact for a.bin is invalid (empty file); refusing to cache it."},
        {DownloadError::stalled("a.bin", 120.9),
         "Download of a.bin stalled (no meaningful progress for 120s); cancelled for retry."},
        {DownloadError::networkDisabled("download(x)"), "Sonwright offline mode: download(x) blocked"},
        {DownloadError::modelMissing("repo", {"a", "b"}),
         "Sonwright offline mode: required models missing for repo: a, b"},
        {DownloadError::modelMissing("repo", {}), "Sonwright offline mode: required models missing for repo: "},
        {DownloadError::invalidResponse(), "Received an invalid response from Hugging Face."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.what(), c.text);
}

// The error as the cause of a cause: caught and rethrown with context twice.
template <class E>
std::exception_ptr nestedTwice(E error) {
    try {
        try {
            try {
                throw error;
            } catch (...) {
                std::throw_with_nested(std::runtime_error("loading"));
            }
        } catch (...) {
            std::throw_with_nested(std::runtime_error("preparing"));
        }
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

TEST(RetryPolicy, RetryableAndCancellationClassification) {
    using quillmere::http::HttpError;
    auto ptr = [](auto e) { return std::make_exception_ptr(e); };
    struct Case {
        std::exception_ptr error;
        bool retryable;
        bool cancellation;
    };
    const Case cases[] = {
        {ptr(HttpError(HttpError::Kind::timedOut, "t")), true, false},
        {ptr(HttpError(HttpError::Kind::networkConnectionLost, "l")), true, false},
        {ptr(HttpError(HttpError::Kind::cannotConnectToHost, "c")), true, false},
        {ptr(HttpError(HttpError::Kind::badURL, "b")), false, false},
        {ptr(HttpError(HttpError::Kind::cancelled, "x")), false, true},
        {ptr(CancellationError()), false, true},
        {ptr(DownloadError::rateLimited(429, "m")), true, false},
        {ptr(DownloadError::stalled("p", 1)), true, false},
        {ptr(DownloadError::invalidArtifact("p", "r")), true, false},
        {ptr(DownloadError::downloadFailed("p", ptr(HTTPStatusError(503)))), true, false},
        {ptr(DownloadError::downloadFailed("p", ptr(HTTPStatusError(404)))), false, false},
        {ptr(DownloadError::downloadFailed("p", ptr(HttpError(HttpError::Kind::cancelled, "x")))), false, true},
        {ptr(DownloadError::modelNotFound("p")), false, false},
        {ptr(DownloadError::networkDisabled("op")), false, false},
        {ptr(std::runtime_error("other")), false, false},
        // The loop unwraps a hint before asking; the hint itself is no retryable error.
        {ptr(RetryPolicy::RetryAfterHint(ptr(DownloadError::rateLimited(429, "m")), 1)), false, false},
        // The URL-error rule applies to a transfer error itself, not to one under a failed download.
        {ptr(DownloadError::downloadFailed("p", ptr(HttpError(HttpError::Kind::timedOut, "t")))), false, false},
        {ptr(std::system_error(std::make_error_code(std::errc::operation_canceled))), false, true},
        {nestedTwice(std::system_error(std::make_error_code(std::errc::operation_canceled))), false, true},
        {nestedTwice(std::runtime_error("deep")), false, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(RetryPolicy::isRetryable(cases[i].error), cases[i].retryable) << "case " << i;
        EXPECT_EQ(RetryPolicy::isCancellation(cases[i].error), cases[i].cancellation) << "case " << i;
    }
}

class WithRetryTest : public ::testing::Test {
protected:
    void SetUp() override { RetryPolicy::setBackoffScaleForTesting(0.0); }
    void TearDown() override { RetryPolicy::setBackoffScaleForTesting(1.0); }
    AppLogger logger{"DownloadUtils"};
    LogCapture logs;
};

TEST_F(WithRetryTest, FirstSuccessRunsOnceAndLogsNothing) {
    int runs = 0;
    int result = RetryPolicy::withRetry("f", 4, 1.0, logger, [&](int) { return ++runs; });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(WithRetryTest, StopsAtOnceForLastAttemptOrNonRetryableError) {
    int runs = 0;
    EXPECT_THROW(RetryPolicy::withRetry("f", 1, 1.0, logger,
                                        [&](int) -> int {
                                            ++runs;
                                            throw DownloadError::stalled("f", 1);
                                        }),
                 DownloadError);
    EXPECT_EQ(runs, 1);
    runs = 0;
    EXPECT_THROW(RetryPolicy::withRetry("f", 4, 1.0, logger,
                                        [&](int) -> int {
                                            ++runs;
                                            throw DownloadError::downloadFailed(
                                                "f", std::make_exception_ptr(HTTPStatusError(404)));
                                        }),
                 DownloadError);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(WithRetryTest, ExponentialBackoffThenLastErrorUnwrapped) {
    std::vector<int> attempts;
    try {
        RetryPolicy::withRetry("model.bin", 4, 1.0, logger, [&](int attempt) -> int {
            attempts.push_back(attempt);
            throw RetryPolicy::RetryAfterHint(
                std::make_exception_ptr(DownloadError::rateLimited(429, "m" + std::to_string(attempt))), 0.0);
        });
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::rateLimited);
        EXPECT_EQ(e.message(), "m4");
    }
    EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3, 4}));
    auto warnings = logs.messages(AppLogger::Level::warning);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0],
              "Download attempt 1 for model.bin failed: Hugging Face rate limit encountered: m1. Retrying in 1.0s.");
    EXPECT_NE(warnings[1].find("Retrying in 2.0s."), std::string::npos);
    EXPECT_NE(warnings[2].find("Retrying in 4.0s."), std::string::npos);
}

TEST_F(WithRetryTest, ServerRetryAfterWinsWhenLongerAndIsCapped) {
    struct Case {
        double hint;
        std::string expected;
    };
    // The failing attempt is the second, so the exponential wait is 2 s.
    const Case cases[] = {{10, "Retrying in 10.0s (server Retry-After)."},
                          {1, "Retrying in 2.0s."},
                          {2, "Retrying in 2.0s."},
                          {120, "Retrying in 30.0s (server Retry-After)."}};
    for (const auto& c : cases) {
        LogCapture local;
        RetryPolicy::withRetry("x", 3, 1.0, logger, [&](int attempt) -> int {
            if (attempt == 1) throw DownloadError::stalled("x", 1);
            if (attempt == 2) {
                throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(DownloadError::rateLimited(503, "busy")),
                                                  c.hint);
            }
            return 0;
        });
        auto warnings = local.messages(AppLogger::Level::warning);
        ASSERT_EQ(warnings.size(), 2u);
        EXPECT_NE(warnings[1].find(c.expected), std::string::npos) << warnings[1];
        EXPECT_EQ(warnings[1].substr(warnings[1].size() - c.expected.size()), c.expected);
    }
}

TEST_F(WithRetryTest, CancelledWaitThrowsCancellation) {
    RetryPolicy::setBackoffScaleForTesting(1.0);
    std::stop_source source;
    source.request_stop();
    EXPECT_THROW(
        RetryPolicy::withRetry(
            "x", 4, 1.0, logger, [&](int) -> int { throw DownloadError::stalled("x", 1); }, source.get_token()),
        CancellationError);
}

TEST(ProgressReporters, LiveBytesAndConcurrentFractionsNeverDecrease) {
    std::vector<DownloadProgress> seen;
    ProgressReporter reporter{[&](const DownloadProgress& p) { seen.push_back(p); }, 0.5};
    auto live = reporter.liveBytesCallback(100, 400, 1, 3);
    live(100, -1);
    live(500, -1);  // capped at 1
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_DOUBLE_EQ(seen[0].fractionCompleted, 0.25);
    EXPECT_DOUBLE_EQ(seen[1].fractionCompleted, 0.5);
    EXPECT_EQ(seen[0].phase, DownloadPhase::downloading(1, 3));
    EXPECT_FALSE(ProgressReporter{}.liveBytesCallback(0, 1, 0, 1));

    seen.clear();
    ConcurrentProgress progress(ProgressReporter{[&](const DownloadProgress& p) { seen.push_back(p); }, 1.0}, 100, 2);
    auto a = progress.liveBytesCallback(0);
    auto b = progress.liveBytesCallback(1);
    a(40, 50);
    b(30, 50);
    progress.fileFinished(0, 50);  // a's in-flight 40 becomes 50 completed
    b(10, 50);                     // out-of-order report: must not lower the fraction
    progress.fileFinished(1, 50);
    double last = 0;
    for (const auto& p : seen) {
        EXPECT_GE(p.fractionCompleted, last);
        last = p.fractionCompleted;
    }
    EXPECT_DOUBLE_EQ(last, 1.0);
    EXPECT_EQ(seen.back().phase, DownloadPhase::downloading(2, 2));
}

TEST(ProgressReporters, ParallelFilesCountBytesInFlightAndCompleted) {
    std::vector<double> seen;
    auto handler = [&](const DownloadProgress& p) { seen.push_back(p.fractionCompleted); };
    ConcurrentProgress progress(ProgressReporter{handler, 1.0}, 200, 2);
    progress.liveBytesCallback(1)(100, 150);
    EXPECT_DOUBLE_EQ(seen.back(), 0.5);
    progress.fileFinished(0, 50);
    EXPECT_DOUBLE_EQ(seen.back(), 0.75);
    progress.liveBytesCallback(1)(0, 150);  // the second file restarts: the fraction holds
    EXPECT_DOUBLE_EQ(seen.back(), 0.75);

    // Without a byte total only completed files move the fraction.
    seen.clear();
    ConcurrentProgress counted(ProgressReporter{handler, 1.0}, 0, 4);
    counted.liveBytesCallback(0)(10, 10);
    EXPECT_TRUE(seen.empty());
    counted.fileFinished(0, 10);
    EXPECT_EQ(seen, (std::vector<double>{0.25}));
    EXPECT_FALSE(ConcurrentProgress(ProgressReporter{}, 10, 1).liveBytesCallback(0));
}

}  // namespace
