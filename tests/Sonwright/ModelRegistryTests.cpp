#include "Sonwright/Shared/Download/ModelRegistry.hpp"

#include "Sonwright/Shared/Download/FileDownloader.hpp"
#include "Sonwright/Shared/Download/HFClient.hpp"
#include "Sonwright/Shared/Download/ModelHub.hpp"

#include "Sonwright/support/LogCapture.hpp"
#include "Sonwright/support/LoopbackHub.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

using namespace sonwright;
using quillmere::testing::ScopedEnv;
using sonwright::testing::LogCapture;
using sonwright::testing::LoopbackHub;

namespace {

// No written base URL, no overrides and no registry variables around each test.
class ModelRegistryTest : public ::testing::Test {
protected:
    ModelRegistryTest() {
        ModelRegistry::setBaseURL(std::nullopt);
        ModelRegistry::setRepoOverrides({});
    }
    ~ModelRegistryTest() override {
        ModelRegistry::setBaseURL(std::nullopt);
        ModelRegistry::setRepoOverrides({});
    }
    ScopedEnv a{"REGISTRY_URL", std::nullopt}, b{"MODEL_REGISTRY_URL", std::nullopt};
    ScopedEnv hosts{"SONWRIGHT_HUB_TOKEN_HOSTS", std::nullopt};
};

TEST_F(ModelRegistryTest, BaseUrlSources) {
    EXPECT_EQ(ModelRegistry::resolveModel("owner/model", "config.json"),
              "https://huggingface.co/owner/model/resolve/main/config.json");
    ScopedEnv c("MODEL_REGISTRY_URL", "http://second.test");
    EXPECT_EQ(ModelRegistry::baseURL(), "http://second.test");
    ScopedEnv d("REGISTRY_URL", "http://first.test");
    EXPECT_EQ(ModelRegistry::baseURL(), "http://first.test");
    ModelRegistry::setBaseURL("http://written.test/");
    EXPECT_EQ(ModelRegistry::apiModels("o/m", "tree/main"), "http://written.test//api/models/o/m/tree/main");
}

TEST_F(ModelRegistryTest, UrlsOverridesAndInvalidStrings) {
    ModelRegistry::setBaseURL("http://hub.test");
    ModelRegistry::setRepoOverrides({{"a", "x"}, {"a/b", "y/z"}, {"OldOwner", "mirror/NewOwner"}});
    EXPECT_EQ(ModelRegistry::mapRepoPath("a/b/c"), "y/z/c");
    EXPECT_EQ(ModelRegistry::mapRepoPath("a"), "x");
    EXPECT_EQ(ModelRegistry::mapRepoPath("OldOwner/model-a"), "mirror/NewOwner/model-a");
    EXPECT_EQ(ModelRegistry::mapRepoPath("OldOwnerX/model-a"), "OldOwnerX/model-a");
    EXPECT_EQ(ModelRegistry::resolveModel("a/q", "f.bin"), "http://hub.test/x/q/resolve/main/f.bin");
    // Datasets are never mapped.
    EXPECT_EQ(ModelRegistry::apiDatasets("a/d", "tree/main"), "http://hub.test/api/datasets/a/d/tree/main");
    EXPECT_EQ(ModelRegistry::resolveDataset("a/d", "x.json"), "http://hub.test/datasets/a/d/resolve/main/x.json");
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("a/d"), "http://hub.test/datasets/a/d/resolve/main");
    try {
        ModelRegistry::resolveModel("o/m", "a file.bin");
        FAIL();
    } catch (const ModelRegistry::Error& e) {
        EXPECT_STREQ(e.what(), "Invalid URL construction: http://hub.test/o/m/resolve/main/a file.bin");
    }
}

