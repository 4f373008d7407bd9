#include <gtest/gtest.h>

#include "Platform/Crypto/Crypto.hpp"

using namespace quillmere::crypto;

namespace {
std::vector<std::uint8_t> repeated(std::uint8_t byte, std::size_t count) {
    return std::vector<std::uint8_t>(count, byte);
}
}  // namespace

TEST(CryptoTest, Sha256KnownAnswers) {
    const std::pair<std::string, const char*> vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [input, hex] : vectors) {
        SCOPED_TRACE(hex);
        EXPECT_EQ(sha256Hex(input), hex);
        EXPECT_EQ(hexEncode(sha256(input)), hex);
        // The same digest when the data arrives in uneven pieces.
        Sha256 incremental;
        for (std::size_t i = 0; i < input.size(); i += 4099)
            incremental.update(std::string_view(input).substr(i, 4099));
        EXPECT_EQ(hexEncode(incremental.finish()), hex);
    }
    Sha256 done;
    (void)done.finish();
    EXPECT_THROW(done.update("x"), CryptoError);
}

TEST(CryptoTest, HmacSha256Rfc4231Vectors) {
    struct Case {
        std::vector<std::uint8_t> key;
        std::string data;
        const char* mac;
    };
    const std::string k2 = "Jefe";
    const Case cases[] = {
        {repeated(0x0b, 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {std::vector<std::uint8_t>(k2.begin(), k2.end()), "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {repeated(0xaa, 20), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {repeated(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mac);
        EXPECT_EQ(hexEncode(hmacSha256(c.key, bytesOf(c.data))), c.mac);
    }
    // An empty key is a valid (if weak) key, not an error.
    EXPECT_EQ(hexEncode(hmacSha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(CryptoTest, HexRandomAndConstantTimeCompare) {
    EXPECT_EQ(hexDecode("00ff7Fa0"), (std::vector<std::uint8_t>{0x00, 0xFF, 0x7F, 0xA0}));
    EXPECT_EQ(hexDecode(""), std::vector<std::uint8_t>{});
    EXPECT_FALSE(hexDecode("abc").has_value());
    EXPECT_FALSE(hexDecode("zz").has_value());
    EXPECT_EQ(hexEncode(std::string_view("\x01\xab", 2)), "01ab");

    const auto a = randomBytes(32), b = randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(randomBytes(0).empty());

    EXPECT_TRUE(constantTimeEquals(a, a));
    EXPECT_FALSE(constantTimeEquals(a, b));
    EXPECT_FALSE(constantTimeEquals(a, std::span(a).first(31)));
    EXPECT_TRUE(constantTimeEquals({}, {}));
}
