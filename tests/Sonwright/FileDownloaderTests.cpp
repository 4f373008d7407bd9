#include "Sonwright/Shared/Download/FileDownloader.hpp"

#include "Core/Clock.hpp"
#include "Core/Task.hpp"
#include "Sonwright/support/HubTestBase.hpp"

#include <future>
#include <mutex>

namespace fs = std::filesystem;
using namespace sonwright;
using sonwright::testing::HubTestBase;
using sonwright::testing::LoopbackHub;

namespace {

const std::string kFile = "/o/m/resolve/main/w.bin";

class FileDownloaderTest : public HubTestBase {
protected:
    FileDownloader::Outcome ensure(std::int64_t size, const DownloadConfig& config = DownloadConfig::defaultConfig(),
                                   BytesCallback onBytes = nullptr, std::stop_token stop = {}) {
        return FileDownloader::ensure({"w.bin", size}, "o/m", dest, true, config, std::nullopt, onBytes, stop);
    }
    fs::path dest = dir / "repo" / "w.bin";
    fs::path partial = dir / "repo" / "w.bin.partial";
    fs::path validator = dir / "repo" / "w.bin.partial.etag";
    std::string content = pattern(1000);
};

TEST_F(FileDownloaderTest, ExistingOrEmptyFilesNeedNoRequest) {
    write(dest, "short");
    EXPECT_EQ(ensure(1000), FileDownloader::Outcome::alreadyPresent);
    fs::remove(dest);
    EXPECT_EQ(ensure(0), FileDownloader::Outcome::createdEmpty);
    EXPECT_TRUE(fs::exists(dest));
    EXPECT_EQ(fs::file_size(dest), 0u);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(FileDownloaderTest, FreshDownloadKeepsNoPartialFilesAndReportsProgress) {
    hub.addFile("o/m", "w.bin", content);
    std::vector<std::int64_t> written;
    EXPECT_EQ(ensure(1000, DownloadConfig::defaultConfig(),
                     [&](std::int64_t w, std::int64_t total) {
                         written.push_back(w);
                         EXPECT_EQ(total, 1000);
                     }),
              FileDownloader::Outcome::downloaded);
    EXPECT_EQ(read(dest), content);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(validator));
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), 1000);
    EXPECT_TRUE(hub.requests().at(0).range.empty());
}

TEST_F(FileDownloaderTest, ResumesFromPartialFileWithItsValidator) {
    hub.addFile("o/m", "w.bin", content, "\"v1\"");
    write(partial, content.substr(0, 300));
    write(validator, "\"v1\"\n");
    std::vector<std::int64_t> written;
    ensure(1000, DownloadConfig::defaultConfig(), [&](std::int64_t w, std::int64_t) { written.push_back(w); });
    auto request = hub.requests().at(0);
    EXPECT_EQ(request.range, "bytes=300-");
    EXPECT_EQ(request.ifRange, "\"v1\"");
    EXPECT_EQ(read(dest), content);
    ASSERT_FALSE(written.empty());
    EXPECT_GT(written.front(), 300);
    EXPECT_EQ(logs.countContaining("Resuming w.bin from byte 300 (attempt 1)"), 1u);
}

TEST_F(FileDownloaderTest, ChangedFileRestartsFromZero) {
    hub.addFile("o/m", "w.bin", content, "\"v2\"");
    write(partial, std::string(300, 'Z'));
    write(validator, "\"v1\"");
    std::vector<std::int64_t> written;
    ensure(1000, DownloadConfig::defaultConfig(), [&](std::int64_t w, std::int64_t) { written.push_back(w); });
    EXPECT_EQ(read(dest), content);
    EXPECT_LE(written.front(), 1000);
    EXPECT_EQ(hub.requests().size(), 1u);
}

TEST_F(FileDownloaderTest, PartialWithoutValidatorIsDiscarded) {
    hub.addFile("o/m", "w.bin", content);
    write(partial, std::string(300, 'Z'));
    ensure(1000);
    EXPECT_TRUE(hub.requests().at(0).range.empty());
    EXPECT_EQ(read(dest), content);
}

