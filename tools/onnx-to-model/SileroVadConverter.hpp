#pragma once

#include <cstdint>
#include <filesystem>

namespace quillmere::onnx {

// Converts the 16 kHz branch of a Silero VAD ONNX graph (inputs `input`, `state`, `sr`) into a
// model folder of the "sonwright.silero_vad" architecture whose prediction runs `steps` steps of
// 512 samples (4160 input samples for the default 8). Checks the graph's STFT, encoder and LSTM
// against what the architecture computes and refuses any other graph with a ConversionError.
void convertSileroVad(const std::filesystem::path& onnxFile, const std::filesystem::path& modelFolder,
                      std::int64_t steps = 8);

}  // namespace quillmere::onnx
