#include "Sonwright/ASR/LogitsArgmax.hpp"

#include "Platform/ModelRuntime/Half.hpp"

namespace sonwright::LogitsArgmax {

namespace {
std::int64_t argmax(const float* values, std::int64_t count) {
    std::int64_t best = 0;
    for (std::int64_t i = 1; i < count; ++i) {
        if (values[i] > values[best]) best = i;
    }
    return best;
}
}  // namespace

std::vector<std::int64_t> argmaxPerFrame(const quillmere::runtime::Tensor& logits, std::int64_t frames) {
    std::vector<std::int64_t> result;
    if (frames <= 0) return result;
    const std::int64_t classes = logits.dim(2);
    const std::int64_t frameStride = logits.stride(1);
    result.reserve(static_cast<std::size_t>(frames));
    if (logits.dataType() == quillmere::runtime::DataType::float32) {
        const auto* base = static_cast<const float*>(logits.data());
        for (std::int64_t f = 0; f < frames; ++f) result.push_back(argmax(base + f * frameStride, classes));
        return result;
    }
    // Half-precision logits are widened once into a scratch buffer, then searched the same way.
    const auto* half = static_cast<const std::uint16_t*>(logits.data());
    std::vector<float> widened(static_cast<std::size_t>(frames * frameStride));
    for (std::size_t i = 0; i < widened.size(); ++i) widened[i] = quillmere::runtime::halfToFloat(half[i]);
    for (std::int64_t f = 0; f < frames; ++f) result.push_back(argmax(widened.data() + f * frameStride, classes));
    return result;
}

}  // namespace sonwright::LogitsArgmax
