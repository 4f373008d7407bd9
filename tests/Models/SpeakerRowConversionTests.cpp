#include "ModelsDatabaseFixture.hpp"

#include "Database/RecordCoding.hpp"
#include "Models/SpeakerRowConversion.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

Blob floatBlob(std::initializer_list<float> values, std::size_t extraBytes = 0) {
    Blob out(values.size() * sizeof(float) + extraBytes, 0xAB);
    std::memcpy(out.data(), std::data(values), values.size() * sizeof(float));
    return out;
}

SpeakerRecord profileRow(std::optional<Blob> blob, std::optional<std::int64_t> dimension, std::int64_t count) {
    SpeakerRecord r;
    r.id = Uuid::random().string();
    r.displayName = "Ada";
    r.embedding = std::move(blob);
    r.embeddingDimension = dimension;
    r.centroidCount = count;
    return r;
}

}  // namespace

class SpeakerRowConversionTest : public ModelsDatabaseTest {};

TEST_F(SpeakerRowConversionTest, ProfileSurvivesItsRowInARealFile) {
    const Uuid lastMeeting = addMeeting();
    Speaker ada;
    ada.id = Uuid::random();
    ada.displayName = "Ada";
    ada.isPrimaryUser = true;
    ada.centroids = std::vector<std::vector<float>>{{1.5F, -2.0F}, {0.25F, 3.0F}};
    ada.embeddingDimension = 2;
    ada.sampleCount = 7;
    ada.lastSeenMeetingId = lastMeeting;
    ada.nameSource = SpeakerNameSource::userTyped;
    ada.createdAt = Instant{700'000'000.25};
    ada.updatedAt = Instant{700'000'100.5};

    const auto record = makeSpeakerRecord(ada);
    ASSERT_TRUE(record.embedding);
    EXPECT_EQ(*record.embedding, floatBlob({1.5F, -2.0F, 0.25F, 3.0F}));
    EXPECT_EQ(record.centroidCount, 2);
    EXPECT_EQ(record.id, ada.id.string());
    EXPECT_EQ(record.nameSource, "userTyped");
    write([&] { insertRecord(db(), record); });

    EXPECT_EQ(db().fetchInt("SELECT pool_meeting_highwater FROM speakers WHERE id = ?", {record.id}), 0);
    EXPECT_EQ(db().fetchInt("SELECT centroid_builder_version IS NULL FROM speakers WHERE id = ?", {record.id}), 1);
    const auto stored = fetchRecordById<SpeakerRecord>(db(), DatabaseValue(record.id));
    ASSERT_TRUE(stored);
    EXPECT_EQ(toSpeaker(*stored), ada);

    // No centroids at all: no blob, no count, and the value reads back absent rather than empty.
    Speaker bare = ada;
    bare.id = Uuid::random();
    bare.isPrimaryUser = false;
    bare.centroids = std::vector<std::vector<float>>{};
    bare.embeddingDimension.reset();
    bare.lastSeenMeetingId.reset();
    bare.nameSource.reset();
    const auto bareRecord = makeSpeakerRecord(bare);
    EXPECT_FALSE(bareRecord.embedding);
    EXPECT_EQ(bareRecord.centroidCount, 0);
    write([&] { insertRecord(db(), bareRecord); });
    const auto bareBack = toSpeaker(*fetchRecordById<SpeakerRecord>(db(), DatabaseValue(bareRecord.id)));
    ASSERT_TRUE(bareBack);
    EXPECT_FALSE(bareBack->centroids);
    EXPECT_FALSE(bareBack->nameSource);
    EXPECT_FALSE(bareBack->lastSeenMeetingId);
}

TEST_F(SpeakerRowConversionTest, CentroidBlobIsCheckedAgainstDimensionTimesCount) {
    struct Case {
        const char* name;
        std::optional<Blob> blob;
        std::optional<std::int64_t> dimension;
        std::int64_t count;
        std::optional<std::size_t> centroids;  // nothing: the profile is dropped
        const char* logged;                    // the tail of the malformed line, when dropped
    };
    const std::int64_t huge = std::int64_t{1} << 40;
    const std::vector<Case> cases{
        {"no blob keeps the dimension", std::nullopt, 4, 0, 0, nullptr},
        {"exact", floatBlob({1, 2, 3, 4, 5, 6, 7, 8}), 4, 2, 2, nullptr},
        {"partial float ignored", floatBlob({1, 2, 3, 4, 5, 6, 7, 8}, 3), 4, 2, 2, nullptr},
        {"one float short", floatBlob({1, 2, 3, 4, 5, 6, 7}), 4, 2, std::nullopt,
         "expected 8 Floats, got 7. Dropping profile."},
        {"empty blob", Blob{}, 1, 1, std::nullopt, "expected 1 Floats, got 0. Dropping profile."},
        {"product beyond 64 bits", floatBlob({1, 2}), huge, huge, std::nullopt, "got 2. Dropping profile."},
    };
    for (const auto& c : cases) {
        CapturedLog log;
        const auto row = profileRow(c.blob, c.dimension, c.count);
        const auto speaker = toSpeaker(row);
        const auto lines = log.matching("malformed centroid blob");
        if (c.centroids) {
            ASSERT_TRUE(speaker) << c.name;
            EXPECT_EQ(speaker->embeddingDimension, c.dimension) << c.name;
            EXPECT_EQ(speaker->centroids.value_or(std::vector<std::vector<float>>{}).size(), *c.centroids) << c.name;
            EXPECT_TRUE(lines.empty()) << c.name;
        } else {
            EXPECT_FALSE(speaker) << c.name;
            ASSERT_EQ(lines.size(), 1U) << c.name;
            EXPECT_EQ(lines[0].level, LogLevel::error);
            EXPECT_EQ(lines[0].category, "system");
            EXPECT_EQ(lines[0].message.rfind(
                          "⚠️ [SpeakerRecord] Speaker " + row.id + " has malformed centroid blob: ", 0),
                      0U)
                << lines[0].message;
            EXPECT_NE(lines[0].message.find(c.logged), std::string::npos) << lines[0].message;
        }
    }
    const auto exact = toSpeaker(profileRow(floatBlob({1, 2, 3, 4, 5, 6, 7, 8}), 4, 2));
    EXPECT_EQ(exact->centroids, (std::vector<std::vector<float>>{{1, 2, 3, 4}, {5, 6, 7, 8}}));
}

TEST_F(SpeakerRowConversionTest, UnparsableTextReadsAsAbsentAndABadIdDropsSilently) {
    auto row = profileRow(std::nullopt, std::nullopt, 0);
    row.lastSeenMeetingId = "not-a-meeting";
    row.nameSource = "LLM";
    row.isPrimaryUser = 5;
    row.id = "3f2a4c1e-9b7d-4e2f-8a1b-0c9d8e7f6a5b";  // lower case still parses
    const auto speaker = toSpeaker(row);
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->id.string(), "3F2A4C1E-9B7D-4E2F-8A1B-0C9D8E7F6A5B");
    EXPECT_FALSE(speaker->lastSeenMeetingId);
    EXPECT_FALSE(speaker->nameSource);
    EXPECT_TRUE(speaker->isPrimaryUser);

    CapturedLog log;
    row.id = "speaker-1";
    EXPECT_FALSE(toSpeaker(row));
    EXPECT_TRUE(log.matching("SpeakerRecord").empty());
}
