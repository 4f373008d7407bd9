#pragma once

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonwright/ASR/ASRConfig.hpp"
#include "Sonwright/ASR/TdtDecoderState.hpp"
#include "Sonwright/ASR/TdtHypothesis.hpp"
#include "Sonwright/ASR/TdtModelInference.hpp"
#include "Sonwright/ASR/TokenLanguageFilter.hpp"
#include "Sonwright/Shared/AppLogger.hpp"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

namespace sonwright {

// Where one window sits in its stream and what the decode may emit.
struct TdtWindowOptions {
    // The frame of this window that matches the end of the previous window; with the carried
    // time jump it gives the first frame to decode.
    std::int64_t contextFrameAdjustment = 0;
    // This window ends the stream: trailing tokens are probed and the time jump cleared.
    bool isLastChunk = false;
    // Added to window frames to give the stream-global frame of each token.
    std::int64_t globalFrameOffset = 0;
    // Keeps tokens in the language's script (needs the vocabulary and top-K joint outputs).
    std::optional<Language> language = std::nullopt;
    // Tokens at global frames below it are decoded but not added to the hypothesis.
    std::optional<std::int64_t> emitTokensAfterGlobalFrame = std::nullopt;
    // The first frame to decode, replacing the carried-state rule.
    std::optional<std::int64_t> initialTimeIndexOverride = std::nullopt;
    // > 0: at most this many threads for this window's front end and encoder, fewer than the
    // models were loaded with (chunked decoding shares the machine between its windows).
    int computeThreads = 0;
};

// The greedy token-and-duration transducer decoder. Per step it runs the prediction network on
// the last token and the joint network on the current frame, then either skips blank frames or
// emits the token and advances by its duration. The caller's decoder state carries the
// recurrent state, the cached projection and the overshoot from one window to the next.
class TdtDecoderV3 {
public:
    explicit TdtDecoderV3(ASRConfig config, TdtModelInference modelInference = {});

    const AppLogger& logger() const { return logger_; }
    const ASRConfig& config() const { return config_; }

    // Decodes one window of encoder output ([1, hidden, time] or [1, time, hidden]). Throws
    // ASRError.processingFailed for malformed model outputs, the runtime's errors, and
    // CancellationError when `stop` is requested (checked before every joint step).
    TdtHypothesis decodeWithTimings(const quillmere::runtime::Tensor& encoderOutput, std::int64_t encoderSequenceLength,
                                    std::int64_t actualAudioFrames, const quillmere::runtime::Model& decoderModel,
                                    const quillmere::runtime::Model& jointModel, TdtDecoderState& decoderState,
                                    const TdtWindowOptions& window, const Vocabulary* vocabulary,
                                    const std::stop_token& stop = {});

    // Replaces a token not written in the language's script by the best top-K candidate that
    // is, with a probability recomputed from the top-K logits. Does nothing without a language,
    // vocabulary or top-K lists, for blank, or for a token that already fits.
    static void tokenLanguageFilter(std::int64_t& label, float& score,
                                    const std::optional<std::vector<std::int64_t>>& topKIds,
                                    const std::optional<std::vector<float>>& topKLogits,
                                    const std::optional<Language>& language, const Vocabulary* vocabulary,
                                    std::int64_t blankId);

    // For French: replaces a blocklisted English token by the best Latin candidate that is not
    // blocklisted; keeps it when there is none.
    static void applyEnglishBlocklist(std::int64_t& label, float& score, const std::vector<std::int64_t>& topKIds,
                                      const std::vector<float>& topKLogits, const Vocabulary& vocabulary,
                                      std::int64_t blankId);

private:
    AppLogger logger_;
    ASRConfig config_;
    TdtModelInference modelInference_;
};

// The decoder for the model versions whose blank id is 1024: a TdtDecoderV3 on the same
// configuration with that blank id, run without language or vocabulary.
class TdtDecoderV2 {
public:
    explicit TdtDecoderV2(const ASRConfig& config);
    const ASRConfig& config() const { return config_; }

    TdtHypothesis decodeWithTimings(const quillmere::runtime::Tensor& encoderOutput, std::int64_t encoderSequenceLength,
                                    std::int64_t actualAudioFrames, const quillmere::runtime::Model& decoderModel,
                                    const quillmere::runtime::Model& jointModel, TdtDecoderState& decoderState,
                                    TdtWindowOptions window, const std::stop_token& stop = {});

private:
    ASRConfig config_;
};

}  // namespace sonwright
