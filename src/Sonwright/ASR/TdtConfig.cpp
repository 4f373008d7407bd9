#include "Sonwright/ASR/TdtConfig.hpp"

#include "Sonwright/ASR/ASRError.hpp"

#include <string>

namespace sonwright {

const TdtConfig& TdtConfig::defaultConfig() {
    static const TdtConfig config;
    return config;
}

std::int64_t TdtDurationMapping::mapDurationBin(std::int64_t index, const std::vector<std::int64_t>& durationBins) {
    if (index < 0 || index >= static_cast<std::int64_t>(durationBins.size())) {
        throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(index));
    }
    return durationBins[static_cast<std::size_t>(index)];
}

}  // namespace sonwright
