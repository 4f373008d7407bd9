#pragma once

namespace sonwright {

// Precisions of the Canary model bundles.
enum class CanaryPrecision { int4, fp16, int8 };

}  // namespace sonwright
