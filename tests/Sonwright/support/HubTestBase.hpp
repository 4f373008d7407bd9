#pragma once

#include "Sonwright/Shared/Download/HFClient.hpp"
#include "Sonwright/Shared/Download/ModelRegistry.hpp"
#include "Sonwright/Shared/Download/RetryPolicy.hpp"

#include "Sonwright/support/LogCapture.hpp"
#include "Sonwright/support/LoopbackHub.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace sonwright::testing {

// A loopback hub as the registry's base URL, no token, no real waits between retries, and
// a temporary models folder.
class HubTestBase : public ::testing::Test {
protected:
    HubTestBase() {
        ModelRegistry::setBaseURL(hub.baseUrl());
        HFClient::setOfflineMode(false);
        RetryPolicy::setBackoffScaleForTesting(0.0);
    }
    ~HubTestBase() override {
        ModelRegistry::setBaseURL(std::nullopt);
        HFClient::setOfflineMode(false);
        RetryPolicy::setBackoffScaleForTesting(1.0);
    }

    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static void write(const std::filesystem::path& p, const std::string& content) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    static std::string pattern(std::size_t size, char seed = 'a') {
        std::string s(size, ' ');
        for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i % 23));
        return s;
    }

    quillmere::testing::ScopedEnv t1{"HF_TOKEN", std::nullopt};
    quillmere::testing::ScopedEnv t2{"HUGGING_FACE_HUB_TOKEN", std::nullopt};
    quillmere::testing::ScopedEnv t3{"HUGGINGFACEHUB_API_TOKEN", std::nullopt};
    LoopbackHub hub;
    quillmere::testing::TempDir dir;
    LogCapture logs;
};

}  // namespace sonwright::testing