TEST_F(ModelRegistryTest, ProxySettingsFromEnvironment) {
    LogCapture logs;
    {
        ScopedEnv a("https_proxy", "http://proxy.test"), b("http_proxy", "http://user:pw@proxy.test:3128");
        auto proxies = ModelRegistry::configureProxySettings();
        ASSERT_TRUE(proxies);
        EXPECT_EQ(*proxies, (ModelRegistry::ProxySettings{
                                {"HTTPEnable", true}, {"HTTPProxy", std::string("proxy.test")}, {"HTTPPort", 3128}}));
        EXPECT_EQ(logs.countContaining("Invalid HTTPS proxy URL: http://proxy.test"), 1u);
        EXPECT_EQ(logs.countContaining("Configured HTTP proxy: proxy.test:3128"), 1u);
    }
    {
        ScopedEnv a("https_proxy", "http://secure.test:8443"), b("http_proxy", "http://plain.test:3128");
        auto proxies = ModelRegistry::configureProxySettings();
        ASSERT_TRUE(proxies);
        EXPECT_EQ(proxies->size(), 6u);
        EXPECT_EQ(ModelRegistry::clientProxies(*proxies),
                  (std::map<std::string, std::string>{{"https", "secure.test:8443"}, {"http", "plain.test:3128"}}));
    }
    ScopedEnv a("https_proxy", std::nullopt), b("http_proxy", std::nullopt), c("HTTPS_PROXY", "http://upper.test:1");
    EXPECT_FALSE(ModelRegistry::configureProxySettings());
    const auto before = logs.lines().size();
    EXPECT_FALSE(ModelRegistry::parseProxyURL("http://p.test:1", "SOCKS"));
    EXPECT_EQ(logs.lines().size(), before);
}

TEST_F(ModelRegistryTest, HubTokenGoesOnlyToTheHubOrAHostTheUserNamed) {
    struct Case {
        std::optional<std::string> hosts;
        std::string url;
        bool token;
    };
    const Case cases[] = {
        {std::nullopt, "https://huggingface.co/o/m/resolve/main/x", true},
        {std::nullopt, "https://HuggingFace.co:443/api/models/o/m", true},
        {std::nullopt, "http://huggingface.co/o/m", false},  // never in the clear
        {std::nullopt, "https://huggingface.co.evil.test/o/m", false},
        {std::nullopt, "https://mirror.test/o/m", false},
        {"mirror.test", "https://mirror.test/o/m", true},
        {"other.test, MIRROR.test", "https://mirror.test:8443/o/m", true},
        {"mirror.test:8443", "https://mirror.test/o/m", false},
        {"mirror.test:8443", "https://mirror.test:8443/o/m", true},
        {"mirror.test", "not a url", false},
    };
    for (const auto& c : cases) {
        ScopedEnv env("SONWRIGHT_HUB_TOKEN_HOSTS", c.hosts);
        EXPECT_EQ(ModelRegistry::mayReceiveHubToken(c.url), c.token) << c.url << " " << c.hosts.value_or("-");
    }
}

TEST_F(ModelRegistryTest, ARegistryOverrideDownloadsWithoutTheToken) {
    LoopbackHub mirror;
    mirror.addFile("mirror/model", "config.json", "{}");
    ScopedEnv token("HF_TOKEN", "secret");
    ScopedEnv registry("REGISTRY_URL", mirror.baseUrl());
    ModelRegistry::setRepoOverrides({{"OldOwner", "mirror"}});
    HFClient::setOfflineMode(false);
    const std::string url = ModelRegistry::resolveModel("OldOwner/model", "config.json");
    EXPECT_EQ(ModelHub::fetchFile(url, "config", 1, 0), "{}");
    ASSERT_EQ(mirror.requests().size(), 1u);
    EXPECT_EQ(mirror.requests()[0].path, "/mirror/model/resolve/main/config.json");
    EXPECT_EQ(mirror.requests()[0].authorization, std::nullopt);

    const std::string hostPort = mirror.baseUrl().substr(mirror.baseUrl().find("://") + 3);
    ScopedEnv trusted("SONWRIGHT_HUB_TOKEN_HOSTS", hostPort);
    EXPECT_EQ(ModelHub::fetchFile(url, "config", 1, 0), "{}");
    EXPECT_EQ(mirror.requests().back().authorization, "Bearer secret");
}

}  // namespace
