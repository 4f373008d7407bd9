#pragma once

#include "Platform/ModelRuntime/Tensor.hpp"

#include <cstdint>
#include <vector>

namespace sonwright {

// The best class per frame of a [batch, frames, classes] logits tensor, for the engine's
// frame-classifying recognizers.
namespace LogitsArgmax {
// Float32 logits are read in place; any other element type as float16. The first index wins
// among equal maxima. `frames` is at most the tensor's frame count.
std::vector<std::int64_t> argmaxPerFrame(const quillmere::runtime::Tensor& logits, std::int64_t frames);
}  // namespace LogitsArgmax

}  // namespace sonwright
