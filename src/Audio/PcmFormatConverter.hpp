#pragma once

#include "Platform/Media/Resampler.hpp"
#include "Sonwright/Shared/PcmBuffer.hpp"

#include <memory>
#include <vector>

namespace quillmere {

// Converts a stream of PCM buffers of one format into mono 32-bit float buffers of another rate:
// the input's channels are averaged, and the resampler carries its filter state from buffer to
// buffer, so the output is continuous over the whole stream (the end is never signalled).
class PcmFormatConverter {
public:
    // None when no conversion between the two formats can be made (the output must be mono,
    // 32-bit float and non-interleaved; both rates positive, the input with channels).
    static std::unique_ptr<PcmFormatConverter> make(const sonwright::AudioFormat& input,
                                                    const sonwright::AudioFormat& output);

    const sonwright::AudioFormat& inputFormat() const { return input_; }
    const sonwright::AudioFormat& outputFormat() const { return output_; }

    // Converts `in` into `out` (whose frame length is set to what it received); what does not fit
    // into `out` comes first next time. Throws media::MediaError when the resampler fails.
    void convert(const sonwright::PcmBuffer& in, sonwright::PcmBuffer& out);

private:
    PcmFormatConverter(const sonwright::AudioFormat& input, const sonwright::AudioFormat& output);

    sonwright::AudioFormat input_;
    sonwright::AudioFormat output_;
    std::unique_ptr<media::Resampler> resampler_;  // none when the rates match
    std::vector<float> mono_;
    std::vector<float> pending_;
};

}  // namespace quillmere
