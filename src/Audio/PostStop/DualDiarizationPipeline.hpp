#pragma once

#include "Audio/DualDiarizationInput.hpp"
#include "Audio/DualDiarizationResult.hpp"
#include "Audio/PostStop/PostStopServices.hpp"

#include <stop_token>

namespace quillmere {

// A stopped meeting's two channel recordings turned into one speaker-labelled transcript: the
// extraction stage, the token and word preparation, one diarization per channel and the woven
// assembly, with the source files removed afterwards when asked.
struct DualDiarizationPipeline {
    DualDiarizationPipeline() = delete;

    // "QUILLMERE_PARALLEL_CHANNEL_PIPELINES" exactly "1": the two channel pipelines run side by
    // side. Read once.
    static bool parallelChannelPipelinesEnabled();
    static bool parallelChannelPipelinesEnabledFor(const char* value);

    // Throws the model pair's load error (the files stay), the extraction stage's error (after the
    // clean-up), AsyncTimeoutError when the limit passes or CancellationError when `stop` is
    // requested (both after every task the operation started has ended, and after the clean-up).
    static DualDiarizationResult
    processWithDualDiarizationAndSimilarities(DualDiarizationInput input,
                                              const PostStopServices& services = PostStopServices::live(),
                                              const std::stop_token& stop = {});

    // The same with the pipelines' mode given.
    static DualDiarizationResult run(DualDiarizationInput input, const PostStopServices& services,
                                     bool parallelChannelPipelines, const std::stop_token& stop = {});
};

}  // namespace quillmere
