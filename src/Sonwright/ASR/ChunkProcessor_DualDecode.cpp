#include "Sonwright/ASR/ChunkProcessor.hpp"

#include "Sonwright/ASR/ASRConstants.hpp"
#include "Sonwright/Shared/Cancellation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonwright {

namespace {

constexpr std::int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;
constexpr std::int64_t dualWindowSamples = 239360;  // 187 encoder frames
constexpr std::int64_t warmupCap = 8960;            // 7 frames
constexpr std::int64_t probeLimit = 3;

// A float as its shortest round-trip text, whole numbers with ".0" and infinities as "inf".
std::string floatText(float value) {
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (std::isnan(value)) return "nan";
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

struct Tally {
    std::vector<TokenList> results;
    std::int64_t count = 0;
    float confidenceSum = 0;

    void add(TokenList list) {
        count += static_cast<std::int64_t>(list.size());
        for (const auto& t : list) confidenceSum += t.confidence;
        results.push_back(std::move(list));
    }
    DualDecodeTally tally() const { return {count, confidenceSum}; }
};

float meanConfidence(const DualDecodeTally& t) {
    return t.tokens >= 1 ? t.confidenceSum / static_cast<float>(t.tokens) : -std::numeric_limits<float>::infinity();
}

}  // namespace

DualDecodeDecision ChunkProcessor::decideDualDecodePlan(const DualDecodeTally& a, const DualDecodeTally& b,
                                                        const DualDecodeTally& c, std::int64_t agreedTokens) {
    DualDecodeDecision d;
    d.valid = a.tokens >= 1;
    d.confA = meanConfidence(a);
    d.confB = meanConfidence(b);
    d.confC = meanConfidence(c);
    if (d.valid) {
        const auto n = static_cast<float>(a.tokens);
        d.ratioB = static_cast<float>(b.tokens) / n;
        d.ratioC = static_cast<float>(c.tokens) / n;
        d.agreement = static_cast<float>(agreedTokens) / n;
    }
    // Every comparison is in single precision; a NaN fails all of them and so never picks B or C.
    if (d.valid && d.ratioC >= 1.15f && d.agreement >= 0.75f && d.confC <= d.confA + 0.03f &&
        d.confC >= d.confA - 0.03f) {
        d.plan = 'C';
    } else if (d.valid && d.ratioB < 0.6f) {
        d.plan = 'A';
    } else if (d.ratioB <= 0.9f && d.confA + 0.001f < d.confB) {
        d.plan = 'B';
    }
    d.logLine = fmt::format("[dual-decode probe] A=(n={}, conf={}) B=(n={}, conf={}) C=(n={}, conf={}) B/A={} C/A={} "
                            "C-agree={} -> {}",
                            a.tokens, floatText(d.confA), b.tokens, floatText(d.confB), c.tokens, floatText(d.confC),
                            floatText(d.ratioB), floatText(d.ratioC), floatText(d.agreement), d.plan);
    return d;
}

TokenList ChunkProcessor::decodeOneChunk(std::int64_t, std::int64_t chunkStart, std::int64_t chunkSamples,
                                         std::int64_t warmupSamples, std::int64_t speechEnd, AsrManager& manager,
                                         std::int64_t decoderLayers, std::int64_t maxModelSamples,
                                         std::optional<Language> language, const std::stop_token& stop) const {
    const std::int64_t n = totalSamples_;
    const std::int64_t s = chunkStart;
    std::int64_t w = warmupSamples;
    auto coreLength = [&] { return chunkSamples - w <= frameSamples ? frameSamples : chunkSamples - w; };
    std::int64_t core = coreLength();
    // The chunk that reaches the end of the recording is the stream's last even when widened to
    // end at the end of speech: nothing follows it to take its trailing tokens.
    const bool reachesEnd = s + core >= n;
    const std::int64_t speech = std::min(n, speechEnd) - s;
    if (s + core >= n && s >= 1 && speech >= 1) {
        // A last chunk whose speech ends early takes more audio from the left as warm-up.
        const std::int64_t extra = (chunkSamples - speech) / frameSamples * frameSamples;
        if (extra >= 1) {
            w = std::max(w, std::min(extra, s / frameSamples * frameSamples));
            core = coreLength();
        }
    }
    const std::int64_t coreEnd = s + core;
    if (s >= std::min(coreEnd, n)) return {};
    const std::int64_t audioEnd = coreEnd < n ? coreEnd : std::min(speechEnd, n);
    if (s >= audioEnd) return {};
    const std::int64_t readStart = s - w;
    std::vector<float> samples = read(readStart, audioEnd - readStart);
    TdtDecoderState state = TdtDecoderState::make(decoderLayers);
    state.reset();
    const auto count = static_cast<std::int64_t>(samples.size());
    if (count == 0) return {};
    if (count < maxModelSamples) samples.resize(static_cast<std::size_t>(maxModelSamples), 0.0f);
    const auto frames =
        static_cast<std::int64_t>(std::ceil(static_cast<double>(count) / static_cast<double>(frameSamples)));

    TdtWindowOptions options;
    options.isLastChunk = coreEnd >= n || reachesEnd;
    options.globalFrameOffset = (w >= 1 ? readStart : s) / frameSamples;
    options.language = language;
    if (w >= 1) {
        options.emitTokensAfterGlobalFrame = s / frameSamples;
        options.initialTimeIndexOverride = 0;
    }
    auto [hypothesis, encoderLength] =
        manager.executeMLInferenceWithTimings(samples, count, frames, state, options, stop);
    return chunkTokens(hypothesis, encoderLength);
}

ASRResult ChunkProcessor::processWithDualDecodeArbitration(
    const std::shared_ptr<AsrManager>& manager, const std::vector<std::shared_ptr<AsrManager>>& workers,
    std::int64_t decoderLayers, std::int64_t maxModelSamples, std::optional<AsrModelVersion>,
    std::chrono::steady_clock::time_point startTime, const TranscriptionProgressHandler& progressHandler,
    std::optional<Language> language, const std::stop_token& stop) const {
    const AppLogger logger("ChunkProcessor");
    const std::int64_t stride = strideSamples(dualWindowSamples);
    const std::int64_t speechEnd = speechEndSamples();
    const auto planA = silenceAlignedChunkStarts(dualWindowSamples, stride, false);
    const auto planB = silenceAlignedChunkStarts(dualWindowSamples, stride, true);
    const auto planC = regularChunkStarts(stride);
    AsrManager& recognizer = workers.empty() ? *manager : *workers.front();

    auto decode = [&](std::int64_t index, std::int64_t start, std::int64_t warmup) {
        return decodeOneChunk(index, start, dualWindowSamples, warmup, speechEnd, recognizer, decoderLayers,
                              maxModelSamples, language, stop);
    };
    const auto planCount = static_cast<double>(planA.size());
    auto report = [&](std::int64_t done) {
        if (progressHandler) progressHandler(std::min(static_cast<double>(done) / planCount, 1.0));
    };

    std::vector<TokenList> chunkResults;
    chunkResults.push_back(decode(0, planA.front().start, 0));
    report(1);

    const std::int64_t probes = std::min<std::int64_t>(static_cast<std::int64_t>(planA.size()) - 1, probeLimit);
    Tally a, b, c;
    for (std::int64_t i = 1; i <= probes; ++i) {
        checkCancellation(stop);
        const auto at = static_cast<std::size_t>(i);
        const std::int64_t startA = planA[at].start;
        TokenList listA = decode(i, startA, 0);
        // A window that repeats plan A's (same start, no warm-up) reuses its tokens.
        TokenList listB;
        if (at >= planB.size()) {
            listB = listA;
        } else if (planB[at].useWarmupPrefix) {
            const std::int64_t s = planB[at].start;
            listB = s == 0 && startA == 0 ? listA : decode(i, s, std::min(s, warmupCap));
        } else {
            listB = planB[at].start == startA ? listA : decode(i, planB[at].start, 0);
        }
        TokenList listC = at < planC.size() && planC[at].start != startA ? decode(i, planC[at].start, 0) : listA;
        a.add(std::move(listA));
        b.add(std::move(listB));
        c.add(std::move(listC));
    }

    const std::int64_t tolerance =
        static_cast<std::int64_t>(overlapSeconds_ / ASRConstants::secondsPerEncoderFrame) / 2;
    std::int64_t agreed = 0;
    for (std::size_t j = 0; j < a.results.size(); ++j) {
        for (const auto& token : a.results[j]) {
            const auto& candidates = c.results[j];
            agreed += std::any_of(candidates.begin(), candidates.end(), [&](const TokenTuple& other) {
                return other.token == token.token && std::llabs(other.timestamp - token.timestamp) <= tolerance;
            });
        }
    }
    const DualDecodeDecision decision = decideDualDecodePlan(a.tally(), b.tally(), c.tally(), agreed);
    logger.debug(decision.logLine);
    const char chosen = decision.plan;

    const Tally& winner = chosen == 'A' ? a : chosen == 'B' ? b : c;
    chunkResults.insert(chunkResults.end(), winner.results.begin(), winner.results.end());
    if (probes > 0) report(probes + 1);
    const auto& plan = chosen == 'A' ? planA : chosen == 'B' ? planB : planC;
    for (auto i = static_cast<std::size_t>(probes + 1); i < plan.size(); ++i) {
        checkCancellation(stop);
        const std::int64_t warmup = chosen == 'B' && plan[i].useWarmupPrefix ? std::min(plan[i].start, warmupCap) : 0;
        chunkResults.push_back(decode(static_cast<std::int64_t>(i), plan[i].start, warmup));
        report(static_cast<std::int64_t>(i) + 1);
    }

    TokenList tokens;
    const auto vocabulary = manager->vocabulary();
    if (chunkResults.size() == 1) {
        tokens = chunkResults.front();
    } else if (chunkResults.size() >= 2) {
        const auto safe = spliceSafeTokenIds(*vocabulary);
        const auto variants = caseVariantCanonicalIds(*vocabulary);
        tokens = chunkResults.front();
        for (std::size_t i = 1; i < chunkResults.size(); ++i)
            tokens = mergeChunks(tokens, chunkResults[i], safe, variants);
    }
    if (tokens.size() >= 2) {
        std::stable_sort(tokens.begin(), tokens.end(),
                         [](const TokenTuple& x, const TokenTuple& y) { return x.timestamp < y.timestamp; });
    }
    if (chunkResults.size() >= 2) tokens = collapseSeamWordDuplicates(tokens, *vocabulary);
    return assembleResult(*manager, tokens, startTime);
}

}  // namespace sonwright
