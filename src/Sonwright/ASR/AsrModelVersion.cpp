#include "Sonwright/ASR/AsrModelVersion.hpp"

namespace sonwright::AsrModelVersions {

std::string_view caseName(AsrModelVersion version) {
    switch (version) {
    case AsrModelVersion::v2:
        return "v2";
    case AsrModelVersion::v3:
        return "v3";
    case AsrModelVersion::tdtCtc110m:
        return "tdtCtc110m";
    case AsrModelVersion::tdtJa:
        return "tdtJa";
    }
    return "v3";
}

std::int64_t decoderLayers(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m ? 1 : 2; }

std::int64_t blankId(AsrModelVersion version) {
    switch (version) {
    case AsrModelVersion::v3:
        return 8192;
    case AsrModelVersion::tdtJa:
        return 3072;
    default:
        return 1024;
    }
}

std::int64_t encoderHiddenSize(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m ? 512 : 1024; }

bool hasFusedEncoder(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m; }

}  // namespace sonwright::AsrModelVersions
