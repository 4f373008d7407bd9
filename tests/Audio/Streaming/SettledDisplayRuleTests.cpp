#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/SettledDisplayRule.hpp"
#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using Rule = SettledDisplayRule;
using Tracker = Rule::Tracker;
using Source = Tracker::IdentitySource;

constexpr double kHold = 10.0;

Rule::Utterance utterance(double start, double end, std::string text) { return {start, end, std::move(text)}; }

// One provisional utterance (frontier 0) evaluated at `clock`.
std::optional<std::int64_t> show(Tracker& tracker, const Rule::Utterance& u, double clock,
                                 std::optional<double> promoted = std::nullopt) {
    return tracker.evaluate({u}, 0.0, clock, kHold, promoted, true).at(0);
}

TEST(SettledDisplayRule, wordsAreSplitAtWhiteSpaceAndKeyedByLettersNumbersAndApostrophes) {
    const auto words = Rule::words("Hello, it's  Ünïcode — 42!\tok");
    std::vector<std::string> keys;
    std::vector<std::int64_t> ends;
    for (const auto& w : words) {
        keys.push_back(w.key);
        ends.push_back(w.endOffset);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"hello", "it's", "ünïcode", "", "42", "ok"}));
    EXPECT_EQ(ends, (std::vector<std::int64_t>{6, 11, 20, 22, 26, 29}));
    EXPECT_EQ(Rule::words("don’t").at(0).key, "dont");
    EXPECT_TRUE(Rule::words("   ").empty());
}

TEST(SettledDisplayRule, wordsSettleAfterBeingShownForTheHoldTime) {
    Tracker tracker;
    const auto u = utterance(1.0, 3.0, "the quick brown fox");
    EXPECT_FALSE(show(tracker, u, 100));
    EXPECT_FALSE(show(tracker, u, 109.9));
    EXPECT_EQ(tracker.lastDiagnostics.at(0).compact(), "[1.0-3.0 prov exact/4 w=4 s=0 next=0.1s]");
    EXPECT_EQ(show(tracker, u, 110), 19);
}

TEST(SettledDisplayRule, aWordAddedLaterSettlesLater) {
    Tracker tracker;
    EXPECT_FALSE(show(tracker, utterance(1.0, 3.0, "one two three"), 100));
    const auto longer = utterance(1.0, 3.5, "one two three four");
    EXPECT_FALSE(show(tracker, longer, 105));
    EXPECT_EQ(show(tracker, longer, 110), 13);  // after "three"
    EXPECT_EQ(show(tracker, longer, 115), 18);
}

TEST(SettledDisplayRule, punctuationAndCaseKeepAWordButAChangedWordStartsAgain) {
    Tracker tracker;
    show(tracker, utterance(1.0, 3.0, "Hello, there friend indeed"), 100);
    EXPECT_EQ(show(tracker, utterance(1.0, 3.0, "hello there friend indeed"), 110), 25);

    Tracker edited;
    show(edited, utterance(1.0, 3.0, "alpha beta gamma delta"), 100);
    EXPECT_EQ(show(edited, utterance(1.0, 3.0, "alpha bravo gamma delta"), 110), 5);
    const auto& d = edited.lastDiagnostics.at(0);
    EXPECT_EQ(d.sharedWords, 1);
    EXPECT_DOUBLE_EQ(*d.nextSettleIn, 10.0);
}

TEST(SettledDisplayRule, turnEndPromotionSettlesWholeAndStaysWhileWordsAreShared) {
    testing::CapturedLog log;
    Tracker tracker;
    const auto u = utterance(18.0, 20.04, "see you next week");
    EXPECT_EQ(show(tracker, u, 30, 20.0), 17);
    EXPECT_TRUE(log.anyContains("🎨 [settledWhite] turn-end promoted whole utterance (4 words) through 20.04s"));

    // Next refresh without promotion: the shared prefix stays settled although its clocks are young.
    EXPECT_EQ(show(tracker, utterance(18.0, 20.5, "see you next time"), 31), 12);
    EXPECT_TRUE(log.anyContains("🎨 [settledWhite] monotonic clamp preserved 3 words (total=3)"));
    EXPECT_EQ(tracker.lastDiagnostics.at(0).compact(), "[18.0-20.5 prov exact/3 w=4 s=3 next=10.0s EDIT=1]");

    // Coming back fresh, only the hold counts.
    EXPECT_FALSE(show(tracker, utterance(25.0, 27.0, "see you next time"), 32));
    EXPECT_EQ(tracker.lastDiagnostics.at(0).source, Source::fresh);

    Tracker late;
    EXPECT_FALSE(show(late, utterance(18.0, 20.06, "see you"), 30, 20.0));
}

