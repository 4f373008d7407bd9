#pragma once

#include "Sonwright/Shared/Repo.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace sonwright {

// The four transducer model families and the constants decoding needs of each.
enum class AsrModelVersion { v2, v3, tdtCtc110m, tdtJa };

namespace AsrModelVersions {
// "v2", "v3", "tdtCtc110m", "tdtJa".
std::string_view caseName(AsrModelVersion version);
// Recurrent layers of the prediction network: 1 for tdtCtc110m, 2 otherwise.
std::int64_t decoderLayers(AsrModelVersion version);
std::int64_t blankId(AsrModelVersion version);
std::int64_t encoderHiddenSize(AsrModelVersion version);
// Whether the encoder is compiled into the front-end model (no separate encoder).
bool hasFusedEncoder(AsrModelVersion version);
// The hub repository of the version; its folder under the models root holds the version's files.
Repo repo(AsrModelVersion version);
const std::array<AsrModelVersion, 4>& allCases();
}  // namespace AsrModelVersions

}  // namespace sonwright
