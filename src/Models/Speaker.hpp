#pragma once

#include "Core/Instant.hpp"
#include "Core/Uuid.hpp"
#include "Models/SpeakerNameSource.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// A saved voice profile. Built field by field; nothing is checked on construction (a profile
// read from a payload may carry a dimension without centroids, for instance).
struct Speaker {
    Uuid id;
    std::string displayName;
    bool isPrimaryUser = false;
    std::optional<std::vector<std::vector<float>>> centroids;
    std::optional<std::int64_t> embeddingDimension;
    std::int64_t sampleCount = 0;
    std::optional<Uuid> lastSeenMeetingId;
    std::optional<SpeakerNameSource> nameSource;
    Instant createdAt;
    Instant updatedAt;

    friend bool operator==(const Speaker&, const Speaker&) = default;
};

}  // namespace quillmere
