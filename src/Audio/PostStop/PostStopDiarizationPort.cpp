#include "Audio/PostStop/PostStopDiarizationPort.hpp"

#include "Audio/PostStop/DualDiarizationPipeline.hpp"

namespace quillmere {

DualDiarizationResult PostStopDiarizationPort::processWithDualDiarizationAndSimilarities(DualDiarizationInput input,
                                                                                         const std::stop_token& stop) {
    return DualDiarizationPipeline::processWithDualDiarizationAndSimilarities(std::move(input), services_, stop);
}

void installDualDiarizationPort() {
    DualDiarizationPort::installShared(std::make_shared<PostStopDiarizationPort>(PostStopServices::live()));
}

}  // namespace quillmere
