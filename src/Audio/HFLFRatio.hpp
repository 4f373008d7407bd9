#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace quillmere {

namespace runtime::kernels {
class RealFft;
}

// The energy above an edge frequency relative to the energy below it, in dB, of one windowed
// frame (DC and the Nyquist bin left out).
class HFLFRatio {
public:
    // Null unless `frame` is a positive power of two.
    static std::unique_ptr<HFLFRatio> create(std::int32_t frame, float sampleRate, float edgeHz);
    ~HFLFRatio();

    std::int32_t frame() const { return frame_; }
    std::int32_t splitEdgeBin() const { return splitEdgeBin_; }
    // -120 when the count differs from `frame`. Allocates nothing.
    float ratioDb(const float* samples, std::size_t count);

private:
    HFLFRatio() = default;
    std::int32_t frame_ = 0;
    std::int32_t splitEdgeBin_ = 1;
    std::unique_ptr<runtime::kernels::RealFft> fft_;
    std::vector<float> window_;
    std::vector<float> windowed_;
    std::vector<float> spectrum_;
};

}  // namespace quillmere
