#include "Audio/TokenFilters/ReferenceEchoTextGate.hpp"

#include "Audio/StreamingTunableRules.hpp"
#include "Audio/TokenFilters/ReferenceBleedFilter.hpp"
#include "Core/Text.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillmere::ReferenceEchoTextGate {

namespace {

constexpr double kFragmentGapSeconds = 1.0;
constexpr std::string_view kWordMarker = "\u2581";

std::string normalizeEchoWordSlow(std::string_view word) {
    std::u32string kept;
    for (const char32_t c : text::scalars(text::lowercased(word))) {
        if (c == U'\u2018' || c == U'\u2019') {
            kept.push_back(U'\'');
        } else if (text::isAlphanumeric(c) || c == U'$' || c == U'%' || c == U'\'') {
            kept.push_back(c);
        }
    }
    return text::fromScalars(kept);
}

std::size_t chunkOf(double seconds, std::size_t count) {
    const double index = std::floor(seconds / chunkSeconds);
    if (!(index > 0)) return 0;
    return static_cast<std::size_t>(std::min(index, static_cast<double>(count - 1)));
}

}  // namespace

std::vector<std::size_t> EchoTextCandidate::tokenIndices() const {
    std::vector<std::size_t> indices;
    for (const auto& word : words) indices.insert(indices.end(), word.tokenIndices.begin(), word.tokenIndices.end());
    return indices;
}

std::string EchoTextCandidate::normalizedText() const {
    std::string joined;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) joined += " ";
        joined += words[i].normalized;
    }
    return joined;
}

Tunables Tunables::fromEnvironment(const EnvironmentSnapshot& environment) {
    Tunables t;
    if (const std::string* gate = environment.find("QUILLMERE_REF_BLEED_TEXT_GATE")) {
        t.gateEnabled = !(*gate == "0" || gate->empty());
    }
    const auto number = [&](const char* name, double low, double high) -> std::optional<double> {
        const std::string* text = environment.find(name);
        const auto value = text ? StreamingTunableRules::parseDecimalAnyValue(*text) : std::nullopt;
        if (!value || !(*value >= low && *value <= high)) return std::nullopt;
        return value;
    };
    if (const auto v = number("QUILLMERE_REF_ECHO_LAG_MAX_MS", 0, 5000)) t.lagMaxSeconds = *v / 1000.0;
    if (const auto v = number("QUILLMERE_REF_ECHO_JITTER_MS", 0, 3000)) t.jitterSeconds = *v / 1000.0;
    if (const auto v = number("QUILLMERE_REF_ECHO_MAX_WORDS", 1, 24)) t.maxWords = static_cast<int>(*v);
    if (const auto v = number("QUILLMERE_REF_ECHO_MIC_LOUD_DB", -37, 0)) t.micLoudDb = *v;
    t.takeShared(PostStopFilterTunables::fromEnvironment(environment));
    return t;
}

void Tunables::takeShared(const PostStopFilterTunables& shared) {
    wordIntegrityMaxGapSeconds = shared.wordIntegrityMaxGapSeconds;
    referenceBleedSysLoudDb = shared.referenceBleedSysLoudDb;
    referenceBleedFilterDebugEnabled = shared.referenceBleedFilterDebugEnabled;
}

const Tunables& Tunables::current() {
    static const Tunables tunables = [] {
        auto t = fromEnvironment(EnvironmentSnapshot::ofProcess());
        // The bleed filter's own process values, so the two never disagree.
        t.takeShared(PostStopFilterTunables::current());
        return t;
    }();
    return tunables;
}

const std::set<std::string>& fillerWords() {
    static const std::set<std::string> words{"uh", "um", "mm", "hmm", "mhm", "ah", "oh", "er", "huh", "hm"};
    return words;
}

std::string normalizeEchoWord(std::string_view word) {
    std::string out;
    out.reserve(word.size());
    for (const char ch : word) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) return normalizeEchoWordSlow(word);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '$' || c == '%' || c == '\'') {
            out.push_back(static_cast<char>(c));
        } else if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        }
    }
    return out;
}

