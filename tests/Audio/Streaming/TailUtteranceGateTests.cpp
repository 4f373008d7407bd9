#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/TailUtteranceGate.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

StreamingAsrResult utterance(std::string text, std::vector<float> confidences) {
    StreamingAsrResult result;
    result.text = std::move(text);
    std::int64_t frame = 0;
    for (float c : confidences) result.tokens.push_back({1, frame++, c, std::nullopt});
    return result;
}

TEST(TailUtteranceGate, holdsOnlyAShortDoubtfulLastUtteranceWhileSpeechGoesOn) {
    const auto settled = utterance("we talked about it", {0.9F, 0.9F});
    const auto doubtful = utterance("and then  we", {0.99F, 0.9F, 0.5F, 0.95F});
    struct Case {
        std::vector<StreamingAsrResult> utterances;
        bool vadActive;
        float threshold;
        std::int64_t maxWords;
        bool held;
    };
    const std::vector<Case> cases{
        {{settled, doubtful}, true, 0.6F, 8, true},
        {{settled, doubtful}, true, 0.5F, 8, false},  // equal to the lowest: shown
        {{settled, doubtful}, false, 0.6F, 8, false},
        {{settled, doubtful}, true, 0.6F, 3, false},  // exactly the maximum: never held
        {{settled, doubtful}, true, 0.6F, 4, true},
        {{settled, utterance("hm", {})}, true, 0.6F, 8, false},
        {{}, true, 0.6F, 8, false},
        {{utterance("so", {0.1F})}, true, 0.6F, 8, true},
        {{settled, utterance("one two", {0.2F, 0.9F, 0.9F, 0.9F})}, true, 0.6F, 8, false},  // only the last three
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto result = TailUtteranceGate::gate(c.utterances, c.vadActive, c.threshold, c.maxWords);
        EXPECT_EQ(result.heldTrailing, c.held) << "case " << i;
        EXPECT_EQ(result.gated.size(), c.utterances.size() - (c.held ? 1 : 0)) << "case " << i;
    }
}

TEST(TailUtteranceGate, maximumWordCountComesFromTheEnvironment) {
    for (const auto& [value, expected] : std::vector<std::pair<std::optional<std::string>, std::int64_t>>{
             {std::nullopt, 8}, {"3", 3}, {"0", 8}, {"-2", 8}, {"x", 8}}) {
        testing::ScopedTunables env({{"QUILLMERE_TAIL_GATE_MAX_WORDS", value}});
        EXPECT_EQ(TailUtteranceGate::maxGatedWords(), expected) << value.value_or("<unset>");
    }
}

}  // namespace
}  // namespace quillmere
