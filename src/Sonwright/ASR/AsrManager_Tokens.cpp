#include "Sonwright/ASR/AsrManager.hpp"

#include "Core/Text.hpp"
#include "Sonwright/ASR/ASRConstants.hpp"
#include "Sonwright/ASR/SequenceMatcher.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace sonwright {

namespace {

constexpr double frameSeconds = ASRConstants::secondsPerEncoderFrame;

// The frames by which the decoder emits a token after its audio, from TDT_EMISSION_DELAY_FRAMES
// (read on every call); 1 when unset or not a base-10 integer.
std::int64_t emissionDelayFrames() {
    const char* raw = std::getenv("TDT_EMISSION_DELAY_FRAMES");
    if (!raw || !*raw) return 1;
    std::string_view text(raw);
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9') return 1;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return 1;
    return value;
}

struct TimedToken {
    std::int64_t id;
    std::int64_t timestamp;  // -1 when no frame was given
};

// Ids paired with their frames when the frames are exactly as many, else with -1.
std::vector<TimedToken> timed(const std::vector<std::int64_t>& ids,
                              const std::optional<std::vector<std::int64_t>>& frames) {
    std::vector<TimedToken> out;
    const bool withFrames = frames && frames->size() == ids.size();
    for (std::size_t i = 0; i < ids.size(); ++i) out.push_back({ids[i], withFrames ? (*frames)[i] : -1});
    return out;
}

}  // namespace

std::string AsrManager::convertTokensToText(const std::vector<std::int64_t>& tokens) const {
    if (tokens.empty()) return "";
    const auto pieces = vocabulary();
    std::string joined;
    for (auto id : tokens) {
        auto it = pieces->find(id);
        if (it != pieces->end()) joined += it->second;
    }
    const std::string spaced = normalizedTimingToken(joined);
    return std::string(quillmere::text::trimmedWhitespace(spaced));
}

std::string AsrManager::normalizedTimingToken(const std::string& piece) {
    return quillmere::text::replacingOccurrences(piece, ASRConstants::sentencePieceWordBoundary, " ");
}

float AsrManager::calculateConfidence(std::int64_t tokenCount, bool isEmpty,
                                      const std::vector<float>& tokenConfidences) const {
    if (isEmpty) return ASRConstants::minConfidence;
    if (tokenConfidences.empty() || static_cast<std::int64_t>(tokenConfidences.size()) != tokenCount) {
        logger_.warning("Expected token confidences but got none - this should not happen");
        return 0.5f;
    }
    float sum = 0;
    for (float c : tokenConfidences) sum += c;
    const float mean = sum / static_cast<float>(tokenCount);
    return std::max(std::min(mean, ASRConstants::maxConfidence), ASRConstants::minConfidence);
}

std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<std::int64_t>& tokens,
                                                        const std::vector<std::int64_t>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<std::int64_t>& tokenDurations) const {
    if (tokens.empty() || timestamps.size() != tokens.size() || confidences.size() != tokens.size()) return {};
    struct Record {
        std::int64_t id, timestamp;
        float confidence;
        std::int64_t duration;
    };
    std::vector<Record> records;
    const std::size_t count = tokenDurations.empty() ? tokens.size() : std::min(tokens.size(), tokenDurations.size());
    for (std::size_t i = 0; i < count; ++i) {
        records.push_back({tokens[i], timestamps[i], confidences[i], tokenDurations.empty() ? 0 : tokenDurations[i]});
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.timestamp < b.timestamp; });

    const std::int64_t delay = emissionDelayFrames();
    const auto pieces = vocabulary();
    std::vector<TokenTiming> timings;
    timings.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        const double start = static_cast<double>(std::max<std::int64_t>(r.timestamp - delay, 0)) * frameSeconds;
        double end = 0;
        if (r.duration > 0) {
            end = start + std::max(static_cast<double>(r.duration) * frameSeconds, frameSeconds);
        } else if (i + 1 < records.size()) {
            const double next =
                static_cast<double>(std::max<std::int64_t>(records[i + 1].timestamp - delay, 0)) * frameSeconds;
            end = std::max(next, start + frameSeconds);
        } else {
            end = start + frameSeconds;
        }
        end = std::max(end, start + 0.001);
        auto it = pieces->find(r.id);
        const std::string piece = it != pieces->end() ? it->second : "token_" + std::to_string(r.id);
        timings.push_back(TokenTiming{normalizedTimingToken(piece), r.id, start, end, r.confidence});
    }
    return timings;
}

AsrManager::DeduplicationResult AsrManager::removeDuplicateTokenSequence(
    const std::vector<std::int64_t>& previous, const std::vector<std::int64_t>& current, std::int64_t maxOverlap,
    const std::optional<std::vector<std::int64_t>>& previousTimestamps,
    const std::optional<std::vector<std::int64_t>>& currentTimestamps, std::int64_t frameTolerance) const {
    std::size_t offset = 0;
    if (!previous.empty() && !current.empty() && previous.back() == current.front() &&
        ASRConstants::isPunctuationToken(current.front())) {
        offset = 1;
    }
    std::vector<std::int64_t> rest(current.begin() + static_cast<std::ptrdiff_t>(offset), current.end());
    std::optional<std::vector<std::int64_t>> restTimestamps = currentTimestamps;
    if (offset == 1 && restTimestamps && !restTimestamps->empty()) restTimestamps->erase(restTimestamps->begin());

    const auto left = timed(previous, previousTimestamps);
    const auto right = timed(rest, restTimestamps);
    auto matches = [frameTolerance](const TimedToken& a, const TimedToken& b) {
        if (a.id != b.id) return false;
        if (a.timestamp >= 0 && b.timestamp >= 0) return std::llabs(a.timestamp - b.timestamp) <= frameTolerance;
        return true;
    };
    auto drop = [&](std::int64_t n) {
        return DeduplicationResult{std::vector<std::int64_t>(rest.begin() + n, rest.end()),
                                   n + static_cast<std::int64_t>(offset)};
    };

    if (auto exact = SequenceMatcher::findSuffixPrefixMatch(left, right, maxOverlap, matches)) {
        logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(exact->length));
        return drop(exact->length);
    }
    const std::int64_t boundary = config_.tdtConfig().boundarySearchFrames;
    if (auto bounded = SequenceMatcher::findBoundedSubstringMatch(
            left, right, std::min<std::int64_t>(static_cast<std::int64_t>(previous.size()), 15), boundary, matches)) {
        logger_.debug("Found duplicate sequence length=" + std::to_string(bounded->length) + " at currStart=" +
                      std::to_string(bounded->rightStartIndex) + " (boundarySearch=" + std::to_string(boundary) + ")");
        return drop(bounded->rightStartIndex + bounded->length);
    }
    return DeduplicationResult{rest, static_cast<std::int64_t>(offset)};
}

}  // namespace sonwright
