#include "Platform/Media/Resampler.hpp"

#include <soxr.h>

#include <cmath>

namespace quillmere::media {

Resampler::Resampler(double inputRate, double outputRate, unsigned channels, Quality quality)
    : soxr_(nullptr), ratio_(outputRate / inputRate), channels_(channels) {
    if (!(inputRate > 0) || !(outputRate > 0) || channels == 0) {
        throw MediaError(MediaError::Kind::resamplerFailed, "Invalid sample rates or channel count");
    }
    soxr_error_t error = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t spec = soxr_quality_spec(quality == Quality::high ? SOXR_HQ : SOXR_VHQ, 0);
    soxr_ = soxr_create(inputRate, outputRate, channels, &error, &io, &spec, nullptr);
    if (error || !soxr_) throw MediaError(MediaError::Kind::resamplerFailed, error ? error : "soxr_create failed");
}

Resampler::~Resampler() { soxr_delete(static_cast<soxr_t>(soxr_)); }

void Resampler::run(const float* in, std::size_t frames, std::vector<float>& out) {
    auto* s = static_cast<soxr_t>(soxr_);
    std::size_t consumedTotal = 0;
    while (true) {
        const std::size_t room =
            static_cast<std::size_t>(std::ceil(static_cast<double>(frames - consumedTotal) * ratio_)) + 256;
        const std::size_t start = out.size();
        out.resize(start + room * channels_);
        std::size_t consumed = 0, produced = 0;
        soxr_error_t error =
            soxr_process(s, in ? in + consumedTotal * channels_ : nullptr, in ? frames - consumedTotal : 0, &consumed,
                         out.data() + start, room, &produced);
        out.resize(start + produced * channels_);
        if (error) throw MediaError(MediaError::Kind::resamplerFailed, error);
        consumedTotal += consumed;
        if (in && consumedTotal >= frames && produced < room) return;
        if (!in && produced == 0) return;
    }
}

void Resampler::process(const float* interleaved, std::size_t frames, std::vector<float>& out) {
    if (frames == 0) return;
    run(interleaved, frames, out);
}

void Resampler::finish(std::vector<float>& out) { run(nullptr, 0, out); }

std::vector<float> Resampler::convert(const float* interleaved, std::size_t frames, double inputRate, double outputRate,
                                      unsigned channels) {
    Resampler r(inputRate, outputRate, channels);
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * outputRate / inputRate)) * channels);
    r.process(interleaved, frames, out);
    r.finish(out);
    return out;
}

}  // namespace quillmere::media
