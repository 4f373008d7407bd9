#include "Audio/TokenFilters/PostStopFilterTunables.hpp"

#include "Audio/StreamingTunableRules.hpp"
#include "Audio/StreamingTunables.hpp"

#include <limits>
#include <optional>
#include <string>
#include <type_traits>

namespace quillmere {

namespace {

namespace Rules = StreamingTunableRules;

// A value that parses whole and lies within [low, high]; NaN lies in no range.
template <class T>
void numberWithin(const EnvironmentSnapshot& environment, const char* name, T low, T high, T& value) {
    const std::string* raw = environment.find(name);
    if (!raw) return;
    std::optional<T> parsed;
    if constexpr (std::is_same_v<T, float>) {
        parsed = Rules::parseFloatAnyValue(*raw);
    } else {
        parsed = Rules::parseDecimalAnyValue(*raw);
    }
    if (parsed && *parsed >= low && *parsed <= high) value = *parsed;
}

void integerWithin(const EnvironmentSnapshot& environment, const char* name, std::int64_t low, std::int64_t high,
                   std::int64_t& value) {
    const std::string* raw = environment.find(name);
    if (!raw) return;
    const auto parsed = Rules::parseInteger(*raw);
    if (parsed && *parsed >= low && *parsed <= high) value = *parsed;
}

// Off for "0" or an empty value, on for anything else and when unset.
bool offForZeroOrEmpty(const EnvironmentSnapshot& environment, const char* name) {
    const std::string* raw = environment.find(name);
    return !raw || !(raw->empty() || *raw == "0");
}

bool isSet(const EnvironmentSnapshot& environment, const char* name) { return environment.find(name) != nullptr; }

}  // namespace

PostStopFilterTunables PostStopFilterTunables::fromEnvironment(const EnvironmentSnapshot& environment) {
    PostStopFilterTunables t;
    const auto streaming = StreamingTunables::fromEnvironment(environment);
    t.postMeetingVadThreshold = streaming.postMeetingVadThreshold;
    t.streamingVadThreshold = streaming.vadSpeechProbabilityThreshold;
    integerWithin(environment, "QUILLMERE_POST_MEETING_VAD_HANGOVER", 0, 20, t.postMeetingVadHangoverChunks);
    numberWithin(environment, "QUILLMERE_VAD_COLDSTART_SECS", 0.0, std::numeric_limits<double>::infinity(),
                 t.vadColdStartRescueSeconds);
    numberWithin(environment, "QUILLMERE_VAD_COLDSTART_CONF", 0.0f, 1.0f, t.vadColdStartMinConfidence);
    // Any number takes effect here: a negative gap switches the word rules off.
    if (const std::string* raw = environment.find("QUILLMERE_WORD_INTEGRITY_MAX_GAP")) {
        if (const auto parsed = Rules::parseDecimalAnyValue(*raw)) t.wordIntegrityMaxGapSeconds = *parsed;
    }
    t.mutterRescueEnabled = offForZeroOrEmpty(environment, "QUILLMERE_MUTTER_RESCUE");
    numberWithin(environment, "QUILLMERE_MUTTER_RESCUE_CONF", 0.0f, 1.0f, t.mutterRescueMinConfidence);
    integerWithin(environment, "QUILLMERE_MUTTER_RESCUE_MIN_WORDS", 1, 20, t.mutterRescueMinWords);
    numberWithin(environment, "QUILLMERE_MUTTER_REF_QUIET_SECS", 0.0, 30.0, t.mutterRefQuietSeconds);
    t.postMeetingTokenFilterDebugEnabled = isSet(environment, "QUILLMERE_TOKEN_FILTER_DEBUG");
    t.referenceBleedFilterEnabled = offForZeroOrEmpty(environment, "QUILLMERE_REF_BLEED_FILTER");
    if (const std::string* raw = environment.find("QUILLMERE_DISABLE_LIVE_SYSTEM_PHANTOM_PRUNE")) {
        t.liveSystemPhantomPruneVadEnabled = *raw != "1";
    }
    numberWithin(environment, "QUILLMERE_REF_BLEED_SYS_LOUD_DB", -90.0f, 0.0f, t.referenceBleedSysLoudDb);
    numberWithin(environment, "QUILLMERE_REF_BLEED_MIC_CEIL_DB", -90.0f, 0.0f, t.referenceBleedMicCeilDb);
    numberWithin(environment, "QUILLMERE_REF_BLEED_GAP_DB", 0.0f, 90.0f, t.referenceBleedGapDb);
    t.referenceBleedFilterDebugEnabled = isSet(environment, "QUILLMERE_REF_BLEED_DEBUG");
    return t;
}

const PostStopFilterTunables& PostStopFilterTunables::current() {
    static const PostStopFilterTunables tunables = [] {
        auto t = fromEnvironment(EnvironmentSnapshot::ofProcess());
        // The process's streaming snapshot holds the thresholds the streaming worker uses.
        t.postMeetingVadThreshold = StreamingTunables::current().postMeetingVadThreshold;
        t.streamingVadThreshold = StreamingTunables::current().vadSpeechProbabilityThreshold;
        return t;
    }();
    return tunables;
}

}  // namespace quillmere
