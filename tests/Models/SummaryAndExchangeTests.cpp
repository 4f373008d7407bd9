#include "Models/CorrectionOperation.hpp"
#include "Models/MeetingNote.hpp"
#include "Models/MeetingQA.hpp"
#include "Models/MeetingSummary.hpp"
#include "Utilities/DevLogger.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

using namespace quillmere;

namespace {

// Collects warnings so the lenient decoder's single warning can be checked.
class Warnings : public LogOutput {
public:
    Warnings() : override_(LogSwitches{true, false, false}, *this) {}
    void systemLog(LogLevel level, const std::string& category, const std::string& message, bool isPublic) override {
        std::lock_guard guard(mutex_);
        if (level == LogLevel::warning) lines.push_back({category, message, isPublic});
    }
    void mirror(const std::string&) override {}
    void file(const std::string&, const char*, const std::string&) override {}
    bool hasFile() const override { return false; }

    struct Line {
        std::string category, message;
        bool isPublic;
    };
    std::vector<Line> lines;

private:
    std::mutex mutex_;
    Log::ScopedOverride override_;
};

}  // namespace

TEST(MeetingSummaryTest, MinimalStoredTextDecodesAndReencodesWithThreeKeys) {
    auto summary = MeetingSummary::fromJSON(R"({"version":1,"summary":"Done","generatedAt":0,"extra":true})");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->generatedAt, Instant{0});
    EXPECT_FALSE(summary->overview || summary->actionItems || summary->semanticDescriptions ||
                 summary->transcriptRefined || summary->engine || summary->engineModel);
    const Json encoded = *summary;
    EXPECT_EQ(encoded.size(), 3U);
    EXPECT_EQ(*MeetingSummary::fromJSON(encoded.dump()), *summary);
}

TEST(MeetingSummaryTest, EmptyAndMissingActionItemListsStayDistinct) {
    auto empty = MeetingSummary::fromJSON(R"({"version":1,"summary":"","generatedAt":5,"actionItems":[]})");
    ASSERT_TRUE(empty && empty->actionItems);
    EXPECT_TRUE(empty->actionItems->empty());
    EXPECT_TRUE(Json(*empty).contains("actionItems"));
    auto missing = MeetingSummary::fromJSON(R"({"version":1,"summary":"","generatedAt":5})");
    EXPECT_FALSE(missing->actionItems);
    EXPECT_NE(*empty, *missing);
}

TEST(MeetingSummaryTest, BadActionItemsAreDroppedWithOneRedactedWarning) {
    Warnings warnings;
    auto summary = MeetingSummary::fromJSON(
        R"({"version":1,"summary":"s","generatedAt":1,"actionItems":[
            {"task":"first","owner":" Unassigned ","type":"EVENT","confidence":"maybe"},
            {"owner":"Ann"},
            {"task":"third","id":"not-a-uuid","ownerMeetingSpeakerId":"nope"}]})");
    ASSERT_TRUE(summary && summary->actionItems);
    ASSERT_EQ(summary->actionItems->size(), 2U);
    const auto& first = (*summary->actionItems)[0];
    EXPECT_EQ(first.task, "first");
    EXPECT_FALSE(first.owner);
    EXPECT_EQ(first.type, ActionItem::ItemType::event);
    EXPECT_EQ(first.confidence, ActionItem::Confidence::firm);
    EXPECT_EQ((*summary->actionItems)[1].task, "third");
    EXPECT_FALSE((*summary->actionItems)[1].ownerMeetingSpeakerId);

    std::vector<Warnings::Line> drops;
    for (const auto& line : warnings.lines) {
        if (line.message.find("MeetingSummary decode") != std::string::npos) drops.push_back(line);
    }
    ASSERT_EQ(drops.size(), 1U);
    EXPECT_EQ(drops[0].category, Log::refine().category());
    EXPECT_FALSE(drops[0].isPublic);
    EXPECT_NE(drops[0].message.find("dropped 1 of 3 action item(s) that would not decode; first: "), std::string::npos);
    EXPECT_NE(drops[0].message.find("task"), std::string::npos) << drops[0].message;

    auto none = MeetingSummary::fromJSON(R"({"version":1,"summary":"s","generatedAt":1,"actionItems":[1,"x"]})");
    ASSERT_TRUE(none && none->actionItems);
    EXPECT_TRUE(none->actionItems->empty());
}

TEST(MeetingSummaryTest, WholeDecodeFailsOnRequiredOrMistypedKeys) {
    for (const char* text : {
             R"({"version":1,"summary":"s","generatedAt":1,"actionItems":"none"})",
             R"({"version":1,"summary":"s"})",
             R"({"version":"1","summary":"s","generatedAt":1})",
             R"({"version":1,"summary":"s","generatedAt":1,"overview":7})",
             "not json",
         }) {
        EXPECT_FALSE(MeetingSummary::fromJSON(text)) << text;
    }
    auto refinedFalse =
        MeetingSummary::fromJSON(R"({"version":1,"summary":"s","generatedAt":1,"transcriptRefined":false})");
    auto refinedMissing = MeetingSummary::fromJSON(R"({"version":1,"summary":"s","generatedAt":1})");
    EXPECT_NE(*refinedFalse, *refinedMissing);
}

