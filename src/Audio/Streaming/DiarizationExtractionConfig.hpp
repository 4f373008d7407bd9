#pragma once

#include <string>

namespace quillmere {

// The extraction settings of the diarization of finished recordings that shape its chunk
// embeddings. That diarization is not built yet: until it lands, this holds only the fingerprint
// its caller gives it.
struct DiarizationExtractionConfig {
    std::string chunkFingerprint;
};

}  // namespace quillmere
