#include "Utilities/DeviceIdentifier.hpp"

#include "Platform/Crypto/Crypto.hpp"

#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace quillmere {
namespace {

TEST(DeviceIdentifierTest, DerivedFromTheMachineIdWithAPrefix) {
    testing::TempDir dir;
    std::ofstream(dir / "machine-id") << "0123456789abcdef0123456789abcdef\n";
    const auto uuid = DeviceIdentifier::platformUUID(dir / "machine-id", dir / "missing");
    ASSERT_EQ(uuid, "0123456789abcdef0123456789abcdef");
    const std::string id = DeviceIdentifier::analyticsId(uuid);
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(id, DeviceIdentifier::analyticsId(uuid));         // stable
    EXPECT_NE(id, crypto::sha256Hex(std::string_view(*uuid)));  // not the plain digest
    EXPECT_EQ(std::string(DeviceIdentifier::prefix).size(), 22u);

    std::ofstream(dir / "empty") << "  \n";
    std::ofstream(dir / "dbus-id") << "fedcba";
    EXPECT_EQ(DeviceIdentifier::platformUUID(dir / "empty", dir / "dbus-id"), "fedcba");
    EXPECT_EQ(DeviceIdentifier::platformUUID(dir / "missing", dir / "empty"), std::nullopt);
    EXPECT_EQ(DeviceIdentifier::analyticsId(std::nullopt), "");
}

TEST(BuildChannelTest, ReceiptDecidesTheChannel) {
    testing::TempDir dir;
    std::ofstream(dir / "sandboxReceipt") << "r";
    std::ofstream(dir / "receipt") << "r";
    EXPECT_EQ(BuildChannels::detect(dir / "sandboxReceipt"), BuildChannel::testflight);
    EXPECT_EQ(BuildChannels::detect(dir / "receipt"), BuildChannel::appstore);
    EXPECT_EQ(BuildChannels::detect(dir / "gone"), BuildChannel::release);
    EXPECT_EQ(BuildChannels::detect(std::nullopt), BuildChannel::release);
    EXPECT_STREQ(BuildChannels::name(BuildChannels::current()), "release");
}

}  // namespace
}  // namespace quillmere