TEST_F(FileDownloaderTest, CompletePartialFileIsMovedWithoutRequestUnlessItIsHtml) {
    write(partial, content);
    write(validator, "\"v1\"");
    EXPECT_EQ(ensure(1000), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(read(dest), content);
    EXPECT_TRUE(hub.requests().empty());

    fs::remove(dest);
    std::string html = "<!DOCTYPE html>" + pattern(985);
    write(partial, html);
    write(validator, "\"v1\"");
    hub.addFile("o/m", "w.bin", content);
    ensure(1000);
    EXPECT_EQ(read(dest), content);
    EXPECT_EQ(hub.requests().size(), 1u);
}

TEST_F(FileDownloaderTest, RejectedOrMisplacedResumeClearsPartialAndRetriesFromZero) {
    hub.addFile("o/m", "w.bin", content);
    struct Case {
        LoopbackHub::Scripted answer;
        std::string logged;
    };
    const Case cases[] = {
        {LoopbackHub::answer(416, ""), "server rejected resume range (416)"},
        // A 206 from byte 0 appended to 300 bytes would splice the file; it is refused.
        {LoopbackHub::answer(206, content, "application/octet-stream", {{"Content-Range", "bytes 0-999/1000"}}),
         "server resumed from byte 0 instead of 300"},
    };
    for (const auto& c : cases) {
        fs::remove(dest);
        const auto before = hub.requests().size();
        write(partial, std::string(300, 'Z'));
        write(validator, "\"v1\"");
        hub.script(kFile, c.answer);
        ensure(-1);  // no listed size, so no size check could catch a spliced file
        auto requests = hub.requests();
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_EQ(requests[before].range, "bytes=300-");
        EXPECT_TRUE(requests[before + 1].range.empty());
        EXPECT_EQ(read(dest), content);
        EXPECT_EQ(logs.countContaining(c.logged), 1u);
    }
}

TEST_F(FileDownloaderTest, TruncatedBodyIsResumedOnTheNextAttempt) {
    hub.addFile("o/m", "w.bin", content);
    LoopbackHub::Scripted cut;
    cut.truncateAfter = 400;
    hub.script(kFile, cut);
    ensure(1000);
    auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].range, "bytes=400-");
    EXPECT_EQ(read(dest), content);
}

