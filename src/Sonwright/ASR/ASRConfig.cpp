#include "Sonwright/ASR/ASRConfig.hpp"

#include <cmath>

namespace sonwright {

ASRConfig::ASRConfig(Fields fields) : fields_(std::move(fields)) {
    if (fields_.parallelChunkConcurrency < 1) fields_.parallelChunkConcurrency = 1;
    // A NaN compares false with everything, so it is replaced too.
    if (!(fields_.seamGapRepairMinGapSeconds >= 0.5)) fields_.seamGapRepairMinGapSeconds = 0.5;
}

const ASRConfig& ASRConfig::defaultConfig() {
    static const ASRConfig config;
    return config;
}

}  // namespace sonwright
