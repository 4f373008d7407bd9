#include "Sonwright/ASR/TdtDecoderState.hpp"

#include "Sonwright/ASR/ASRConstants.hpp"
#include "Sonwright/Shared/ANEMemoryUtils.hpp"

#include <cstdio>
#include <cstdlib>

namespace sonwright {

TdtDecoderState::TdtDecoderState(std::int64_t decoderLayers) {
    const Shape shape{decoderLayers, 1, ASRConstants::decoderHiddenSize};
    hiddenState = ANEMemoryUtils::createAlignedArray(shape, DataType::float32, true);
    cellState = ANEMemoryUtils::createAlignedArray(shape, DataType::float32, true);
    hiddenState.fill(0.0);
    cellState.fill(0.0);
}

TdtDecoderState TdtDecoderState::make(std::int64_t decoderLayers) {
    try {
        return TdtDecoderState(decoderLayers);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Sonwright/TdtDecoderState: Failed to allocate decoder state: %s\n", error.what());
        std::abort();
    }
}

void TdtDecoderState::reset() {
    hiddenState.fill(0.0);
    cellState.fill(0.0);
    lastToken.reset();
    predictorOutput.reset();
    timeJump.reset();
}

void TdtDecoderState::update(const quillmere::runtime::FeatureMap& outputs) {
    if (auto it = outputs.find("h_out"); it != outputs.end() && it->second.hasStorage()) hiddenState = it->second;
    if (auto it = outputs.find("c_out"); it != outputs.end() && it->second.hasStorage()) cellState = it->second;
}

}  // namespace sonwright
