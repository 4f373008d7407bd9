#include "Audio/PostStop/ReflectionPad.hpp"

namespace quillmere {

std::vector<float> reflectionPad(std::vector<float> samples, std::int64_t padCount) {
    const auto length = static_cast<std::int64_t>(samples.size());
    if (padCount <= 0 || length <= 1) return samples;
    const std::int64_t period = 2 * (length - 1);
    samples.reserve(static_cast<std::size_t>(length + padCount));
    for (std::int64_t i = 0; i < padCount; ++i) {
        const std::int64_t d = i % period;
        const std::int64_t index = d < length - 1 ? length - 2 - d : d - length + 2;
        samples.push_back(samples[static_cast<std::size_t>(index)]);
    }
    return samples;
}

}  // namespace quillmere
