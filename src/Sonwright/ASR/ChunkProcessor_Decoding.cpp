#include "Sonwright/ASR/ChunkProcessor.hpp"

#include "Core/Channel.hpp"
#include "Core/Task.hpp"
#include "Core/Text.hpp"
#include "Platform/ModelRuntime/ThreadPool.hpp"
#include "Sonwright/ASR/ASRConstants.hpp"
#include "Sonwright/ASR/ASRError.hpp"
#include "Sonwright/Shared/Cancellation.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

namespace sonwright {

namespace {

constexpr std::int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;
constexpr std::int64_t windowSamples = ASRConstants::maxModelSamples;

// What one chunk task hands back to the scheduler.
struct TaskResult {
    std::int64_t index = 0;
    TokenList tokens;
    std::int64_t workerIndex = 0;
    std::exception_ptr error;
};

}  // namespace

TokenList ChunkProcessor::chunkTokens(const TdtHypothesis& h, std::int64_t encoderSequenceLength) {
    if (h.ySequence.empty() || encoderSequenceLength == 0) return {};
    if (h.timestamps.size() != h.ySequence.size() || h.tokenConfidences.size() != h.ySequence.size()) {
        throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    }
    const bool withDurations = h.tokenDurations.size() == h.ySequence.size();
    TokenList tokens;
    tokens.reserve(h.ySequence.size());
    for (std::size_t k = 0; k < h.ySequence.size(); ++k) {
        tokens.push_back(
            {h.ySequence[k], h.timestamps[k], h.tokenConfidences[k], withDurations ? h.tokenDurations[k] : 0});
    }
    return tokens;
}

int ChunkProcessor::windowThreads(std::int64_t windowsAtOnce, int cores) {
    // Measured on 16 cores: windows of one thread each encode several times more audio per
    // second than one window on every thread, since a window's products are too small to
    // split well (docs/model-format.md).
    if (windowsAtOnce <= 1) return std::max(cores, 1);
    return static_cast<int>(std::max<std::int64_t>(1, cores / windowsAtOnce));
}

std::optional<std::vector<std::shared_ptr<AsrManager>>>
ChunkProcessor::makeWorkerPool(const std::shared_ptr<AsrManager>& manager, std::int64_t count) const {
    if (count < 1) return std::nullopt;
    std::vector<std::shared_ptr<AsrManager>> pool{manager};
    if (count == 1) return pool;
    for (std::int64_t i = 1; i < count; ++i) {
        auto models = manager->asrModels();
        if (!models) return std::nullopt;
        pool.push_back(AsrManager::create(manager->config(), std::move(models)));
    }
    logger_.debug("ChunkProcessor using worker pool of size " + std::to_string(pool.size()));
    return pool;
}

ASRResult ChunkProcessor::process(const std::shared_ptr<AsrManager>& manager,
                                  std::chrono::steady_clock::time_point startTime,
                                  const TranscriptionProgressHandler& progressHandler, std::optional<Language> language,
                                  const std::stop_token& stop) const {
    const auto models = manager->asrModels();
    const std::optional<AsrModelVersion> version =
        models ? std::optional<AsrModelVersion>(models->version) : std::nullopt;
    const bool melContext = manager->config().melChunkContextOverride().value_or(version != AsrModelVersion::v3);
    const std::int64_t decoderLayers = version == AsrModelVersion::tdtCtc110m ? 1 : 2;
    const bool speechEndKnown = version == AsrModelVersion::v3 || version == AsrModelVersion::tdtJa;

    auto workers = makeWorkerPool(manager, std::max<std::int64_t>(manager->parallelChunkConcurrency(), 1))
                       .value_or(std::vector<std::shared_ptr<AsrManager>>{manager});

    if (manager->config().dualDecodeArbitration() && !melContext && version == AsrModelVersion::v3) {
        return processWithDualDecodeArbitration(manager, workers, decoderLayers, windowSamples, AsrModelVersion::v3,
                                                startTime, progressHandler, language, stop);
    }

    const ChunkLayout layout = chunkLayout(melContext, version);
    const std::int64_t c = layout.chunkSamples, t = layout.strideSamples, m = layout.melContextSamples,
                       w = layout.warmupPrefixSamples;
    const std::vector<ChunkStartDecision> plan = ((!melContext && version == AsrModelVersion::v3) || w >= 1)
                                                     ? silenceAlignedChunkStarts(c, t, w > 0)
                                                     : regularChunkStarts(t);
    const std::int64_t n = totalSamples_;
    const std::int64_t speechEnd = speechEndKnown ? speechEndSamples() : n;
    // The windows that can decode at once share the machine between them.
    const auto plannedChunks = std::count_if(plan.begin(), plan.end(), [&](const auto& d) { return d.start < n; });
    const int threadsPerWindow =
        windowThreads(std::min<std::int64_t>(static_cast<std::int64_t>(workers.size()), plannedChunks),
                      quillmere::runtime::hardwareThreads());

    // The task group: chunk tasks run on the shared task pool and hand their results (or
    // errors) back through a channel, so the scheduler alone owns the free list and the slots.
    // The tasks share the channel: a sender may still be inside send() when its result has
    // been taken and this call has returned.
    auto finished = std::make_shared<quillmere::Channel<TaskResult>>();
    std::stop_source group;
    std::stop_callback forwardStop(stop, [&group] { group.request_stop(); });
    std::deque<std::int64_t> freeWorkers;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(workers.size()); ++i) freeWorkers.push_back(i);
    std::vector<std::optional<TokenList>> results;
    std::int64_t inFlight = 0;