TEST(SettledDisplayRule, movedStartsAreMatchedExactlyWithinHalfASecondElseAsARun) {
    struct Case {
        double newStart;
        std::string text;
        Source source;
    };
    const std::vector<Case> cases{
        {1.4, "we should ship", Source::exact},
        {1.6, "should ship it", Source::run},
        {1.6, "ship it now please", Source::fresh},
    };
    for (const auto& c : cases) {
        Tracker tracker;
        show(tracker, utterance(1.0, 3.0, "we should ship it"), 100);
        show(tracker, utterance(c.newStart, 3.0, c.text), 105);
        EXPECT_EQ(tracker.lastDiagnostics.at(0).source, c.source) << c.newStart << " " << c.text;
    }
    // A run keeps the clocks of the words it was cut from.
    Tracker tracker;
    show(tracker, utterance(1.0, 3.0, "we should ship it"), 100);
    EXPECT_EQ(show(tracker, utterance(1.6, 3.0, "should ship it"), 110), 14);
    EXPECT_EQ(tracker.lastDiagnostics.at(0).compact(), "[1.6-3.0 prov run/3 w=3 s=3]");
}

TEST(SettledDisplayRule, joinedUtterancesInheritTheClocksOfEachPart) {
    Tracker tracker;
    tracker.evaluate(
        {utterance(1.0, 2.0, "good morning"), utterance(2.5, 3.5, "everyone here"), utterance(4.0, 4.5, "today")}, 0.0,
        100, kHold, std::nullopt, false);
    const auto joined = utterance(1.0, 4.5, "good morning everyone here today");
    tracker.evaluate({joined}, 0.0, 105, kHold, std::nullopt, false);
    EXPECT_EQ(tracker.mergeClocksInheritedCount, 2);
    EXPECT_EQ(tracker.entries.at(0).since, (std::vector<double>(5, 100.0)));
    EXPECT_EQ(show(tracker, joined, 110), 32);
}

TEST(SettledDisplayRule, turnOffAndCommittedUtterances) {
    Tracker tracker;
    const auto u = utterance(1.0, 3.0, "hello there");
    show(tracker, u, 100);
    const auto before = tracker.entries.size();
    EXPECT_EQ(tracker.evaluate({u, u}, 0.0, 200, 0.0, std::nullopt, true),
              (std::vector<std::optional<std::int64_t>>{std::nullopt, std::nullopt}));
    EXPECT_EQ(tracker.entries.size(), before);
    EXPECT_EQ(tracker.lastClock, 200);

    Tracker committed;
    EXPECT_FALSE(committed.evaluate({u}, std::nullopt, 100, kHold, std::nullopt, true).at(0));
    EXPECT_FALSE(committed.evaluate({u}, 3.0, 100, kHold, std::nullopt, true).at(0));
    EXPECT_EQ(committed.entries.at(0).settledWords, 2);
    EXPECT_EQ(committed.lastDiagnostics.at(0).compact(), "[1.0-3.0 cmt exact/2 w=2 s=0]");
}

TEST(SettledDisplayRule, compactLineFormats) {
    Tracker::Diagnostic d{12.34, 15.0, true, Source::exact, 3, 5, 2, 4.3, 0};
    EXPECT_EQ(d.compact(), "[12.3-15.0 prov exact/3 w=5 s=2 next=4.3s]");
    d.whiteEdited = 2;
    d.nextSettleIn.reset();
    EXPECT_EQ(d.compact(), "[12.3-15.0 prov exact/3 w=5 s=2 EDIT=2]");
}

TEST(SettledDisplayRule, holdTimesComeFromTheEnvironment) {
    {
        testing::ScopedTunables env(
            {{"QUILLMERE_SETTLED_WHITE_S", std::nullopt}, {"QUILLMERE_TURN_END_WHITE_S", std::nullopt}});
        EXPECT_DOUBLE_EQ(Rule::holdSeconds(), 10.0);
        EXPECT_DOUBLE_EQ(Rule::turnEndWhiteSeconds(), 5.0);
    }
    testing::ScopedTunables env({{"QUILLMERE_SETTLED_WHITE_S", "2.5"}, {"QUILLMERE_TURN_END_WHITE_S", "abc"}});
    EXPECT_DOUBLE_EQ(Rule::holdSeconds(), 2.5);
    EXPECT_DOUBLE_EQ(Rule::turnEndWhiteSeconds(), 5.0);
}

}  // namespace
}  // namespace quillmere
