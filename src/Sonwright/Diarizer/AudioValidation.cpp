#include "Sonwright/Diarizer/AudioValidation.hpp"

namespace sonwright {

bool AudioValidation::validateEmbedding(const std::vector<float>& embedding) const {
    if (embedding.empty()) return false;
    float sum = 0.0f;
    for (float x : embedding) {
        if (!std::isfinite(x)) return false;
        sum += x * x;
    }
    return std::sqrt(sum) > 0.1f;
}

}  // namespace sonwright