    auto collectNextResult = [&] {
        if (inFlight < 1) return;
        TaskResult result = *finished->receive();
        --inFlight;
        if (result.error) std::rethrow_exception(result.error);
        results[static_cast<std::size_t>(result.index)] = std::move(result.tokens);
        freeWorkers.push_back(result.workerIndex);
    };

    auto dispatch = [&](std::int64_t index, std::int64_t workerIndex, std::vector<float> samples,
                        std::int64_t contextSamples, std::int64_t globalStart, bool isLastChunk,
                        std::optional<std::int64_t> emitAfterFrame) {
        auto worker = workers[static_cast<std::size_t>(workerIndex)];
        const std::stop_token token = group.get_token();
        quillmere::Task<void>::run([finished, worker, index, workerIndex, samples = std::move(samples), contextSamples,
                                    globalStart, isLastChunk, emitAfterFrame, decoderLayers, language, token,
                                    threadsPerWindow]() mutable {
            TaskResult result{index, {}, workerIndex, nullptr};
            try {
                TdtDecoderState state(decoderLayers);
                state.reset();
                if (!samples.empty()) {
                    const auto count = static_cast<std::int64_t>(samples.size());
                    if (count < windowSamples) samples.resize(windowSamples, 0.0f);
                    const auto actualFrames = static_cast<std::int64_t>(
                        std::ceil(static_cast<double>(count - contextSamples) / static_cast<double>(frameSamples)));
                    TdtWindowOptions window;
                    window.contextFrameAdjustment = contextSamples / frameSamples;
                    window.isLastChunk = isLastChunk;
                    window.globalFrameOffset = globalStart / frameSamples;
                    window.language = language;
                    window.emitTokensAfterGlobalFrame = emitAfterFrame;
                    if (emitAfterFrame) window.initialTimeIndexOverride = 0;
                    window.computeThreads = threadsPerWindow;
                    auto [hypothesis, encoderLength] =
                        worker->executeMLInferenceWithTimings(samples, count, actualFrames, state, window, token);
                    result.tokens = chunkTokens(hypothesis, encoderLength);
                }
            } catch (...) {
                result.error = std::current_exception();
            }
            finished->send(std::move(result));
        });
        ++inFlight;
    };

