#pragma once

#include "Audio/PostStop/PostStopServices.hpp"
#include "Audio/TokenTiming.hpp"

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quillmere {

// A finished channel's recognition result: the live streaming tokens when they are usable, else a
// batch recognition of the channel's file (retried once), merged into the streaming tokens when
// those have holes to fill.
struct StageAsrResult {
    StageAsrResult() = delete;

    // The fixed configuration of the batch recognition.
    static const sonwright::ASRConfig& recoveryAsrConfig();
    // No text, no confidence, no tokens: a silent channel's result.
    static sonwright::ASRResult emptyResult();

    // Throws the second batch attempt's error, or CancellationError.
    static sonwright::ASRResult asrResultOrRunBatch(const std::optional<std::vector<TokenTiming>>& precomputed,
                                                    bool needsRecoveryMerge, double duration, bool hasSpeech,
                                                    const std::filesystem::path& wavURL,
                                                    const sonwright::AsrModels& asrModels,
                                                    sonwright::AudioSource source, const std::string& workerName,
                                                    const PostStopServices& services, const std::stop_token& stop = {});
};

}  // namespace quillmere