TEST(MeetingSummaryTest, StoredTextLeavesActionItemsOut) {
    MeetingSummary summary;
    summary.summary = "s";
    summary.actionItems = std::vector<ActionItem>{ActionItem{}};
    summary.actionItems->front().task = "t";
    auto stored = summary.storedText();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->find("actionItems"), std::string::npos);
    EXPECT_FALSE(MeetingSummary::fromJSON(*stored)->actionItems);
}

TEST(MeetingExchangeTest, QAOmitsAbsentFieldsAndDecodesStrictly) {
    MeetingQA qa{Uuid::random(), "who?", "Ann",        std::nullopt, MeetingQAIntent::question,
                 std::nullopt,   false,  Instant{100}, std::nullopt};
    const Json encoded = qa;
    EXPECT_FALSE(encoded.contains("extractedTerms") || encoded.contains("correctionType") ||
                 encoded.contains("noteId"));
    auto back = encoded.get<MeetingQA>();
    EXPECT_EQ(Json(back), encoded);

    Json wrongCase = encoded;
    wrongCase["intent"] = "Question";
    EXPECT_ANY_THROW(wrongCase.get<MeetingQA>());

    qa.intent = MeetingQAIntent::correction;
    qa.correctionType = CorrectionType::speakerRename;
    qa.noteId = Uuid::random();
    EXPECT_EQ(Json(qa)["correctionType"], "speaker_rename");
    EXPECT_EQ(Json(Json(qa).get<MeetingQA>()), Json(qa));
}

TEST(MeetingExchangeTest, ClassificationResponseDefaultsAndRequiredKeys) {
    auto parsed = Json::parse(R"({"intent":"metadata","extractedTerms":["budget"],"response":"Noted","operations":[]})")
                      .get<MeetingQAClassificationResponse>();
    EXPECT_EQ(parsed.cleanedInput, "");
    ASSERT_TRUE(parsed.operations);
    EXPECT_TRUE(parsed.operations->empty());
    EXPECT_ANY_THROW(Json::parse(R"({"intent":"metadata","response":"x"})").get<MeetingQAClassificationResponse>());
    EXPECT_ANY_THROW(
        Json::parse(R"({"intent":"metadata","extractedTerms":[]})").get<MeetingQAClassificationResponse>());
}

TEST(MeetingExchangeTest, NotesCompareAllFieldsAndHistoryMarkersHaveNoAnswer) {
    MeetingNote a{Uuid::random(), "Budget is 5k", {"budget"}, Instant{1}};
    MeetingNote b = a;
    b.authoredAt = Instant{2};
    EXPECT_NE(a, b);
    EXPECT_NE(std::hash<MeetingNote>{}(a), std::hash<MeetingNote>{}(b));
    EXPECT_EQ(Json(a).get<MeetingNote>(), a);

    auto marker = QAHistoryEntry::fromMarker(Uuid::random(), "Restored original", HistoryMarkerKind::restoredToOriginal,
                                             Instant{3});
    EXPECT_EQ(marker.answer(), "");
    EXPECT_FALSE(marker.intent);
    EXPECT_EQ(rawValue(*marker.marker), "restored_original");
}

TEST(CorrectionOperationTest, JsonFormKindReadingAndEquality) {
    CorrectionOperation factual{"factual", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(Json(factual).dump(), R"({"kind":"factual"})");
    EXPECT_EQ(Json::parse(R"({"kind":"ReNaMe","from":"A","to":"B"})").get<CorrectionOperation>().resolvedKind(),
              CorrectionOperation::Kind::rename);
    auto unknown = Json::parse(R"({"kind":"teleport"})").get<CorrectionOperation>();
    EXPECT_FALSE(unknown.resolvedKind());
    EXPECT_ANY_THROW(Json::parse(R"({"from":"A"})").get<CorrectionOperation>());
    EXPECT_ANY_THROW(Json::parse(R"({"kind":"merge","to":3})").get<CorrectionOperation>());

    EXPECT_NE((CorrectionOperation{"remove", {}, {}, "A"}), (CorrectionOperation{"remove", {}, {}, "B"}));
    EXPECT_NE(ResolvedCorrectionOp(ResolvedCorrection::Merge{"A", "B"}),
              ResolvedCorrectionOp(ResolvedCorrection::Swap{"A", "B"}));
    EXPECT_EQ(fromRawValue<CorrectionType>("Factual"), std::nullopt);
    EXPECT_EQ(fromRawValue<CorrectionType>("speaker_rename"), CorrectionType::speakerRename);
}
