#include "Audio/Streaming/VoiceActivitySource.hpp"

#include "Sonwright/VAD/VadManager.hpp"

namespace quillmere {

namespace {

class VadManagerSource final : public VoiceActivitySource {
public:
    explicit VadManagerSource(std::shared_ptr<sonwright::VadManager> manager) : manager_(std::move(manager)) {}

    sonwright::VadStreamResult processStreamingChunk(std::span<const float> chunk,
                                                     const sonwright::VadStreamState& state) override {
        return manager_->processStreamingChunk(chunk, state, config_, false, 1);
    }

private:
    std::shared_ptr<sonwright::VadManager> manager_;
    sonwright::VadSegmentationConfig config_ = sonwright::VadSegmentationConfig::defaultConfig();
};

}  // namespace

std::shared_ptr<VoiceActivitySource> VoiceActivitySource::of(std::shared_ptr<sonwright::VadManager> manager) {
    if (!manager) return nullptr;
    return std::make_shared<VadManagerSource>(std::move(manager));
}

}  // namespace quillmere