std::vector<EchoWord> echoWords(const std::vector<TokenTiming>& tokens, const std::vector<TokenTiming>* wordContext,
                                double maxGap) {
    std::vector<EchoWord> words;
    if (tokens.empty()) return words;
    std::vector<std::optional<std::size_t>> wordOf(tokens.size());
    std::size_t next = 0;
    ReferenceBleedFilter::walkBleedWords(
        tokens, wordContext, maxGap,
        [&](const std::vector<std::size_t>& indices) {
            if (indices.empty()) return;
            for (const auto i : indices) {
                if (i < wordOf.size()) wordOf[i] = next;
            }
            next += 1;
        },
        [](std::size_t) {});
    for (std::size_t i = 0; i < tokens.size();) {
        if (!wordOf[i]) {
            ++i;
            continue;
        }
        EchoWord word;
        const auto number = *wordOf[i];
        std::string_view first = tokens[i].token;
        if (first.starts_with(kWordMarker)) {
            first.remove_prefix(kWordMarker.size());
        } else if (first.starts_with(' ')) {
            first.remove_prefix(1);
        }
        word.text = std::string(first);
        word.start = tokens[i].startTime;
        word.tokenIndices.push_back(i);
        word.end = tokens[i].endTime;
        for (++i; i < tokens.size() && wordOf[i] == number; ++i) {
            word.text += tokens[i].token;
            word.tokenIndices.push_back(i);
            word.end = tokens[i].endTime;
        }
        word.normalized = normalizeEchoWord(word.text);
        words.push_back(std::move(word));
    }
    return words;
}

bool endsWithTerminalMark(std::string_view text) {
    static const std::set<std::string_view> closing{"\"", "'", "\u2019", "\u201D", ")", "]", "}"};
    static const std::set<std::string_view> terminal{"?", "!", ".", "\u2026"};
    const auto characters = text::characters(text);
    for (auto it = characters.rbegin(); it != characters.rend(); ++it) {
        if (closing.count(*it)) continue;
        return terminal.count(*it) > 0;
    }
    return false;
}

