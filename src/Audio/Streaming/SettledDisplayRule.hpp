#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// Decides, at every refresh of a live transcript, how far into each provisional utterance the text
// counts as settled although it is not committed yet: a word settles once it has been shown
// unchanged for `holdSeconds` of the caller's clock, words settled before stay settled while they
// are still shown, and an utterance settles whole when the speaker's turn has ended. Each refresh
// decodes and cuts the preview anew, so the tracker carries the time each word was first shown
// over to the new utterances by matching normalized word keys.
struct SettledDisplayRule {
    SettledDisplayRule() = delete;

    // How long a word must have been shown before it settles ("QUILLMERE_SETTLED_WHITE_S",
    // default 10; 0 or less switches the rule off). Read once.
    static double holdSeconds();
    // How much audio must follow an endpoint-committed frontier before it counts as a turn end
    // ("QUILLMERE_TURN_END_WHITE_S", default 5; 0 or less switches turn-end promotion off).
    static double turnEndWhiteSeconds();

    struct Utterance {
        double startTime = 0;
        double endTime = 0;
        std::string text;
        bool operator==(const Utterance&) const = default;
    };

    struct Word {
        std::string key;             // the normalized word
        std::int64_t endOffset = 0;  // character offset just after the word
        bool operator==(const Word&) const = default;
    };

    // The words of a text, split at white space; offsets count user-perceived characters. A word
    // whose key comes out empty (a lone dash) stays, with the empty key.
    static std::vector<Word> words(std::string_view text);

    class Tracker {
    public:
        enum class IdentitySource { exact, run, fresh };
        static std::string_view rawValue(IdentitySource source);

        struct Entry {
            double start = 0;
            double end = 0;
            std::vector<Word> words;
            std::vector<double> since;  // per word: the clock it was first shown at
            double lastSeen = 0;
            std::int64_t settledWords = 0;
        };

        struct Diagnostic {
            double startTime = 0;
            double endTime = 0;
            bool provisional = false;
            IdentitySource source = IdentitySource::fresh;
            std::int64_t sharedWords = 0;
            std::int64_t wordCount = 0;
            std::int64_t settledWords = 0;
            std::optional<double> nextSettleIn;
            std::int64_t whiteEdited = 0;

            // "[12.3-15.0 prov exact/3 w=5 s=2 next=4.3s]", with " EDIT=n" when settled words were edited.
            std::string compact() const;
        };

        struct Inheritance {
            std::vector<std::optional<double>> clocks;  // per word; none for a new word
            IdentitySource source = IdentitySource::fresh;
            std::int64_t sharedWords = 0;
            std::int64_t previouslySettled = 0;
        };

        // One refresh of a channel: its utterances in display order; those ending after `frontier`
        // are provisional (no frontier: all committed). Returns per utterance the settled-through
        // character offset of its text, none when nothing is settled or when it counts as committed.
        std::vector<std::optional<std::int64_t>> evaluate(const std::vector<Utterance>& utterances,
                                                          std::optional<double> frontier, double clock, double hold,
                                                          std::optional<double> promotedThrough,
                                                          bool collectDiagnostics);

        // The first-shown clocks an utterance's words inherit from the previous refresh, and how.
        Inheritance inheritedClocksWithSource(const Utterance& utterance, const std::vector<Word>& words);
        // The remembered entry starting nearest to the utterance, within 0.5 s.
        const Entry* entry(const Utterance& utterance) const;

        std::vector<Entry> entries;
        std::optional<double> lastClock;
        std::int64_t mergeClocksInheritedCount = 0;
        std::vector<Diagnostic> lastDiagnostics;
    };

private:
    static std::string normalize(std::string_view word);
};

}  // namespace quillmere
