#include "Audio/Streaming/SettledDisplayRule.hpp"

#include "Audio/StreamingTunables.hpp"
#include "Core/EnumText.hpp"
#include "Core/Text.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quillmere {
namespace {

constexpr double kSameStartSeconds = 0.5;
constexpr double kPromotionSlackSeconds = 0.05;
constexpr double kRememberSeconds = 120;

// A number as the platform prints it: shortest form, whole numbers with ".0".
std::string describe(double value) {
    std::string text = fmt::format("{}", value);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::size_t commonPrefix(const std::vector<SettledDisplayRule::Word>& a, std::size_t aFrom,
                         const std::vector<SettledDisplayRule::Word>& b) {
    std::size_t n = 0;
    while (aFrom + n < a.size() && n < b.size() && a[aFrom + n].key == b[n].key) ++n;
    return n;
}

}  // namespace

double SettledDisplayRule::holdSeconds() { return StreamingTunables::current().holdSeconds; }
double SettledDisplayRule::turnEndWhiteSeconds() { return StreamingTunables::current().turnEndWhiteSeconds; }

std::string SettledDisplayRule::normalize(std::string_view word) {
    const std::string lower = text::lowercased(word);
    std::string key;
    for (const auto character : text::characters(lower)) {
        const auto first = text::firstScalar(character);
        if (character == "'" || (first && (text::isLetter(*first) || text::isNumber(*first)))) key += character;
    }
    return key;
}

std::vector<SettledDisplayRule::Word> SettledDisplayRule::words(std::string_view text) {
    std::vector<Word> result;
    std::string current;
    std::int64_t index = 0;
    for (const auto character : text::characters(text)) {
        const auto first = text::firstScalar(character);
        if (first && text::isWhitespaceOrNewline(*first)) {
            if (!current.empty()) result.push_back({normalize(current), index});
            current.clear();
        } else {
            current += character;
        }
        ++index;
    }
    if (!current.empty()) result.push_back({normalize(current), index});
    return result;
}

std::string_view SettledDisplayRule::Tracker::rawValue(IdentitySource source) {
    static constexpr EnumTextTable<IdentitySource, 3> kTexts{{
        {IdentitySource::exact, "exact"},
        {IdentitySource::run, "run"},
        {IdentitySource::fresh, "fresh"},
    }};
    return enumText(kTexts, source, "fresh");
}

std::string SettledDisplayRule::Tracker::Diagnostic::compact() const {
    std::string line =
        fmt::format("[{:.1f}-{:.1f} {} {}/{} w={} s={}", startTime, endTime, provisional ? "prov" : "cmt",
                    rawValue(source), sharedWords, wordCount, settledWords);
    if (nextSettleIn) line += fmt::format(" next={:.1f}s", *nextSettleIn);
    if (whiteEdited >= 1) line += fmt::format(" EDIT={}", whiteEdited);
    return line + "]";
}

const SettledDisplayRule::Tracker::Entry* SettledDisplayRule::Tracker::entry(const Utterance& utterance) const {
    const Entry* nearest = nullptr;
    for (const auto& candidate : entries) {
        const double distance = std::abs(candidate.start - utterance.startTime);
        if (distance > kSameStartSeconds) continue;
        if (!nearest || distance < std::abs(nearest->start - utterance.startTime)) nearest = &candidate;
    }
    return nearest;
}

SettledDisplayRule::Tracker::Inheritance
SettledDisplayRule::Tracker::inheritedClocksWithSource(const Utterance& utterance, const std::vector<Word>& words) {
    Inheritance result;
    result.clocks.assign(words.size(), std::nullopt);
    const std::size_t n = words.size();

    if (const Entry* matched = entry(utterance)) {
        result.source = IdentitySource::exact;
        std::size_t i = commonPrefix(words, 0, matched->words);
        for (std::size_t k = 0; k < i; ++k) result.clocks[k] = matched->since[k];
        result.previouslySettled = matched->settledWords;
        result.sharedWords = static_cast<std::int64_t>(i);
        if (i == n || i < matched->words.size()) return result;

        // Every remembered word matched and the utterance goes on: it may have swallowed the
        // utterances shown after this one at the previous refresh.
        const double reference = lastClock.value_or(matched->lastSeen);
        std::int64_t settled = matched->settledWords;
        bool allSettled = matched->settledWords == static_cast<std::int64_t>(i);
        double previousStart = matched->start;
        double previousEnd = matched->end;
        while (true) {
            const Entry* next = nullptr;
            for (const auto& candidate : entries) {
                if (candidate.lastSeen != reference) continue;
                if (!(candidate.start - previousStart > 0.01)) continue;
                if (candidate.start > utterance.endTime + kSameStartSeconds) continue;
                if (candidate.words.empty() || candidate.words.front().key != words[i].key) continue;
                if (!next || std::abs(candidate.start - previousEnd) < std::abs(next->start - previousEnd))
                    next = &candidate;
            }
            if (!next) break;
            const std::size_t k = commonPrefix(words, i, next->words);
            for (std::size_t j = 0; j < k; ++j) result.clocks[i + j] = next->since[j];
            ++mergeClocksInheritedCount;
            if (allSettled) {
                const auto s =
                    std::max<std::int64_t>(0, std::min<std::int64_t>(next->settledWords, static_cast<std::int64_t>(k)));
                settled += s;
                const auto candidateWords = static_cast<std::int64_t>(next->words.size());
                allSettled = s == candidateWords && static_cast<std::int64_t>(k) == candidateWords;
            }
            if (k < next->words.size()) {
                i += k;
                break;
            }
            i += k;
            previousStart = next->start;
            previousEnd = next->end;
            if (i == n) break;
        }
        result.sharedWords = static_cast<std::int64_t>(i);
        result.previouslySettled = settled;
        return result;
    }

    if (n > 0) {
        for (const auto& candidate : entries) {
            if (!(candidate.start < utterance.startTime)) continue;
            if (candidate.end + kSameStartSeconds < utterance.startTime) continue;
            if (candidate.words.size() < n) continue;
            for (std::size_t o = candidate.words.size() - n + 1; o-- > 0;) {
                bool same = true;
                for (std::size_t k = 0; k < n && same; ++k) same = candidate.words[o + k].key == words[k].key;
                if (!same) continue;
                for (std::size_t k = 0; k < n; ++k) result.clocks[k] = candidate.since[o + k];
                result.source = IdentitySource::run;
                result.sharedWords = static_cast<std::int64_t>(n);
                result.previouslySettled = std::max<std::int64_t>(
                    0, std::min<std::int64_t>(candidate.settledWords - static_cast<std::int64_t>(o),
                                              static_cast<std::int64_t>(n)));
                return result;
            }
        }
    }
    return result;  // fresh
}

std::vector<std::optional<std::int64_t>> SettledDisplayRule::Tracker::evaluate(const std::vector<Utterance>& utterances,
                                                                               std::optional<double> frontier,
                                                                               double clock, double hold,
                                                                               std::optional<double> promotedThrough,
                                                                               bool collectDiagnostics) {
    std::vector<std::optional<std::int64_t>> results(utterances.size());
    if (!(hold > 0)) {
        lastClock = clock;
        return results;
    }
    std::vector<Entry> next;
    next.reserve(utterances.size() + entries.size());
    std::vector<Diagnostic> diagnostics;
    for (std::size_t u = 0; u < utterances.size(); ++u) {
        const Utterance& utterance = utterances[u];
        std::vector<Word> found = words(utterance.text);
        const Inheritance inherited = inheritedClocksWithSource(utterance, found);
        const auto wordCount = static_cast<std::int64_t>(found.size());

        Entry remembered{utterance.startTime, utterance.endTime, std::move(found), {}, clock, 0};
        remembered.since.reserve(inherited.clocks.size());
        for (const auto& inheritedClock : inherited.clocks) remembered.since.push_back(inheritedClock.value_or(clock));

        Diagnostic diagnostic{utterance.startTime,
                              utterance.endTime,
                              false,
                              inherited.source,
                              inherited.sharedWords,
                              wordCount,
                              0,
                              std::nullopt,
                              0};
        if (collectDiagnostics && inherited.source == IdentitySource::exact)
            diagnostic.whiteEdited = std::max<std::int64_t>(0, inherited.previouslySettled - inherited.sharedWords);

        if (!frontier || utterance.endTime <= *frontier) {
            remembered.settledWords = wordCount;
        } else {
            std::int64_t count = 0;
            if (promotedThrough && utterance.endTime <= *promotedThrough + kPromotionSlackSeconds) {
                count = wordCount;
                Log::asr().debug([&] {
                    return "🎨 [settledWhite] turn-end promoted whole utterance (" + std::to_string(wordCount) +
                           " words) through " + describe(utterance.endTime) + "s";
                });
            } else {
                std::int64_t held = 0;
                while (held < wordCount && clock - remembered.since[static_cast<std::size_t>(held)] >= hold) ++held;
                count = held;
                if (inherited.source != IdentitySource::fresh) {
                    count = std::max(held, std::min(inherited.sharedWords, inherited.previouslySettled));
                    if (count > held) {
                        Log::asr().debug([&] {
                            return "🎨 [settledWhite] monotonic clamp preserved " + std::to_string(count - held) +
                                   " words (total=" + std::to_string(count) + ")";
                        });
                    }
                }
            }
            remembered.settledWords = count;
            if (count == 0) {
                results[u] = std::nullopt;
            } else if (count == wordCount) {
                results[u] = static_cast<std::int64_t>(text::characterCount(utterance.text));
            } else {
                results[u] = remembered.words[static_cast<std::size_t>(count - 1)].endOffset;
            }
            diagnostic.provisional = true;
            diagnostic.settledWords = count;
            if (count < wordCount) {
                diagnostic.nextSettleIn =
                    std::max(0.0, hold - (clock - remembered.since[static_cast<std::size_t>(count)]));
            }
        }
        if (collectDiagnostics) diagnostics.push_back(diagnostic);
        next.push_back(std::move(remembered));
    }
    lastDiagnostics = std::move(diagnostics);

    // Utterances not shown this time are remembered for a while, unless one shown now took their place.
    for (auto& previous : entries) {
        if (previous.lastSeen < clock - kRememberSeconds) continue;
        const bool replaced = std::any_of(next.begin(), next.end(), [&](const Entry& kept) {
            return !(std::abs(previous.start - kept.start) > kSameStartSeconds);
        });
        if (!replaced) next.push_back(std::move(previous));
    }
    entries = std::move(next);
    lastClock = clock;
    return results;
}

}  // namespace quillmere
