#include "Audio/EchoEnvironment.hpp"
#include "Audio/TokenFilters/PostStopFilterTunables.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>

namespace quillmere {
namespace {

using Field = std::function<double(const PostStopFilterTunables&)>;

struct Row {
    const char* variable;
    std::optional<std::string> value;  // nullopt: unset
    Field field;
    double expected;
};

template <class T>
Field read(T PostStopFilterTunables::*member) {
    return [member](const PostStopFilterTunables& t) { return static_cast<double>(t.*member); };
}

TEST(PostStopFilterTunablesTest, EachVariableParsesByItsRuleAndBadValuesGiveTheDefault) {
    using T = PostStopFilterTunables;
    const auto hangover = read(&T::postMeetingVadHangoverChunks);
    const auto threshold = read(&T::postMeetingVadThreshold);
    const auto minWords = read(&T::mutterRescueMinWords);
    const auto quiet = read(&T::mutterRefQuietSeconds);
    const auto sysLoud = read(&T::referenceBleedSysLoudDb);
    const auto mutter = read(&T::mutterRescueEnabled);
    const auto bleed = read(&T::referenceBleedFilterEnabled);
    const auto prune = read(&T::liveSystemPhantomPruneVadEnabled);
    const auto filterDebug = read(&T::postMeetingTokenFilterDebugEnabled);
    const auto bleedDebug = read(&T::referenceBleedFilterDebugEnabled);
    const auto gap = read(&T::wordIntegrityMaxGapSeconds);
    const auto coldSeconds = read(&T::vadColdStartRescueSeconds);
    const auto coldConfidence = read(&T::vadColdStartMinConfidence);
    const auto micCeil = read(&T::referenceBleedMicCeilDb);
    const auto gapDb = read(&T::referenceBleedGapDb);
    const auto mutterConfidence = read(&T::mutterRescueMinConfidence);
    const auto streaming = read(&T::streamingVadThreshold);

    const Row rows[] = {
        // Integers: a sign and digits only, then the range.
        {"QUILLMERE_POST_MEETING_VAD_HANGOVER", "21", hangover, 3},
        {"QUILLMERE_POST_MEETING_VAD_HANGOVER", "-1", hangover, 3},
        {"QUILLMERE_POST_MEETING_VAD_HANGOVER", "3.0", hangover, 3},
        {"QUILLMERE_POST_MEETING_VAD_HANGOVER", " 5", hangover, 3},
        {"QUILLMERE_POST_MEETING_VAD_HANGOVER", "+", hangover, 3},
        {"QUILLMERE_POST_MEETING_VAD_HANGOVER", "99999999999999999999", hangover, 3},
        {"QUILLMERE_POST_MEETING_VAD_HANGOVER", "0", hangover, 0},
        {"QUILLMERE_POST_MEETING_VAD_HANGOVER", "+7", hangover, 7},
        {"QUILLMERE_MUTTER_RESCUE_MIN_WORDS", "0", minWords, 2},
        {"QUILLMERE_MUTTER_RESCUE_MIN_WORDS", "20", minWords, 20},
        // Numbers: the whole text converts, bounds inclusive, NaN in no range.
        {"QUILLMERE_MUTTER_REF_QUIET_SECS", "30", quiet, 30},
        {"QUILLMERE_MUTTER_REF_QUIET_SECS", "30.5", quiet, 2},
        {"QUILLMERE_POST_MEETING_VAD_THRESHOLD", "1", threshold, 1},
        {"QUILLMERE_POST_MEETING_VAD_THRESHOLD", "1.01", threshold, 0.15f},
        {"QUILLMERE_POST_MEETING_VAD_THRESHOLD", "nan", threshold, 0.15f},
        {"QUILLMERE_POST_MEETING_VAD_THRESHOLD", "0.3 ", threshold, 0.15f},
        {"QUILLMERE_POST_MEETING_VAD_THRESHOLD", "", threshold, 0.15f},
        {"QUILLMERE_POST_MEETING_VAD_THRESHOLD", "0x1p-2", threshold, 0.25},
        {"QUILLMERE_REF_BLEED_SYS_LOUD_DB", "-90", sysLoud, -90},
        {"QUILLMERE_REF_BLEED_SYS_LOUD_DB", "-91", sysLoud, -40},
        {"QUILLMERE_REF_BLEED_SYS_LOUD_DB", "5", sysLoud, -40},
        {"QUILLMERE_REF_BLEED_MIC_CEIL_DB", "-20", micCeil, -20},
        {"QUILLMERE_REF_BLEED_MIC_CEIL_DB", "1", micCeil, -37},
        {"QUILLMERE_REF_BLEED_GAP_DB", "90", gapDb, 90},
        {"QUILLMERE_REF_BLEED_GAP_DB", "-1", gapDb, 25},
        {"QUILLMERE_VAD_COLDSTART_SECS", "2", coldSeconds, 2},
        {"QUILLMERE_VAD_COLDSTART_SECS", "-0.5", coldSeconds, 0},
        {"QUILLMERE_VAD_COLDSTART_CONF", "0.9", coldConfidence, 0.9f},
        {"QUILLMERE_VAD_COLDSTART_CONF", "1.5", coldConfidence, 0.85f},
        {"QUILLMERE_MUTTER_RESCUE_CONF", "0", mutterConfidence, 0},
        {"QUILLMERE_MUTTER_RESCUE_CONF", "x", mutterConfidence, 0.5f},
        {"QUILLMERE_STREAMING_VAD_THRESHOLD", "0.7", streaming, 0.7f},
        {"QUILLMERE_STREAMING_VAD_THRESHOLD", "2", streaming, 0.5f},
        // The word gap takes any number, negative and infinite ones included.
        {"QUILLMERE_WORD_INTEGRITY_MAX_GAP", "-1", gap, -1},
        {"QUILLMERE_WORD_INTEGRITY_MAX_GAP", "inf", gap, INFINITY},
        {"QUILLMERE_WORD_INTEGRITY_MAX_GAP", "2s", gap, 4},
        // Value switches compare exactly.
        {"QUILLMERE_MUTTER_RESCUE", "false", mutter, 1},
        {"QUILLMERE_MUTTER_RESCUE", "no", mutter, 1},
        {"QUILLMERE_MUTTER_RESCUE", "", mutter, 0},
        {"QUILLMERE_MUTTER_RESCUE", "0", mutter, 0},
        {"QUILLMERE_MUTTER_RESCUE", std::nullopt, mutter, 1},
        {"QUILLMERE_REF_BLEED_FILTER", "", bleed, 0},
        {"QUILLMERE_REF_BLEED_FILTER", " 0", bleed, 1},
        {"QUILLMERE_DISABLE_LIVE_SYSTEM_PHANTOM_PRUNE", "true", prune, 1},
        {"QUILLMERE_DISABLE_LIVE_SYSTEM_PHANTOM_PRUNE", "yes", prune, 1},
        {"QUILLMERE_DISABLE_LIVE_SYSTEM_PHANTOM_PRUNE", "1", prune, 0},
        // Presence switches: any value, even "0" or an empty one, is on.
        {"QUILLMERE_TOKEN_FILTER_DEBUG", "0", filterDebug, 1},
        {"QUILLMERE_TOKEN_FILTER_DEBUG", std::nullopt, filterDebug, 0},
        {"QUILLMERE_REF_BLEED_DEBUG", "", bleedDebug, 1},
    };
    for (const auto& row : rows) {
        const auto environment = row.value ? testing::env({{row.variable, *row.value}}) : testing::env({});
        EXPECT_EQ(row.field(PostStopFilterTunables::fromEnvironment(environment)), row.expected)
            << row.variable << "=" << row.value.value_or("(unset)");
    }
}

TEST(PostStopFilterTunablesTest, AnEmptyEnvironmentGivesEveryDefault) {
    const auto t = PostStopFilterTunables::fromEnvironment({});
    const PostStopFilterTunables defaults;
    EXPECT_EQ(t.postMeetingVadThreshold, 0.15f);
    EXPECT_EQ(t.streamingVadThreshold, 0.5f);
    EXPECT_EQ(t.postMeetingVadHangoverChunks, defaults.postMeetingVadHangoverChunks);
    EXPECT_EQ(t.vadColdStartRescueSeconds, 0.0);
    EXPECT_EQ(t.wordIntegrityMaxGapSeconds, 4.0);
    EXPECT_TRUE(t.mutterRescueEnabled && t.referenceBleedFilterEnabled && t.liveSystemPhantomPruneVadEnabled);
    EXPECT_FALSE(t.postMeetingTokenFilterDebugEnabled || t.referenceBleedFilterDebugEnabled);
}

TEST(PostStopFilterTunablesTest, TheWordGapKeepsNotANumber) {
    const auto t = PostStopFilterTunables::fromEnvironment(testing::env({{"QUILLMERE_WORD_INTEGRITY_MAX_GAP", "nan"}}));
    EXPECT_TRUE(std::isnan(t.wordIntegrityMaxGapSeconds));
}

}  // namespace
}  // namespace quillmere
