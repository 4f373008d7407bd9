#pragma once

#include "Core/MainQueue.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Services/NetworkLogStore.hpp"
#include "Services/TelemetryBuffer.hpp"
#include "Services/TelemetryService.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quillmere::testing {

inline constexpr const char* optInAppToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A loopback stand-in for one of the maker's opt-in endpoints, with its own defaults file,
// telemetry buffer and main queue: it keeps every request it receives and every network-log
// record the code under test makes.
class OptInEndpointTest : public ::testing::Test {
protected:
    struct Received {
        std::string body;
        std::string contentType;
        std::string appToken;
    };

    OptInEndpointTest() : prefs(dir / "prefs.json"), buffer(dir.path(), &main) {}

    // Answers POSTs at `path` with the status in `status`, and points the setting `endpointKey`
    // (and the app token's) at this server.
    void serve(const std::string& path, const char* endpointKey) {
        server.server().Post(path, [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            received.push_back({req.body, req.get_header_value("Content-Type"), req.get_header_value("X-App-Token")});
            res.status = status.load();
        });
        server.start();
        prefs.setString(endpointKey, server.baseUrl() + path);
        prefs.setString(TelemetryService::appTokenKey, optInAppToken);
    }

    std::function<void(const NetworkLogStore::Record&)> recorder() {
        return [this](const NetworkLogStore::Record& r) {
            std::lock_guard lock(mutex);
            records.push_back(r);
        };
    }

    std::vector<Received> requests() {
        std::lock_guard lock(mutex);
        return received;
    }
    std::vector<NetworkLogStore::Record> logged() {
        std::lock_guard lock(mutex);
        return records;
    }

    TempDir dir;
    MainQueue main;
    PreferenceStore prefs;
    TelemetryBuffer buffer;
    LoopbackHttpServer server;
    std::atomic<int> status{200};
    std::mutex mutex;
    std::vector<Received> received;
    std::vector<NetworkLogStore::Record> records;
};

}  // namespace quillmere::testing
