#pragma once

#include "Audio/DualDiarizationPort.hpp"
#include "Audio/PostStop/PostStopServices.hpp"

namespace quillmere {

// The post-stop pipeline behind the meeting worker's port, over the services it is given.
class PostStopDiarizationPort final : public DualDiarizationPort {
public:
    explicit PostStopDiarizationPort(PostStopServices services) : services_(std::move(services)) {}

    DualDiarizationResult processWithDualDiarizationAndSimilarities(DualDiarizationInput input,
                                                                    const std::stop_token& stop) override;

private:
    PostStopServices services_;
};

// Makes the pipeline over the process's services the one meeting workers reach (at launch).
void installDualDiarizationPort();

}  // namespace quillmere
