#include "Audio/Streaming/ASRUpstreamCache.hpp"

#include "Audio/Streaming/Accelerate/AsrEncoderSelection.hpp"
#include "Audio/Streaming/UpstreamCacheIO.hpp"
#include "Audio/Streaming/UpstreamCacheStats.hpp"
#include "Core/Json.hpp"
#include "Platform/Crypto/Crypto.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace quillmere {

namespace fs = std::filesystem;

namespace {

static_assert(std::endian::native == std::endian::little, "sample bytes are hashed in little-endian order");

using Stats = UpstreamCacheStats;

template <class T>
std::string shortestText(T value, T largeFrom) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    const T magnitude = std::fabs(value);
    const bool exponent = (magnitude != 0 && magnitude < static_cast<T>(0.0001)) || magnitude >= largeFrom;
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                            exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string text(buffer, error == std::errc() ? end : buffer);
    if (!exponent && text.find('.') == std::string::npos) text += ".0";
    return text;
}

Json resultJson(const StreamingAsrResult& result) {
    Json j = Json::object();
    j["text"] = result.text;
    j["durationSeconds"] = result.durationSeconds;
    j["isFinal"] = result.isFinal;
    j["tokens"] = result.tokens;
    return j;
}

StreamingAsrResult resultFrom(const Json& j) {
    StreamingAsrResult result;
    result.text = requiredField<std::string>(j, "text");
    result.durationSeconds = requiredField<double>(j, "durationSeconds");
    result.isFinal = requiredField<bool>(j, "isFinal");
    const auto tokens = j.find("tokens");
    if (tokens == j.end() || !tokens->is_array()) json_detail::throwTypeMismatch("tokens");
    for (const auto& token : *tokens) {
        StreamingToken decoded;
        from_json(token, decoded);
        decoded.confidence = UpstreamCacheIO::float32Field(token, "confidence");
        result.tokens.push_back(decoded);
    }
    return result;
}

}  // namespace

std::string ASRUpstreamCache::numberText(float value) { return shortestText(value, 16777216.0f); }

std::string ASRUpstreamCache::numberText(double value) { return shortestText(value, 9007199254740992.0); }

std::optional<fs::path> ASRUpstreamCache::cacheDir() {
    return UpstreamCacheIO::folderFromEnvironment("QUILLMERE_ASR_CACHE_DIR");
}

std::string ASRUpstreamCache::contentHash(std::span<const float> samples) {
    crypto::Sha256 digest;
    digest.update({reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size_bytes()});
    const auto bytes = digest.finish();
    return crypto::hexEncode(bytes);
}

std::string ASRUpstreamCache::contentHash(const ChannelAudioSource& source) {
    return source.withUnsafeBufferPointer([](std::span<const float> samples) { return contentHash(samples); });
}

std::string ASRUpstreamCache::asrModelID() {
    return "parakeet-tdt-0.6b-v3" + AsrEncoderSelection::cacheIDSuffix(AsrEncoderSelection::precision());
}

namespace {

std::optional<std::string> seamProbeVariable() {
    const char* value = std::getenv("QUILLMERE_ASR_SEAM_PROBES");
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::optional<ASRUpstreamCache::Hit> ASRUpstreamCache::load(std::span<const float> samples, const fs::path& cacheDir) {
    auto& stats = Stats::shared();
    const std::string hash = contentHash(samples);
    const auto bytes = UpstreamCacheIO::read(cacheDir / (hash + ".asr.json"));
    if (!bytes) {
        stats.record(Stats::Stage::asr, false, Stats::MissReason::cold);
        return std::nullopt;
    }

    std::int64_t schema = 0;
    std::string fingerprint, audioHash;
    Hit hit;
    try {
        const Json payload = parseJson(*bytes);
        schema = requiredField<std::int64_t>(payload, "schemaVersion");
        fingerprint = requiredField<std::string>(payload, "configFingerprint");
        audioHash = requiredField<std::string>(payload, "audioHash");
        const auto results = payload.find("results");
        if (results == payload.end() || !results->is_array()) json_detail::throwTypeMismatch("results");
        for (const auto& result : *results) hit.results.push_back(resultFrom(result));
        const auto probabilities = payload.find("vadProbabilities");
        if (probabilities == payload.end() || !probabilities->is_array()) {
            json_detail::throwTypeMismatch("vadProbabilities");
        }
        for (const auto& probability : *probabilities) {
            const auto value = lenientValue<double>(probability);
            if (!value || !std::isfinite(*value) || std::fabs(*value) > std::numeric_limits<float>::max()) {
                json_detail::throwTypeMismatch("vadProbabilities");
            }
            hit.vadProbabilities.push_back(static_cast<float>(*value));
        }
    } catch (const std::exception&) {
        stats.record(Stats::Stage::asr, false, Stats::MissReason::cold);
        return std::nullopt;
    }
    if (schema != schemaVersion || audioHash != hash || fingerprint != configFingerprint(seamProbeVariable())) {
        stats.record(Stats::Stage::asr, false, Stats::MissReason::configChanged);
        return std::nullopt;
    }
    stats.record(Stats::Stage::asr, true);
    return hit;
}

void ASRUpstreamCache::store(std::span<const float> samples, const fs::path& cacheDir,
                             const std::vector<StreamingAsrResult>& results,
                             const std::vector<float>& vadProbabilities) {
    const std::string hash = contentHash(samples);
    Json payload = Json::object();
    payload["schemaVersion"] = schemaVersion;
    payload["configFingerprint"] = configFingerprint(seamProbeVariable());
    payload["audioHash"] = hash;
    payload["results"] = Json::array();
    for (const auto& result : results) payload["results"].push_back(resultJson(result));
    payload["vadProbabilities"] = Json::array();
    for (const float probability : vadProbabilities) payload["vadProbabilities"].push_back(floatForJson(probability));
    UpstreamCacheIO::writeAtomic(payload, cacheDir / (hash + ".asr.json"), cacheDir, hash.substr(0, 12));
}

}  // namespace quillmere
