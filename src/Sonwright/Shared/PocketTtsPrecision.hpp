#pragma once

namespace sonwright {

// Precisions of the Pocket synthesizer's flow step.
enum class PocketTtsPrecision { fp16, int8 };

}  // namespace sonwright
