#pragma once

#include "Platform/ModelRuntime/Model.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sonwright::testing {

// A stand-in for the voice-activity network with the same features, whose answers a test
// scripts through the audio: the probability is the chunk's first sample (audio_input[64]),
// the new hidden state is the old one plus 1, and the new cell state holds the 64 context
// samples it was given (then zeros). Outputs whose name contains "vad_output" but is not
// exactly it answer 0.25, so a test can tell which output was read.
std::shared_ptr<const quillmere::runtime::Model>
scriptedVadModel(const std::filesystem::path& folder,
                 const std::vector<std::string>& outputNames = {"vad_output", "new_hidden_state", "new_cell_state"});

}  // namespace sonwright::testing
