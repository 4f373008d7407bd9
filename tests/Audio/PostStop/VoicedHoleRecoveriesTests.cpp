#include "Audio/PostStop/VoicedHoleRecoveries.hpp"
#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/SeamRepairCoordinator.hpp"
#include "PostStopTestSupport.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

// A re-decoding worker that never gets a decode done.
class FailingWorker : public RedecodeWorker {
public:
    void feedAudio(const std::vector<float>&) override {}
    std::vector<std::vector<StreamingToken>> finalizeAsUtterances() override {
        throw std::runtime_error("decode failed");
    }
};

class VoicedHoleRecoveriesTests : public ::testing::Test {
protected:
    VoicedHoleRecoveriesTests() {
        VoicedHoleServices s = VoicedHoleServices::standIns();
        s.createStreamingAsrWorker = [this](sonwright::AudioSource) -> std::unique_ptr<RedecodeWorker> {
            ++workers;
            return std::make_unique<FailingWorker>();
        };
        s.sharedVocabulary = [] { return std::optional<MergeVocabulary>(MergeVocabulary{}); };
        VoicedHoleServices::install(std::move(s));
    }
    ~VoicedHoleRecoveriesTests() override { VoicedHoleServices::install(VoicedHoleServices::standIns()); }

    std::vector<TranscriptionWord> recover(const std::vector<TranscriptionWord>& words, double audioSeconds) {
        return VoicedHoleRecoveries::voicedHoleRecoveries(
            words, std::make_shared<const InMemoryChannelAudio>(testing::tone(audioSeconds)),
            sonwright::AudioSource::system, "W Remote");
    }

    // Words every 4 s with 3.5 s voiced holes between them.
    static std::vector<TranscriptionWord> sparseWords(int count) {
        std::vector<TranscriptionWord> words;
        for (int i = 0; i < count; ++i) words.push_back({"w", 4.0 * i, 4.0 * i + 0.5, 0.9F});
        return words;
    }

    std::atomic<int> workers{0};
    testing::PostStopLog log;
};

TEST_F(VoicedHoleRecoveriesTests, FailedReDecodesRecoverNothingButAreCounted) {
    EXPECT_TRUE(recover(sparseWords(10), 40).empty());
    EXPECT_GT(workers, 0);
    const auto summary = log.first("] voicedHoleRecoveries: ");
    EXPECT_EQ(summary.rfind("\u23F1\uFE0F  [W Remote] voicedHoleRecoveries: ", 0), 0U) << summary;
    EXPECT_NE(summary.find("recovered 0 word(s)"), std::string::npos) << summary;
    const auto stretch = log.first("] stretch retry: ");
    // A failed stretched decode is retried (and paid for) but never counted as zero-yield.
    EXPECT_NE(stretch.find("1 under-yielding hole(s), 1 retried [0.50x×1], 0 declined (too wide), 15.0s extra "
                           "encoder, 1/1 fires yielded (0 zero-yield, 0.0s wasted), 0 word(s) admitted, 0 net word(s)"),
              std::string::npos)
        << stretch;
    EXPECT_EQ(log.count("stretch-hole"), 0U);
}

TEST_F(VoicedHoleRecoveriesTests, WithoutTheStretchRetryItsSummaryIsAllZeros) {
    testing::ScopedTunables off{{"QUILLMERE_ASR_REPAIR_STRETCH", "0"}};
    recover(sparseWords(10), 40);
    EXPECT_EQ(log.count("\u23F1\uFE0F  [W Remote] stretch retry: 0 under-yielding hole(s), 0 retried [], 0 declined "
                        "(too wide), 0.0s extra encoder, 0/0 fires yielded (0 zero-yield, 0.0s wasted), 0 word(s) "
                        "admitted, 0 net word(s) the normal tier missed"),
              1U);
}

TEST_F(VoicedHoleRecoveriesTests, NothingIsPlannedOrLoggedWhenTheWordsEndLongBeforeTheAudio) {
    // 10 s of words over 60 s of audio: the planning span is 11 s, whose budget fits no window.
    EXPECT_TRUE(recover({{"a", 0, 0.5, 0.9F}, {"b", 9.5, 10.0, 0.9F}}, 60).empty());
    EXPECT_EQ(workers, 0);
    EXPECT_EQ(log.count("voicedHoleRecoveries:"), 0U);
}

TEST_F(VoicedHoleRecoveriesTests, OneWordOrTheSwitchOffLoadsNothing) {
    EXPECT_TRUE(recover({{"a", 0, 0.5, 0.9F}}, 10).empty());
    testing::ScopedTunables off{{"QUILLMERE_ASR_VOICED_HOLE_REPAIR", "0"}};
    EXPECT_TRUE(recover(sparseWords(10), 40).empty());
    EXPECT_EQ(workers, 0);
}

TEST(VoicedHoleSpliceTests, KeepsOrderWhenNothingWasRecoveredAndSortsStablyOtherwise) {
    const std::vector<TranscriptionWord> words{{"b", 2, 3, 1}, {"a", 1, 2, 1}};
    EXPECT_EQ(VoicedHoleRecoveries::spliceRecoveries(words, {}), words);
    const auto merged = VoicedHoleRecoveries::spliceRecoveries(words, {{"new", 2, 2.5, 0.5F}});
    ASSERT_EQ(merged.size(), 3U);
    EXPECT_EQ(merged[0].word, "a");
    EXPECT_EQ(merged[1].word, "b");
    EXPECT_EQ(merged[2].word, "new");
}

}  // namespace
}  // namespace quillmere