// A short stall window is noticed when it ends, even while another transfer's longer window is
// still running on the shared watchdog queue.
TEST_F(FileDownloaderTest, StalledTransferIsCancelledAndResumed) {
    auto clock = std::make_shared<quillmere::ManualClock>();
    FileDownloader::ScopedStallWatchdogClock watchdogClock(clock);
    LoopbackHub::Scripted stall;
    stall.stallAfter = 100;
    // Waits (on the transfer's thread) until a transfer has its first 100 bytes and is stalled.
    auto stalledAt100 = [](std::promise<void>& reached) {
        return [&reached, done = std::make_shared<std::once_flag>()](std::int64_t written, std::int64_t) {
            if (written >= 100) std::call_once(*done, [&] { reached.set_value(); });
        };
    };

    const std::string other = pattern(1000, 'k');
    hub.addFile("o/m", "long.bin", other);
    hub.script("/o/m/resolve/main/long.bin", stall);
    std::promise<void> longStalled;
    auto longWindow = quillmere::Task<FileDownloader::Outcome>::run([&] {
        return FileDownloader::ensure({"long.bin", 1000}, "o/m", dir / "repo" / "long.bin", true,
                                      DownloadConfig::defaultConfig(), std::nullopt, stalledAt100(longStalled));
    });
    longStalled.get_future().wait();

    hub.addFile("o/m", "w.bin", content);
    hub.script(kFile, stall);
    std::promise<void> shortStalled;
    auto shortWindow = quillmere::Task<FileDownloader::Outcome>::run([&] {
        return ensure(1000, {30.0, 500, 0.3, 1}, stalledAt100(shortStalled));
    });
    shortStalled.get_future().wait();
    clock->advance(0.3);
    EXPECT_EQ(shortWindow.get(), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(read(dest), content);
    std::vector<std::string> ranges;
    for (const auto& request : hub.requests()) {
        if (request.path == kFile) ranges.push_back(request.range);
    }
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=100-"}));
    EXPECT_EQ(logs.countContaining("Download of w.bin stalled (<500 bytes in 0s); cancelling for retry."), 1u);
    EXPECT_EQ(logs.countContaining("stalled (no meaningful progress for 0s); cancelled for retry."), 1u);
    EXPECT_EQ(logs.countContaining("long.bin stalled"), 0u);

    hub.releaseStalls();
    EXPECT_EQ(longWindow.get(), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(read(dir / "repo" / "long.bin"), other);
}

TEST_F(FileDownloaderTest, StatusHandling) {
    hub.addFile("o/m", "w.bin", content);
    hub.script(kFile, LoopbackHub::answer(429, "slow down", "text/plain", {{"Retry-After", "1"}}));
    hub.script(kFile, LoopbackHub::answer(500, "oops", "text/plain"));
    ensure(1000);
    EXPECT_EQ(read(dest), content);
    EXPECT_EQ(hub.requests().size(), 3u);
    auto warnings = logs.messages(sonwright::AppLogger::Level::warning);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "Download attempt 1 for w.bin failed: Hugging Face rate limit encountered: Rate limited "
                           "while downloading w.bin (HTTP 429). Retrying in 1.0s.");

    fs::remove(dest);
    hub.script(kFile, LoopbackHub::answer(404, "{}"));
    try {
        ensure(1000);
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::downloadFailed);
        EXPECT_STREQ(e.what(), "Failed to download w.bin: The operation couldn't be completed. (HTTP error 404.)");
    }
    EXPECT_EQ(hub.requests().size(), 4u);
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(FileDownloaderTest, HtmlAnswersAreNeverCached) {
    for (int i = 0; i < 4; ++i) {
        hub.script(kFile, LoopbackHub::answer(200, "<html>busy</html>", "Text/HTML; Charset=UTF-8"));
    }
    try {
        ensure(1000);
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::invalidArtifact);
        EXPECT_EQ(e.reason(), "server returned Content-Type: text/html; charset=utf-8");
    }
    EXPECT_EQ(hub.requests().size(), 4u);
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(partial));
}

TEST_F(FileDownloaderTest, OfflineAndCancellation) {
    HFClient::setOfflineMode(true);
    EXPECT_THROW(ensure(1000), DownloadError);
    EXPECT_TRUE(hub.requests().empty());
    HFClient::setOfflineMode(false);

    hub.addFile("o/m", "w.bin", content);
    LoopbackHub::Scripted stall;
    stall.stallAfter = 200;
    hub.script(kFile, stall);
    std::stop_source source;
    try {
        ensure(
            1000, DownloadConfig::defaultConfig(),
            [&](std::int64_t written, std::int64_t) {
                if (written >= 200) source.request_stop();
            },
            source.get_token());
        FAIL();
    } catch (...) {
        EXPECT_TRUE(RetryPolicy::isCancellation(std::current_exception()));
    }
    EXPECT_EQ(hub.requests().size(), 1u);
    EXPECT_EQ(fs::file_size(partial), 200u);
    EXPECT_TRUE(fs::exists(validator));
    hub.releaseStalls();
}

TEST_F(FileDownloaderTest, FetchDataChecksAnswers) {
    hub.addFile("o/m", "config.json", "{\"a\":1}");
    const std::string url = hub.baseUrl() + "/o/m/resolve/main/config.json";
    EXPECT_EQ(FileDownloader::fetchData(url, "config", 4, 1.0), "{\"a\":1}");
    hub.script("/o/m/resolve/main/config.json", LoopbackHub::answer(200, "  <!doctype html>", "application/json"));
    try {
        FileDownloader::fetchData(url, "config", 1, 1.0);
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.reason(), "response body begins with HTML markup");
    }
}

}  // namespace