std::vector<std::vector<EchoWord>> echoFragments(const std::vector<EchoWord>& words, double gap) {
    std::vector<std::vector<EchoWord>> fragments;
    std::vector<EchoWord> current;
    for (const auto& word : words) {
        if (!current.empty() && word.start - current.back().end > gap) {
            fragments.push_back(std::move(current));
            current.clear();
        }
        current.push_back(word);
        if (endsWithTerminalMark(word.text)) {
            fragments.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) fragments.push_back(std::move(current));
    return fragments;
}

std::vector<EchoTextCandidate>
referenceEchoTextCandidates(const std::vector<TokenTiming>& tokens, const std::vector<TokenTiming>* wordContext,
                            const std::vector<EchoWord>* micWords, const std::vector<TokenTiming>& systemTokens,
                            const std::vector<float>& systemChunkRMSDb, const std::vector<float>& micChunkPeakDb,
                            double sysLoudDb, double micLoudDb, double lagMax, double jitter, int maxWords,
                            double wordGap) {
    std::vector<EchoTextCandidate> candidates;
    const auto words = micWords ? *micWords : echoWords(tokens, wordContext, wordGap);
    if (words.empty()) return candidates;
    const bool active = !systemChunkRMSDb.empty() && !micChunkPeakDb.empty() && maxWords > 0;
    std::vector<EchoWord> systemWords;
    if (active && !systemTokens.empty()) {
        for (auto& word : echoWords(systemTokens, nullptr, wordGap)) {
            if (!word.normalized.empty()) systemWords.push_back(std::move(word));
        }
        std::stable_sort(systemWords.begin(), systemWords.end(),
                         [](const EchoWord& a, const EchoWord& b) { return a.start < b.start; });
    }

    for (auto& fragment : echoFragments(words, kFragmentGapSeconds)) {
        std::vector<const EchoWord*> content;
        for (const auto& word : fragment) {
            if (!word.normalized.empty()) content.push_back(&word);
        }
        if (content.empty() || static_cast<int>(content.size()) > maxWords) continue;
        if (std::all_of(content.begin(), content.end(),
                        [](const EchoWord* w) { return fillerWords().count(w->normalized) > 0; })) {
            continue;
        }
        EchoTextCandidate candidate;
        if (active) {
            // Was the system channel loud from the lag window before the fragment to its end?
            const std::size_t n = systemChunkRMSDb.size();
            const double from = std::floor((fragment.front().start - lagMax) / chunkSeconds);
            const std::size_t s = from > 0 ? static_cast<std::size_t>(from) : 0;
            const std::size_t e = chunkOf(fragment.back().end, n);
            if (e >= s) {
                for (std::size_t k = s; k <= e; ++k) candidate.sysActive |= systemChunkRMSDb[k] > sysLoudDb;
            } else {
                candidate.sysActive = systemChunkRMSDb[chunkOf(fragment.front().start, n)] > sysLoudDb;
            }
            // The microphone's loudest chunk under any of the fragment's tokens.
            float peak = -std::numeric_limits<float>::infinity();
            for (const auto& word : fragment) {
                for (const auto index : word.tokenIndices) {
                    if (index >= tokens.size()) continue;
                    const double middle = (tokens[index].startTime + tokens[index].endTime) / 2.0;
                    peak = std::max(peak, micChunkPeakDb[chunkOf(middle, micChunkPeakDb.size())]);
                }
            }
            candidate.loud = peak >= micLoudDb;
            if (!systemWords.empty()) {
                const double t0 = content.front()->start;
                auto at = std::lower_bound(systemWords.begin(), systemWords.end(), t0 - lagMax,
                                           [](const EchoWord& w, double t) { return w.start < t; });
                for (; at != systemWords.end() && at->start <= t0 + jitter; ++at) {
                    const auto first = static_cast<std::size_t>(at - systemWords.begin());
                    bool matches = true;
                    for (std::size_t j = 0; j < content.size() && matches; ++j) {
                        matches = first + j < systemWords.size() &&
                                  systemWords[first + j].normalized == content[j]->normalized;
                    }
                    if (matches) {
                        candidate.matchLag = t0 - at->start;
                        break;
                    }
                }
            }
        }
        candidate.words = std::move(fragment);
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}

FilterResult filterTokensByReferenceEchoText(const std::vector<TokenTiming>& tokens,
                                             const std::vector<TokenTiming>* wordContext,
                                             const std::vector<TokenTiming>& systemTokens,
                                             const std::vector<float>& systemChunkRMSDb,
                                             const std::vector<float>& micChunkPeakDb, const Tunables& tunables) {
    const auto candidates =
        referenceEchoTextCandidates(tokens, wordContext, nullptr, systemTokens, systemChunkRMSDb, micChunkPeakDb,
                                    tunables.referenceBleedSysLoudDb, tunables.micLoudDb, tunables.lagMaxSeconds,
                                    tunables.jitterSeconds, tunables.maxWords, tunables.wordIntegrityMaxGapSeconds);
    std::vector<bool> dropped(tokens.size(), false);
    std::vector<TimeInterval> intervals;
    std::size_t echoFragmentsFound = 0, droppedTokens = 0;
    const auto isEcho = [](const EchoTextCandidate& c) { return c.sysActive && !c.loud && c.matchLag.has_value(); };
    for (const auto& candidate : candidates) {
        if (!isEcho(candidate)) continue;
        echoFragmentsFound += 1;
        intervals.emplace_back(candidate.words.front().start, candidate.words.back().end);
        for (const auto index : candidate.tokenIndices()) {
            if (index < dropped.size() && !dropped[index]) {
                dropped[index] = true;
                droppedTokens += 1;
            }
        }
    }
    FilterResult result;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (!dropped[i]) result.kept.push_back(tokens[i]);
    }
    result.droppedIntervals = MeetingIntervals::coalesceIntervals(std::move(intervals), 0.5);

    Log::audio().debug([&] {
        return fmt::format(
            "[refEchoText] result: dropped {} of {} tokens in {} fragment(s) (≤{} words, sys>{:.0f}dB, micpk<{:.0f}dB, "
            "lag∈[−{},+{}]ms), kept {}",
            droppedTokens, tokens.size(), echoFragmentsFound, tunables.maxWords, tunables.referenceBleedSysLoudDb,
            tunables.micLoudDb, std::lround(tunables.jitterSeconds * 1000.0),
            std::lround(tunables.lagMaxSeconds * 1000.0), result.kept.size());
    });
    if (echoFragmentsFound > 0) {
        Log::audio().debug([&] {
            std::string list;
            for (std::size_t i = 0; i < result.droppedIntervals.size() && i < 12; ++i) {
                if (i > 0) list += ", ";
                list += fmt::format("{:.1f}–{:.1f}", result.droppedIntervals[i].start, result.droppedIntervals[i].end);
            }
            return fmt::format("[refEchoText] echo coverage: {} interval(s) [{}] — this audio still enters clustering "
                               "(token-level gate does NOT remove chunks)",
                               result.droppedIntervals.size(), list);
        });
    }
    if (tunables.referenceBleedFilterDebugEnabled) {
        for (const auto& c : candidates) {
            Log::audio().debug([&] {
                std::string words;
                for (std::size_t i = 0; i < c.words.size(); ++i) {
                    if (i > 0) words += " ";
                    words += c.words[i].text;
                }
                return fmt::format("[refEchoCandidate] t={:.2f}–{:.2f} words={} sysActive={} loud={} lag={} echo={} "
                                   "text=\"{}\"",
                                   c.words.empty() ? 0.0 : c.words.front().start, c.end(), c.words.size(),
                                   c.sysActive ? 1 : 0, c.loud ? 1 : 0,
                                   c.matchLag ? fmt::format("{:+.0f}ms", *c.matchLag * 1000.0) : std::string("none"),
                                   isEcho(c) ? 1 : 0, words);
            });
        }
    }
    return result;
}

}  // namespace quillmere::ReferenceEchoTextGate
