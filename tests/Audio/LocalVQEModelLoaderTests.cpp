#include "Audio/LocalVQEModelLoader.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Http/HttpClient.hpp"
#include "Utilities/CapturedLog.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/TempDirFixture.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace quillmere {
namespace {

using testing::CapturedLog;
using testing::ScopedEnv;

void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class LocalVQEModelLoaderTest : public testing::XdgSandboxTest {
protected:
    void SetUp() override {
        server.server().Get("/LocalVQE/resolve/main/localvqe-v1.2-1.3M-f32.gguf",
                            [this](const httplib::Request&, httplib::Response& response) {
                                std::unique_lock lock(mutex);
                                requests += 1;
                                changed.notify_all();
                                changed.wait(lock, [this] { return !hold; });
                                const int status = statuses.empty() ? 200 : statuses.front();
                                if (!statuses.empty() && statuses.size() > 1) statuses.erase(statuses.begin());
                                response.status = status;
                                response.set_content(body, "application/octet-stream");
                            });
        server.start();
    }

    // A loader against the loopback hub whose retries run at once, counting the waits.
    std::unique_ptr<LocalVQEModelLoader> loader(const std::string& expected) {
        LocalVQEModelLoader::Dependencies d;
        d.modelURL = server.baseUrl() + "/LocalVQE/resolve/main/localvqe-v1.2-1.3M-f32.gguf";
        d.expectedSha256 = expected;
        d.dataDirectory = [this] {
            std::filesystem::create_directories(dataHome() / "quillmere");
            return dataHome() / "quillmere";
        };
        d.retry = [this](int maxAttempts, int, int, const std::string&,
                         const RetryWithBackoff::ShouldRetry& shouldRetry, const std::function<void()>& operation,
                         std::stop_token) {
            for (int attempt = 1;; ++attempt) {
                try {
                    operation();
                    return;
                } catch (...) {
                    if (attempt >= maxAttempts || !shouldRetry(std::current_exception())) throw;
                    waits += 1;
                }
            }
        };
        d.recordRequest = [this](const NetworkLogStore::Record& r) {
            std::lock_guard lock(mutex);
            records.push_back(r);
        };
        d.signal = [this](const std::string& event, const TelemetryService::Properties& properties) {
            std::lock_guard lock(mutex);
            signals.emplace_back(event, properties);
        };
        return std::make_unique<LocalVQEModelLoader>(std::move(d));
    }

    std::filesystem::path installed() { return dataHome() / "quillmere" / LocalVQEModelLoader::fileName; }
    static std::string digest(const std::string& content) { return crypto::sha256Hex(content); }

    testing::LoopbackHttpServer server;
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;
    int requests = 0;
    int waits = 0;
    std::vector<int> statuses;
    std::string body = "echo canceller weights";
    std::vector<NetworkLogStore::Record> records;
    std::vector<std::pair<std::string, TelemetryService::Properties>> signals;
};

TEST_F(LocalVQEModelLoaderTest, PathOverrideIsAllOrNothingAndPresenceIgnoresIt) {
    std::filesystem::create_directories(dataHome() / "quillmere");
    const auto override = root() / "dev-model.gguf";
    {
        ScopedEnv path("QUILLMERE_LOCALVQE_MODEL_PATH", override.string());
        EXPECT_FALSE(LocalVQEModelLoader::isPresent());
        EXPECT_FALSE(LocalVQEModelLoader::resolveModelPath());
        writeFile(installed(), "installed");
        CapturedLog log;
        EXPECT_FALSE(LocalVQEModelLoader::resolveModelPath());  // never falls back to the data folder
        EXPECT_TRUE(LocalVQEModelLoader::isPresent());
        writeFile(override, "dev");
        EXPECT_EQ(LocalVQEModelLoader::resolveModelPath(), override.string());
        EXPECT_TRUE(log.anyContains("QUILLMERE_LOCALVQE_MODEL_PATH overrides the echo-cancellation model"));
    }
    ScopedEnv empty("QUILLMERE_LOCALVQE_MODEL_PATH", "");
    EXPECT_EQ(LocalVQEModelLoader::resolveModelPath(), installed().string());
}

TEST_F(LocalVQEModelLoaderTest, DownloadIsVerifiedInstalledAndLogged) {
    // A staging copy left by an interrupted install does not get in the way.
    std::filesystem::create_directories(dataHome() / "quillmere");
    writeFile(installed().string() + ".partial", "stale");
    auto l = loader(digest(body));
    EXPECT_EQ(l->ensureAvailable(), installed().string());
    EXPECT_EQ(readFile(installed()), body);
    EXPECT_FALSE(std::filesystem::exists(installed().string() + ".partial"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].purpose, "Model download (echo canceller)");
    EXPECT_EQ(records[0].method, "GET");
    EXPECT_EQ(records[0].content, NetworkContentClass::metadataOnly);
    EXPECT_EQ(records[0].statusCode, 200);
    EXPECT_EQ(records[0].responseBytes, static_cast<std::int64_t>(body.size()));
    EXPECT_FALSE(records[0].errorDescription);
    // Present now: no second request.
    EXPECT_EQ(l->ensureAvailable(), installed().string());
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(LocalVQEModelLoader::sha256Hex(installed()), digest(body));
}

TEST_F(LocalVQEModelLoaderTest, FailedDownloadsRetryOnlyServerErrorsAndReportOnce) {
    struct Case {
        std::vector<int> statuses;
        int requests;
        int waits;
        long status;
    };
    for (const auto& c : {Case{{404}, 1, 0, 404}, Case{{503}, 3, 2, 503}}) {
        SCOPED_TRACE(c.status);
        statuses = c.statuses;
        requests = waits = 0;
        records.clear();
        signals.clear();
        auto l = loader(digest(body));
        try {
            l->ensureAvailable();
            FAIL() << "no error";
        } catch (const LocalVQEModelLoaderError& error) {
            EXPECT_EQ(error.kind(), LocalVQEModelLoaderError::Kind::badResponse);
            EXPECT_EQ(error.status(), c.status);
            EXPECT_EQ(std::string(error.what()), "HuggingFace returned HTTP " + std::to_string(c.status));
        }
        EXPECT_EQ(requests, c.requests);
        EXPECT_EQ(waits, c.waits);
        ASSERT_EQ(records.size(), static_cast<std::size_t>(c.requests));
        EXPECT_EQ(records.back().statusCode, c.status);
        ASSERT_EQ(signals.size(), 1u);
        EXPECT_EQ(signals[0].first, "model.load.failed");
        EXPECT_EQ(signals[0].second,
                  (TelemetryService::Properties{
                      {"model", "localvqe"}, {"op", "download"}, {"error_type", "LocalVQEModelLoaderError"}}));
        EXPECT_FALSE(std::filesystem::exists(installed()));
    }
}

TEST_F(LocalVQEModelLoaderTest, WrongBytesAreDiscardedWithoutRetryOrInstall) {
    const std::string expected(64, 'a');
    auto l = loader(expected);
    try {
        l->ensureAvailable();
        FAIL() << "no error";
    } catch (const LocalVQEModelLoaderError& error) {
        EXPECT_EQ(error.kind(), LocalVQEModelLoaderError::Kind::sha256Mismatch);
        EXPECT_EQ(std::string(error.what()),
                  "SHA-256 mismatch (expected aaaaaaaaaaaa…, got " + digest(body).substr(0, 12) + "…)");
    }
    EXPECT_EQ(requests, 1);
    EXPECT_FALSE(std::filesystem::exists(installed()));
    EXPECT_FALSE(std::filesystem::exists(installed().string() + ".partial"));
}

TEST_F(LocalVQEModelLoaderTest, ConcurrentCallersShareOneDownload) {
    auto l = loader(digest(body));
    {
        std::lock_guard lock(mutex);
        hold = true;
    }
    std::string first, second;
    std::thread a([&] { first = l->ensureAvailable(); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return requests == 1; });
    }
    // The first download is held at the server; the second caller either joins it or, if it
    // comes late, finds the installed file. Either way one request.
    std::thread b([&] { second = l->ensureAvailable(); });
    {
        std::lock_guard lock(mutex);
        hold = false;
    }
    changed.notify_all();
    a.join();
    b.join();
    EXPECT_EQ(first, installed().string());
    EXPECT_EQ(second, first);
    EXPECT_EQ(requests, 1);
}

TEST_F(LocalVQEModelLoaderTest, RedownloadReplacesTheFileOrPutsTheOldOneBack) {
    std::filesystem::create_directories(dataHome() / "quillmere");
    writeFile(installed(), "old weights");
    {
        auto l = loader(digest(body));
        EXPECT_EQ(l->redownload(), installed().string());
        EXPECT_EQ(readFile(installed()), body);
        EXPECT_FALSE(std::filesystem::exists(installed().string() + ".redownload-backup"));
    }
    writeFile(installed(), "old weights");
    server.stop();  // no network
    auto l = loader(digest(body));
    EXPECT_THROW(l->redownload(), http::HttpError);
    EXPECT_EQ(readFile(installed()), "old weights");
    EXPECT_FALSE(std::filesystem::exists(installed().string() + ".redownload-backup"));
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(records.back().errorDescription);
    EXPECT_FALSE(records.back().statusCode);
}

}  // namespace
}  // namespace quillmere