    try {
        std::int64_t index = 0;
        std::int64_t start = plan.front().start;
        bool useWarmup = plan.front().useWarmupPrefix;
        while (start < n) {
            checkCancellation(group.get_token());
            std::int64_t prefix = index != 0 && useWarmup ? std::min(start, w) : 0;
            // A chunk that reaches the end of the recording is the stream's last, also when it is
            // widened below and then ends at the end of speech: nothing follows it, so its
            // trailing tokens must be probed rather than left for a next chunk.
            const bool reachesEnd = start + (c - prefix <= frameSamples ? frameSamples : c - prefix) >= n;
            if (speechEndKnown) {
                // A last chunk whose speech ends early reads further left to fill its window.
                const std::int64_t core = c - prefix <= frameSamples ? frameSamples : c - prefix;
                const std::int64_t speech = std::min(n, speechEnd) - start;
                if (start >= 1 && start + core >= n && speech >= 1) {
                    const std::int64_t extra = (c - speech) / frameSamples * frameSamples;
                    if (extra >= 1) prefix = std::max(prefix, std::min(extra, start / frameSamples * frameSamples));
                }
            }
            const std::int64_t core = c - prefix <= frameSamples ? frameSamples : c - prefix;
            const std::int64_t chunkEnd = start + core;
            const std::int64_t clampedEnd = std::min(chunkEnd, n);
            if (start >= clampedEnd) break;
            const std::int64_t audioEnd =
                chunkEnd >= n && speechEndKnown ? std::min(speechEnd, clampedEnd) : clampedEnd;
            if (start >= audioEnd) break;
            const std::int64_t context = prefix < 1 && index != 0 ? m : 0;
            const std::int64_t left = std::max(prefix, context);
            std::vector<float> samples = read(start - left, audioEnd - (start - left));

            if (freeWorkers.empty()) collectNextResult();
            std::int64_t workerIndex = 0;
            if (!freeWorkers.empty()) {
                workerIndex = freeWorkers.front();
                freeWorkers.pop_front();
            }
            results.emplace_back();
            const bool isLast = chunkEnd >= n || reachesEnd;
            // Frames are numbered from the first sample read, mel context included, so a chunk's
            // tokens carry the frames of their own audio like the first chunk's do.
            dispatch(index, workerIndex, std::move(samples), context, start - left, isLast,
                     prefix >= 1 ? std::optional<std::int64_t>(start / frameSamples) : std::nullopt);

            if (progressHandler && !isLast) {
                const double ratio = static_cast<double>(clampedEnd) / static_cast<double>(n);
                progressHandler(std::isnan(ratio) ? 0.0 : std::clamp(ratio, 0.0, 1.0));
            }
            if (isLast) break;
            ++index;
            if (static_cast<std::size_t>(index) < plan.size()) {
                start = plan[static_cast<std::size_t>(index)].start;
                useWarmup = plan[static_cast<std::size_t>(index)].useWarmupPrefix;
            } else {
                start += t;
                useWarmup = false;
            }
            if (freeWorkers.empty() && inFlight >= 1) collectNextResult();
        }
        while (inFlight >= 1) {
            checkCancellation(group.get_token());
            collectNextResult();
        }
    } catch (...) {
        // Cancel the rest of the group and wait for every task before passing the error on:
        // the tasks use this processor's channel and the workers.
        group.request_stop();
        while (inFlight >= 1) {
            finished->receive();
            --inFlight;
        }
        throw;
    }

    std::vector<TokenList> lists;
    for (auto& slot : results) {
        if (slot) lists.push_back(std::move(*slot));
    }
    TokenList tokens;
    if (lists.size() == 1) {
        tokens = enforceMonotonicTimestamps(std::move(lists.front()));
    } else if (lists.size() >= 2) {
        const auto vocabulary = manager->vocabulary();
        const auto safe = spliceSafeTokenIds(*vocabulary);
        const auto variants = caseVariantCanonicalIds(*vocabulary);
        TokenList merged = lists.front();
        for (std::size_t i = 1; i < lists.size(); ++i) merged = mergeChunks(merged, lists[i], safe, variants);
        tokens = collapseSeamWordDuplicates(enforceMonotonicTimestamps(std::move(merged)), *vocabulary);
        if (tokens.size() > 1 && manager->seamGapRepair()) {
            const float threshold = adaptiveSpeechRmsThreshold();
            tokens = repairSeamGaps(tokens, *workers.front(), decoderLayers, windowSamples,
                                    manager->seamGapRepairMinGapSeconds(), threshold, spliceSafeTokenIds(*vocabulary),
                                    *vocabulary, language, stop);
        }
    }
    return assembleResult(*manager, tokens, startTime);
}

ASRResult ChunkProcessor::assembleResult(AsrManager& manager, const TokenList& tokens,
                                         std::chrono::steady_clock::time_point startTime) const {
    std::vector<std::int64_t> ids, timestamps, durations;
    std::vector<float> confidences;
    for (const auto& token : tokens) {
        ids.push_back(token.token);
        timestamps.push_back(token.timestamp);
        confidences.push_back(token.confidence);
        durations.push_back(token.duration);
    }
    ASRResult result;
    result.processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    result.text = manager.convertTokensToText(ids);
    result.tokenTimings = manager.createTokenTimings(ids, timestamps, confidences, durations);
    result.confidence = manager.calculateConfidence(static_cast<std::int64_t>(ids.size()),
                                                    quillmere::text::trimmed(result.text).empty(), confidences);
    result.duration = static_cast<double>(totalSamples_) / static_cast<double>(manager.config().sampleRate());
    return result;
}

}  // namespace sonwright
