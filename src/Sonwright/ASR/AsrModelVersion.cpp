#include "Sonwright/ASR/AsrModelVersion.hpp"

#include "Core/EnumText.hpp"

namespace sonwright::AsrModelVersions {

std::string_view caseName(AsrModelVersion version) {
    static constexpr quillmere::EnumTextTable<AsrModelVersion, 4> kTexts{{
        {AsrModelVersion::v2, "v2"},
        {AsrModelVersion::v3, "v3"},
        {AsrModelVersion::tdtCtc110m, "tdtCtc110m"},
        {AsrModelVersion::tdtJa, "tdtJa"},
    }};
    return quillmere::enumText(kTexts, version, "v3");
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

Repo repo(AsrModelVersion version) {
    switch (version) {
    case AsrModelVersion::v2:
        return Repo::parakeetV2;
    case AsrModelVersion::v3:
        return Repo::parakeetV3;
    case AsrModelVersion::tdtCtc110m:
        return Repo::parakeetTdtCtc110m;
    case AsrModelVersion::tdtJa:
        return Repo::parakeetJa;
    }
    return Repo::parakeetV3;
}

const std::array<AsrModelVersion, 4>& allCases() {
    static constexpr std::array<AsrModelVersion, 4> cases{AsrModelVersion::v2, AsrModelVersion::v3,
                                                          AsrModelVersion::tdtCtc110m, AsrModelVersion::tdtJa};
    return cases;
}

}  // namespace sonwright::AsrModelVersions
