#include <gtest/gtest.h>

#include <unordered_set>

#include "Core/Json.hpp"
#include "Core/Uuid.hpp"

using quillmere::Json;
using quillmere::Uuid;

TEST(UuidTest, RandomIsVersion4WithRfcVariantAndDistinct) {
    std::unordered_set<Uuid> seen;
    for (int i = 0; i < 64; ++i) {
        const Uuid id = Uuid::random();
        EXPECT_EQ(id.bytes()[6] >> 4, 4);
        EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
        const std::string text = id.string();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text[14], '4');
        EXPECT_TRUE(seen.insert(id).second);
    }
}

TEST(UuidTest, ParseAcceptsEitherCaseAndFormatsUpperCase) {
    const char* canonical = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    for (const char* text : {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f",
                             "e621E1F8-c36C-495a-93Fc-0C247a3e6E5f"}) {
        SCOPED_TRACE(text);
        auto id = Uuid::parse(text);
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(id->string(), canonical);
        EXPECT_EQ(id->lowercaseString(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    }
    EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000")->isNil());
}

TEST(UuidTest, ParseRejectsAnythingButTheExactShape) {
    for (const char* text : {
             "",
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5",     // 35 characters
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF",   // 37
             "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",  // braces
             "E621E1F8C36C495A93FC0C247A3E6E5F",        // no dashes
             "E621E1F8-C36C-495A-93FC0-C247A3E6E5F",    // dash in the wrong place
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",    // not hex
             " E621E1F8-C36C-495A-93FC-0C247A3E6E5F",   // white space
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5F ",
             "E621E1F8-C36C-495A-93FC+0C247A3E6E5F",
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Uuid::parse(text).has_value());
    }
}

TEST(UuidTest, JsonIsUpperCaseTextAndDecodingRejectsJunk) {
    const Uuid id = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    Json j = id;
    EXPECT_EQ(j, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(Json("e621e1f8-c36c-495a-93fc-0c247a3e6e5f").get<Uuid>(), id);
    EXPECT_ANY_THROW(Json("not-a-uuid").get<Uuid>());
    EXPECT_ANY_THROW(Json(42).get<Uuid>());
    EXPECT_LT(*Uuid::parse("00000000-0000-0000-0000-000000000001"), id);
}
