#include <gtest/gtest.h>

#include "Core/Base64.hpp"
#include "Core/Json.hpp"

using namespace quillmere;

namespace {

struct Note {
    Uuid id;
    std::string title;
    std::optional<double> score;
    Instant createdAt;
};

void to_json(Json& j, const Note& n) {
    j["id"] = n.id;
    j["title"] = n.title;
    setIfPresent(j, "score", n.score);
    j["createdAt"] = n.createdAt;
}

void from_json(const Json& j, Note& n) {
    n.id = requiredField<Uuid>(j, "id");
    n.title = requiredField<std::string>(j, "title");
    n.score = optionalField<double>(j, "score");
    n.createdAt = requiredField<Instant>(j, "createdAt");
}

JsonDecodingError::Kind decodeErrorKind(const char* text) {
    try {
        (void)parseJson(text).get<Note>();
    } catch (const JsonDecodingError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "decoded without error: " << text;
    return JsonDecodingError::Kind::dataCorrupted;
}

}  // namespace

TEST(JsonTest, RecordRoundTripLeavesOutEmptyOptionals) {
    Note note{*Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), "a/b", std::nullopt, Instant{12.5}};
    Json j = note;
    EXPECT_EQ(j.dump(), R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","title":"a/b","createdAt":12.5})");
    Note back = parseJson(j.dump()).get<Note>();
    EXPECT_EQ(back.id, note.id);
    EXPECT_EQ(back.title, "a/b");
    EXPECT_FALSE(back.score);
    EXPECT_EQ(back.createdAt, note.createdAt);

    // An escaped slash and unknown keys are fine; null reads as an absent optional.
    back = parseJson(R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","title":"a\/b","score":null,)"
                     R"("createdAt":1,"extra":[1]})")
               .get<Note>();
    EXPECT_EQ(back.title, "a/b");
    EXPECT_FALSE(back.score);

    // Optionals inside a list are written as null and read back.
    const std::vector<std::optional<int>> gaps{1, std::nullopt, 3};
    Json list = gaps;
    EXPECT_EQ(list.dump(), "[1,null,3]");
    EXPECT_EQ(list.get<std::vector<std::optional<int>>>(), gaps);
}

TEST(JsonTest, StrictDecodingReportsWhatWentWrong) {
    using Kind = JsonDecodingError::Kind;
    const std::string id = R"("id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F")";
    EXPECT_EQ(decodeErrorKind(R"({"title":"t","createdAt":1})"), Kind::keyNotFound);
    EXPECT_EQ(decodeErrorKind(("{" + id + R"(,"title":null,"createdAt":1})").c_str()), Kind::valueNotFound);
    EXPECT_EQ(decodeErrorKind(("{" + id + R"(,"title":5,"createdAt":1})").c_str()), Kind::typeMismatch);
    EXPECT_EQ(decodeErrorKind(("{" + id + R"(,"title":"t","score":"high","createdAt":1})").c_str()),
              Kind::typeMismatch);
    EXPECT_EQ(decodeErrorKind(R"({"id":"nope","title":"t","createdAt":1})"), Kind::typeMismatch);
    EXPECT_EQ(decodeErrorKind("[1,2]"), Kind::typeMismatch);
    EXPECT_EQ(decodeErrorKind("{\"id\":"), Kind::dataCorrupted);

    try {
        (void)requiredField<int>(parseJson("{}"), "count");
        FAIL();
    } catch (const JsonDecodingError& e) {
        EXPECT_EQ(e.key(), "count");
        EXPECT_STREQ(e.what(), "The data couldn't be read because it is missing.");
    }
    EXPECT_FALSE(tryParseJson("{trailing").has_value());
    EXPECT_TRUE(tryParseJson("[]").has_value());
}

TEST(JsonTest, LenientFieldsGiveNulloptForWrongTypes) {
    const Json j =
        parseJson(R"({"i":3,"f":1.0,"half":1.5,"big":300,"neg":-1,"s":"3","b":true,"n":null,"list":[1,"x"]})");
    EXPECT_EQ(lenientField<int>(j, "i"), 3);
    EXPECT_EQ(lenientField<int>(j, "f"), 1);  // an integral double is an integer
    EXPECT_EQ(lenientField<int>(j, "half"), std::nullopt);
    EXPECT_EQ(lenientField<int>(j, "s"), std::nullopt);  // no text-to-number conversion
    EXPECT_EQ(lenientField<int>(j, "b"), std::nullopt);
    EXPECT_EQ(lenientField<std::uint8_t>(j, "big"), std::nullopt);
    EXPECT_EQ(lenientField<unsigned>(j, "neg"), std::nullopt);
    EXPECT_EQ(lenientField<double>(j, "i"), 3.0);
    EXPECT_EQ(lenientField<std::string>(j, "i"), std::nullopt);
    EXPECT_EQ(lenientField<bool>(j, "i"), std::nullopt);
    EXPECT_EQ(lenientField<bool>(j, "b"), true);
    EXPECT_EQ(lenientField<std::string>(j, "n"), std::nullopt);
    EXPECT_EQ(lenientField<std::string>(j, "missing"), std::nullopt);
    EXPECT_EQ(lenientField<std::vector<int>>(j, "list"), std::nullopt);
    EXPECT_EQ(lenientField<int>(Json::array(), "i"), std::nullopt);
    EXPECT_EQ(lenientValue<Uuid>(Json("x")), std::nullopt);
    EXPECT_THROW((void)optionalField<int>(j, "s"), JsonDecodingError);
    EXPECT_EQ(optionalField<int>(j, "n"), std::nullopt);
}

TEST(JsonTest, Base64EncodingTableAndStrictDecoding) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(Base64::encode(std::string_view(plain)), encoded);
        EXPECT_EQ(Base64::decodeToString(encoded), plain);
    }
    const std::vector<std::uint8_t> binary{0x00, 0xFF, 0xFE, 0x3E, 0x3F};
    EXPECT_EQ(Base64::encode(binary), "AP/+Pj8=");
    EXPECT_EQ(Base64::decode("AP/+Pj8="), binary);
    EXPECT_EQ(dataFromJson(dataToJson(binary)), binary);

    for (const char* junk :
         {"Zg", "Zg=", "Z===", "====", "Zm9v\n", "Zm=v", "Zm9v====", "Zg==Zg==", "Zm9-", "Zm9_", " Zm9v"}) {
        SCOPED_TRACE(junk);
        EXPECT_FALSE(Base64::decode(junk).has_value());
    }
    EXPECT_FALSE(dataFromJson(Json(5)).has_value());
}
