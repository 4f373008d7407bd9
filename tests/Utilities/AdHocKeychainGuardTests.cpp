#include "Utilities/AdHocKeychainGuard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere {
namespace {

TEST(AdHocKeychainGuardTest, OverrideParsing) {
    using O = AdHocKeychainGuard::KeychainOverride;
    struct Case {
        const char* value;
        O expected;
    } cases[] = {{nullptr, O::none}, {"", O::none}, {" Yes\n", O::on}, {"TRUE", O::on},   {"1", O::on},
                 {"on", O::on},      {"0", O::off}, {"No", O::off},    {" off ", O::off}, {"maybe", O::none}};
    for (const auto& c : cases)
        EXPECT_EQ(AdHocKeychainGuard::parseOverride(c.value), c.expected) << (c.value ? c.value : "null");
}

TEST(AdHocKeychainGuardTest, SuppressionDecision) {
    using namespace AdHocKeychainGuard;
    const SigningInfo none{};
    const SigningInfo adHoc{true, std::string("app.quillmere"), std::nullopt};
    const SigningInfo release{false, std::string("app.quillmere"), std::string("TEAM123456")};
    const std::vector<std::string> plain{"quillmere"};
    const std::vector<std::string> mcp{"quillmere", "--verbose", "--mcp-server"};

    EXPECT_EQ(suppressionReason(KeychainOverride::none, none, false, plain),
              "untrusted signing identity (? / no team)");
    EXPECT_EQ(suppressionReason(KeychainOverride::none, adHoc, false, plain), "ad-hoc code signature");
    EXPECT_EQ(suppressionReason(KeychainOverride::on, release, true, plain), "QUILLMERE_NO_KEYCHAIN=1");
    EXPECT_EQ(suppressionReason(KeychainOverride::off, none, false, mcp), std::nullopt);
    EXPECT_EQ(suppressionReason(KeychainOverride::none, release, true, plain), std::nullopt);
    EXPECT_EQ(suppressionReason(KeychainOverride::none, release, true, mcp), "non-interactive run (--mcp-server)");

    EXPECT_TRUE(isTrusted(release, "TEAM123456"));
    EXPECT_FALSE(isTrusted(release, ""));
    EXPECT_FALSE(isTrusted(release, "OTHERTEAM1"));
    EXPECT_FALSE(isTrusted(adHoc, "TEAM123456"));
    EXPECT_FALSE(isTrusted(none, "TEAM123456"));

    EXPECT_EQ(nonInteractiveReason(std::vector<std::string>{"q", "--x", "--test-dictation", "--mcp-server"}),
              "--test-dictation");
    EXPECT_EQ(nonInteractiveReason(plain), "unknown");
    EXPECT_FALSE(isNonInteractive(std::vector<std::string>{"--mcp-server"}));  // the program path does not count
}

}  // namespace
}  // namespace quillmere
