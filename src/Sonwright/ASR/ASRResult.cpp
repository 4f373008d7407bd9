#include "Sonwright/ASR/ASRResult.hpp"

#include "Core/Text.hpp"
#include "Sonwright/ASR/ASRConstants.hpp"

namespace sonwright {

using quillmere::Json;
using quillmere::optionalField;
using quillmere::requiredField;

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
    ASRResult copy = *this;
    copy.text = std::move(newText);
    copy.ctcDetectedTerms = std::move(detected);
    copy.ctcAppliedTerms = std::move(applied);
    return copy;
}

namespace {

// The length of the word-start mark or space a piece begins with, 0 when it begins a word's middle.
std::size_t boundaryPrefixLength(const std::string& piece) {
    if (quillmere::text::hasPrefix(piece, ASRConstants::sentencePieceWordBoundary))
        return ASRConstants::sentencePieceWordBoundary.size();
    if (!piece.empty() && piece.front() == ' ') return 1;
    return 0;
}

}  // namespace

std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokens) {
    std::vector<WordTiming> words;
    std::string current;
    double start = 0;
    double end = 0;
    auto flush = [&] {
        auto word = quillmere::text::trimmedWhitespace(current);
        if (!word.empty()) words.push_back(WordTiming{std::string(word), start, end});
    };
    for (const auto& token : tokens) {
        if (token.token.empty() || token.token == "<blank>" || token.token == "<pad>") continue;
        const std::size_t mark = boundaryPrefixLength(token.token);
        if (mark == 0 && !current.empty()) {
            current += token.token;
            end = token.endTime;
            continue;
        }
        flush();
        current = token.token.substr(mark);
        start = token.startTime;
        end = token.endTime;
    }
    flush();
    return words;
}

void to_json(Json& j, const TokenTiming& t) {
    j = Json::object();
    j["token"] = t.token;
    j["tokenId"] = t.tokenId;
    j["startTime"] = t.startTime;
    j["endTime"] = t.endTime;
    j["confidence"] = quillmere::floatForJson(t.confidence);
}

void from_json(const Json& j, TokenTiming& t) {
    t.token = requiredField<std::string>(j, "token");
    t.tokenId = requiredField<std::int64_t>(j, "tokenId");
    t.startTime = requiredField<double>(j, "startTime");
    t.endTime = requiredField<double>(j, "endTime");
    t.confidence = requiredField<float>(j, "confidence");
}

void to_json(Json& j, const WordTiming& w) {
    j = Json::object();
    j["word"] = w.word;
    j["startTime"] = w.startTime;
    j["endTime"] = w.endTime;
}

void from_json(const Json& j, WordTiming& w) {
    w.word = requiredField<std::string>(j, "word");
    w.startTime = requiredField<double>(j, "startTime");
    w.endTime = requiredField<double>(j, "endTime");
}

void to_json(Json& j, const ASRResult& r) {
    j = Json::object();
    j["text"] = r.text;
    j["confidence"] = quillmere::floatForJson(r.confidence);
    j["duration"] = r.duration;
    j["processingTime"] = r.processingTime;
    quillmere::setIfPresent(j, "tokenTimings", r.tokenTimings);
    quillmere::setIfPresent(j, "performanceMetrics", r.performanceMetrics);
    quillmere::setIfPresent(j, "ctcDetectedTerms", r.ctcDetectedTerms);
    quillmere::setIfPresent(j, "ctcAppliedTerms", r.ctcAppliedTerms);
}

void from_json(const Json& j, ASRResult& r) {
    r.text = requiredField<std::string>(j, "text");
    r.confidence = requiredField<float>(j, "confidence");
    r.duration = requiredField<double>(j, "duration");
    r.processingTime = requiredField<double>(j, "processingTime");
    r.tokenTimings = optionalField<std::vector<TokenTiming>>(j, "tokenTimings");
    r.performanceMetrics = optionalField<ASRPerformanceMetrics>(j, "performanceMetrics");
    r.ctcDetectedTerms = optionalField<std::vector<std::string>>(j, "ctcDetectedTerms");
    r.ctcAppliedTerms = optionalField<std::vector<std::string>>(j, "ctcAppliedTerms");
}

}  // namespace sonwright
