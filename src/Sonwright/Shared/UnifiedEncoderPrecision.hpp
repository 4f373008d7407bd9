#pragma once

namespace sonwright {

// Encoder precisions of the engine's unified streaming and offline recognizer.
enum class UnifiedEncoderPrecision { int8, fp16 };

}  // namespace sonwright
