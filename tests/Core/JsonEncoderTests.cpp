#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "Core/JsonEncoder.hpp"

using namespace quillmere;

TEST(JsonEncoderTest, DefaultSettingsAreCompactInsertionOrderWithEscapedSlashes) {
    Json j;
    j["path"] = "/tmp/a b/c.wav";
    j["whole"] = 1.0;
    j["tenth"] = 0.1;
    j["count"] = 3;
    j["negative"] = -2;
    j["flag"] = false;
    j["none"] = nullptr;
    j["text"] = "quote\" back\\ nl\n tab\t ctl\x01 é 😀";
    EXPECT_EQ(JsonEncoder().encode(j),
              R"({"path":"\/tmp\/a b\/c.wav","whole":1,"tenth":0.1,"count":3,"negative":-2,"flag":false,)"
              R"("none":null,"text":"quote\" back\\ nl\n tab\t ctl\u0001 é 😀"})");

    JsonEncoder::Options plainSlashes;
    plainSlashes.escapeSlashes = false;
    EXPECT_EQ(JsonEncoder(plainSlashes).encode(Json("a/b")), R"("a/b")");
    // What the encoder writes reads back to the same value.
    EXPECT_EQ(parseJson(JsonEncoder().encode(j)), j);
}

TEST(JsonEncoderTest, SortedKeysAndPrettyPrinting) {
    Json j;
    j["b"] = Json::array({1, true});
    j["a"] = {{"d", Json::object()}, {"c", Json::array()}, {"B", 2.5}};
    j["é"] = 1;
    j["z"] = 1;

    JsonEncoder::Options sorted;
    sorted.sortedKeys = true;
    EXPECT_EQ(JsonEncoder(sorted).encode(j), R"({"a":{"B":2.5,"c":[],"d":{}},"b":[1,true],"z":1,"é":1})");

    sorted.prettyPrinted = true;
    EXPECT_EQ(JsonEncoder(sorted).encode(j), "{\n"
                                             "  \"a\" : {\n"
                                             "    \"B\" : 2.5,\n"
                                             "    \"c\" : [],\n"
                                             "    \"d\" : {}\n"
                                             "  },\n"
                                             "  \"b\" : [\n"
                                             "    1,\n"
                                             "    true\n"
                                             "  ],\n"
                                             "  \"z\" : 1,\n"
                                             "  \"é\" : 1\n"
                                             "}");

    // An nlohmann::json object is already held in key order.
    nlohmann::json plain = {{"y", 1}, {"x", "1/2"}};
    EXPECT_EQ(JsonEncoder().encode(plain), R"({"x":"1\/2","y":1})");
}

TEST(JsonEncoderTest, DoublesInShortestRoundTripForm) {
    const std::pair<double, const char*> cases[] = {
        {1.0, "1"},
        {0.1, "0.1"},
        {100.0, "100"},
        {-2.5, "-2.5"},
        {123.456, "123.456"},
        {0.30000000000000004, "0.30000000000000004"},
        {1234567.0, "1234567"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {0.000123, "0.000123"},
        {9007199254740992.0, "9007199254740992"},
        {1e16, "10000000000000000"},
        {18014398509481984.0, "18014398509481984"},  // 2^54: the last plain one
        {18014398509481988.0, "1.8014398509481988e+16"},
        {2e16, "2e+16"},
        {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {0.0, "0"},
        {-0.0, "-0"},
        {762757567.123, "762757567.123"},
    };
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(JsonEncoder::formatDouble(value), text);
        EXPECT_EQ(std::strtod(JsonEncoder::formatDouble(value).c_str(), nullptr), value);
    }
    EXPECT_EQ(JsonEncoder().encode(Json(floatForJson(0.1f))), "0.1");
}

TEST(JsonEncoderTest, NonFiniteNumbersAndBrokenTextFailSafely) {
    Json j = {{"ok", 1}, {"bad", std::numeric_limits<double>::quiet_NaN()}};
    EXPECT_THROW(JsonEncoder().encode(j), JsonEncodingError);
    EXPECT_THROW(JsonEncoder().encode(Json(std::numeric_limits<double>::infinity())), JsonEncodingError);
    // Invalid UTF-8 cannot be written as JSON text; each bad sequence becomes U+FFFD.
    EXPECT_EQ(JsonEncoder().encode(Json(std::string("a\xFF"
                                                    "b"))),
              "\"a\xEF\xBF\xBD"
              "b\"");
}
