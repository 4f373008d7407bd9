#include "Audio/DigitRunVerbalizer.hpp"

#include "Audio/StreamingTunables.hpp"
#include "Utilities/DevLogger.hpp"

#include <mutex>
#include <string_view>

namespace quillmere {
namespace {

void reportNotBuilt() {
    static std::once_flag once;
    std::call_once(once, [] { Log::asr().info("DigitRunVerbalizer: not built yet"); });
}

bool isSentencePunctuation(std::string_view text) {
    const auto start = text.find_first_not_of(" \t\n\r\v\f");
    if (start == std::string_view::npos) return false;
    for (char c : text.substr(start)) {
        if (std::string_view(".,;:!?").find(c) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

bool DigitRunVerbalizer::isEnabled() { return StreamingTunables::current().digitShadowEnabled; }

float DigitRunVerbalizer::alignmentMargin() { return StreamingTunables::current().digitShadowMargin; }

const std::set<std::string>& DigitRunVerbalizer::timeFrameBefore() {
    static const std::set<std::string> words{"at",     "by",     "around",  "about", "until",         "till",
                                             "before", "after",  "from",    "to",    "between",       "past",
                                             "since",  "and",    "than",    "near",  "approximately", "roughly",
                                             "circa",  "toward", "towards", "or"};
    return words;
}

const std::set<std::string>& DigitRunVerbalizer::timeFrameAfter() {
    static const std::set<std::string> words{
        "sharp",   "am",       "pm",       "a.m",   "p.m",     "a.m.",      "p.m.",      "o'clock",
        "oclock",  "tomorrow", "tonight",  "today", "morning", "afternoon", "evening",   "eastern",
        "pacific", "central",  "mountain", "est",   "pst",     "cst",       "mst",       "edt",
        "pdt",     "cdt",      "mdt",      "utc",   "gmt",     "ish",       "yesterday", "local"};
    return words;
}

bool DigitRunVerbalizer::contextIsComplete(std::int64_t lastFrame, const std::vector<StreamingToken>& tokens,
                                           std::int64_t sequenceLength, std::int64_t globalFrameOffset,
                                           bool isLastChunk, const Piece& piece) {
    if (isLastChunk) return true;
    if ((lastFrame - globalFrameOffset) + 24 <= sequenceLength - 1) return true;
    for (const auto& token : tokens) {
        if (token.frameIndex <= lastFrame) continue;
        const auto text = piece(token.tokenId);
        if (text && isSentencePunctuation(*text)) return true;
    }
    return false;
}

std::vector<DigitRunVerbalizer::Evidence> DigitRunVerbalizer::primaryEvidence(const std::vector<StreamingToken>&,
                                                                              const Piece&) {
    reportNotBuilt();
    return {};
}

std::vector<DigitRunVerbalizer::Run> DigitRunVerbalizer::findRuns(const std::vector<StreamingToken>&, const Piece&) {
    reportNotBuilt();
    return {};
}

std::optional<std::pair<std::string, std::size_t>>
DigitRunVerbalizer::previousWord(std::size_t, const std::vector<StreamingToken>&, const Piece&) {
    reportNotBuilt();
    return std::nullopt;
}

std::vector<std::string> DigitRunVerbalizer::followingWords(const std::vector<StreamingToken>&, std::size_t,
                                                            std::size_t, const Piece&) {
    reportNotBuilt();
    return {};
}

std::vector<DigitRunVerbalizer::Candidate> DigitRunVerbalizer::candidates(const Run&, const Pieces&) {
    reportNotBuilt();
    return {};
}

DigitRunVerbalizer::Evidence DigitRunVerbalizer::Evidence::shifted(std::int64_t delta) const {
    Evidence moved = *this;
    moved.frames = {frames.first + delta, frames.last + delta};
    for (auto& word : moved.words) word = word.shifted(delta);
    return moved;
}

DigitRunVerbalizer::Applied DigitRunVerbalizer::apply(const std::vector<StreamingToken>& tokens,
                                                      const std::vector<Evidence>&, const Piece&) {
    reportNotBuilt();
    return {tokens, {}};
}

std::vector<StreamingToken> DigitRunVerbalizer::verbalizeAllNumbers(const std::vector<StreamingToken>& tokens,
                                                                    const NumberVocabulary&) {
    reportNotBuilt();
    return tokens;
}

std::vector<std::vector<std::int64_t>>
DigitRunVerbalizer::segmentations(const std::string&, const std::map<std::string, std::int64_t>&, std::size_t) {
    reportNotBuilt();
    return {};
}

void to_json(Json& j, const DigitRunVerbalizer::Evidence& evidence) {
    j = Json::object();
    j["frames"] = Json::array({evidence.frames.first, evidence.frames.last});
    j["digits"] = evidence.digits;
    j["words"] = evidence.words;
    j["spelled"] = evidence.spelled;
}

void from_json(const Json& j, DigitRunVerbalizer::Evidence& evidence) {
    const auto frames = requiredField<std::vector<std::int64_t>>(j, "frames");
    if (frames.size() != 2)
        throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, "frames", "expected two frames");
    evidence.frames = {frames[0], frames[1]};
    evidence.digits = requiredField<std::string>(j, "digits");
    evidence.words = requiredField<std::vector<StreamingToken>>(j, "words");
    evidence.spelled = requiredField<std::vector<std::string>>(j, "spelled");
}

}  // namespace quillmere
