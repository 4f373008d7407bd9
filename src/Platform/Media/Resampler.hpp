#pragma once

#include "Platform/Media/MediaError.hpp"

#include <cstddef>
#include <vector>

namespace quillmere::media {

// Streaming sample-rate conversion of interleaved float frames (libsoxr).
class Resampler {
public:
    // `veryHigh` for whole files; `high` for live audio, where its shorter delay (about a third)
    // matters more than the last bits of precision.
    enum class Quality { veryHigh, high };

    Resampler(double inputRate, double outputRate, unsigned channels, Quality quality = Quality::veryHigh);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Appends the frames converted so far to `out`.
    void process(const float* interleaved, std::size_t frames, std::vector<float>& out);
    // Ends the input and appends the converter's tail.
    void finish(std::vector<float>& out);

    // The whole conversion of one buffer, tail included.
    static std::vector<float> convert(const float* interleaved, std::size_t frames, double inputRate, double outputRate,
                                      unsigned channels);

private:
    void run(const float* in, std::size_t frames, std::vector<float>& out);

    void* soxr_;
    double ratio_;
    unsigned channels_;
};

}  // namespace quillmere::media
