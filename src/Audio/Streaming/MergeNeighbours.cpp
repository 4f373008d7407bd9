#include "Audio/Streaming/MergeNeighbours.hpp"

#include "Core/Text.hpp"
#include "Utilities/DevLogger.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace quillmere {
namespace {

void notBuiltOnce(std::atomic<bool>& logged, const char* name) {
    if (!logged.exchange(true)) Log::asr().notice(std::string(name) + ": not built yet");
}

std::mutex& installMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const MergeNeighbours>& installed() {
    static std::shared_ptr<const MergeNeighbours> value =
        std::make_shared<const MergeNeighbours>(MergeNeighbours::standIns());
    return value;
}

}  // namespace

MergeNeighbours MergeNeighbours::standIns() {
    MergeNeighbours n;
    n.normalizeNumbers = [](std::string_view text, bool) {
        static std::atomic<bool> logged{false};
        notBuiltOnce(logged, "InverseTextNormalizer.normalizeNumbers");
        return std::string(text);
    };
    n.normalize = [](std::string_view text) {
        static std::atomic<bool> logged{false};
        notBuiltOnce(logged, "InverseTextNormalizer.normalize");
        return std::string(text);
    };
    n.filterText = [](std::string_view text, bool) {
        static std::atomic<bool> logged{false};
        notBuiltOnce(logged, "FillerWordFilter.filterText");
        return std::string(text);
    };
    n.parseUnsigned = [](const std::vector<std::string>&, std::size_t, std::int64_t) {
        static std::atomic<bool> logged{false};
        notBuiltOnce(logged, "CardinalParser.parseUnsigned");
        return std::pair<std::int64_t, std::int64_t>{0, 0};
    };
    return n;
}

const MergeNeighbours& MergeNeighbours::current() {
    std::lock_guard lock(installMutex());
    return *installed();
}

void MergeNeighbours::install(MergeNeighbours neighbours) {
    auto fallback = standIns();
    if (!neighbours.normalizeNumbers) neighbours.normalizeNumbers = fallback.normalizeNumbers;
    if (!neighbours.normalize) neighbours.normalize = fallback.normalize;
    if (!neighbours.filterText) neighbours.filterText = fallback.filterText;
    if (!neighbours.parseUnsigned) neighbours.parseUnsigned = fallback.parseUnsigned;
    std::lock_guard lock(installMutex());
    // The previous set stays alive: callers may still hold a reference from `current()`.
    static std::vector<std::shared_ptr<const MergeNeighbours>> retired;
    retired.push_back(installed());
    installed() = std::make_shared<const MergeNeighbours>(std::move(neighbours));
}

const std::map<std::string, std::int64_t>& MergeNeighbours::largeScales() {
    static const std::map<std::string, std::int64_t> table{
        {"thousand", 1000LL}, {"million", 1000000LL}, {"billion", 1000000000LL}, {"trillion", 1000000000000LL}};
    return table;
}

const std::set<std::string>& MergeNeighbours::allNumberWords() {
    static const std::set<std::string> table{
        "zero",   "one",    "two",    "three",    "four",     "five",    "six",     "seven",     "eight",    "nine",
        "ten",    "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen",
        "twenty", "thirty", "forty",  "fifty",    "sixty",    "seventy", "eighty",  "ninety"};
    return table;
}

const std::set<std::string>& MergeNeighbours::currencies() {
    static const std::set<std::string> table{"dollar", "dollars", "euro", "euros", "yen"};
    return table;
}

const std::set<std::string>& MergeNeighbours::percentWords() {
    static const std::set<std::string> table{"percent", "per cent"};
    return table;
}

const std::set<std::string>& MergeNeighbours::centWords() {
    static const std::set<std::string> table{"cent", "cents"};
    return table;
}

const std::set<std::string>& MergeNeighbours::filledPauses() {
    static const std::set<std::string> table{"um",   "uh",  "ah",  "eh",     "er",    "hm",     "hmm",
                                             "hmmm", "mhm", "mmm", "uh-huh", "uhhuh", "mm-hmm", "mmhmm",
                                             "euh",  "äh",  "ähm", "öh",     "ehm",   "uhm"};
    return table;
}

const std::set<std::string>& MergeNeighbours::edgeDisfluencies() {
    static const std::set<std::string> table{"um", "uh",  "uhh", "uhm", "erm", "er",
                                             "mm", "hmm", "mhm", "ah",  "huh", "mhmm"};
    return table;
}

bool MergeNeighbours::isFillerBoundaryTrim(char32_t c) {
    switch (c) {
    case U'.':
    case U',':
    case U'!':
    case U'?':
    case U';':
    case U':':
    case U'\u2026':
    case U'\u2014':
    case U'\u2013':
    case U'"':
    case U'\'':
    case U' ':
    case U'\u2581':
        return true;
    default:
        return false;
    }
}

bool MergeNeighbours::matchesEmptyContent(std::string_view text) {
    for (char32_t c : text::scalars(text)) {
        if (text::isWhitespaceOrNewline(c)) continue;
        switch (c) {
        case U'.':
        case U',':
        case U'!':
        case U'?':
        case U';':
        case U':':
        case U'\'':
        case U'-':
        case U'\u2013':
        case U'\u2014':
        case U'\u2026':
        case U'[':
        case U']':
        case U'(':
        case U')':
        case U'"':
            continue;
        default:
            return false;
        }
    }
    return true;
}

}  // namespace quillmere
