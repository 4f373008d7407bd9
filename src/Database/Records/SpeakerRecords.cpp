#include "Database/Records/SpeakerRecords.hpp"

#include "Utilities/DevLogger.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace quillmere {

SpeakerRecord::Centroids SpeakerRecord::unpackCentroids() const {
    Centroids out;
    if (!embedding || !embeddingDimension || *embeddingDimension < 1 || centroidCount < 1) return out;
    const std::int64_t d = *embeddingDimension;
    const auto floats = blobToFloats(*embedding);
    const auto m = static_cast<std::int64_t>(floats.size());
    // A damaged row can hold a dimension and count whose product does not fit; no blob could
    // hold that many floats, so it is malformed like any other mismatch.
    std::int64_t n = 0;
    const bool overflow = __builtin_mul_overflow(d, centroidCount, &n);
    if (overflow) n = std::numeric_limits<std::int64_t>::max();
    if (overflow || m != n) {
        out.malformed = true;
        out.expectedFloats = n;
        out.foundFloats = m;
        return out;
    }
    std::vector<std::vector<float>> centroids;
    centroids.reserve(static_cast<std::size_t>(centroidCount));
    for (std::int64_t c = 0; c < centroidCount; ++c) {
        auto begin = floats.begin() + c * d;
        centroids.emplace_back(begin, begin + d);
    }
    out.centroids = std::move(centroids);
    return out;
}

std::optional<std::vector<std::vector<float>>> SpeakerRecord::centroidsForProfile(bool& dropProfile) const {
    auto unpacked = unpackCentroids();
    dropProfile = unpacked.malformed;
    if (unpacked.malformed) {
        Log::system().error(fmt::format("⚠️ [SpeakerRecord] Speaker {} has malformed centroid blob: expected {} "
                                        "Floats, got {}. Dropping profile.",
                                        id, unpacked.expectedFloats, unpacked.foundFloats));
    }
    return unpacked.centroids;
}

void SpeakerRecord::packCentroids(const std::optional<std::vector<std::vector<float>>>& centroids) {
    if (!centroids || centroids->empty()) {
        embedding.reset();
        centroidCount = 0;
        return;
    }
    std::vector<float> all;
    for (const auto& c : *centroids) all.insert(all.end(), c.begin(), c.end());
    embedding = floatsToBlob(all);
    centroidCount = static_cast<std::int64_t>(centroids->size());
}

void ProfileLinkEventRecord::insert(Connection& db) {
    insertRecord(db, *this);
    if (!id) id = db.lastInsertRowId();
}

const std::vector<std::string>& speakerNameSourceStrings() {
    static const std::vector<std::string> strings{"diarizer", "mintedContact", "llm", "voiceProfile", "userTyped"};
    return strings;
}

bool isKnownSpeakerNameSource(const std::string& raw) {
    const auto& all = speakerNameSourceStrings();
    return std::find(all.begin(), all.end(), raw) != all.end();
}

const std::vector<std::string>& profileLinkOriginStrings() {
    static const std::vector<std::string> strings{
        "autoBind",          "enrollment",           "suggestionAccepted", "retroLinkAccepted",  "manualAttach",
        "renameOntoProfile", "primaryUserConfirmed", "retroAutoEnroll",    "primaryUserBackfill"};
    return strings;
}

}  // namespace quillmere
