#include "Sonwright/ASR/ASRConstants.hpp"

#include <algorithm>
#include <cmath>

namespace sonwright::ASRConstants {

std::int64_t calculateEncoderFrames(std::int64_t samples) {
    return static_cast<std::int64_t>(
        std::ceil(static_cast<double>(samples) / static_cast<double>(samplesPerEncoderFrame)));
}

std::int64_t minimumRequiredSamples(std::int64_t rate) {
    return static_cast<std::int64_t>(static_cast<double>(rate) * minimumAudioDurationSeconds);
}

bool isPunctuationToken(std::int64_t token) {
    return std::find(punctuationTokens.begin(), punctuationTokens.end(), token) != punctuationTokens.end();
}

}  // namespace sonwright::ASRConstants
