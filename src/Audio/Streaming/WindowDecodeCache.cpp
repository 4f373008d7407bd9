#include "Audio/Streaming/WindowDecodeCache.hpp"

#include "Audio/Streaming/ASRUpstreamCache.hpp"
#include "Audio/Streaming/CacheBuildIdentity.hpp"
#include "Audio/Streaming/UpstreamCacheIO.hpp"
#include "Audio/StreamingAsrConstants.hpp"
#include "Core/AtomicFile.hpp"
#include "Core/Json.hpp"
#include "Core/JsonEncoder.hpp"
#include "Platform/Crypto/Crypto.hpp"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace quillmere {

namespace fs = std::filesystem;

namespace {

static_assert(std::endian::native == std::endian::little, "sample bytes are hashed in little-endian order");

using C = StreamingAsrConstants;

std::string text(float value) { return ASRUpstreamCache::numberText(value); }

const Json& requiredArray(const Json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end()) json_detail::throwKeyNotFound(key);
    if (!it->is_array()) json_detail::throwTypeMismatch(key);
    return *it;
}

}  // namespace

std::optional<fs::path> WindowDecodeCache::directory() {
    return UpstreamCacheIO::folderFromEnvironment("QUILLMERE_WINDOW_CACHE_DIR");
}

std::string WindowDecodeCache::fingerprint(std::int64_t lookaheadCap) {
    std::string f = "wdc=13|model=" + ASRUpstreamCache::asrModelID();
    f += "|win=" + std::to_string(239360);
    f += "|blank=" + std::to_string(8192);
    f += "|lookaheadCap=" + std::to_string(lookaheadCap);
    if (C::tdtHonorZeroDuration()) f += "|dur0=honor";
    if (C::tdtLateEmissionBackoff()) {
        f += "|lateEmit=" + std::to_string(C::tdtLateEmissionMinRunFrames()) + "," +
             std::to_string(C::tdtLateEmissionMinSilenceFrames()) + "," +
             std::to_string(C::tdtLateEmissionMinShiftFrames()) + "," + text(C::tdtLateEmissionMinPeakDb()) + "," +
             text(C::tdtLateEmissionNoiseMarginDb()) + "," + text(C::tdtLateEmissionMinDynamicRangeDb()) + "," +
             std::to_string(C::tdtLateEmissionEdgeFrames()) + "," + text(C::tdtLateEmissionSilentMaxPeakDb()) + "," +
             std::to_string(C::tdtLateEmissionOnsetLookaheadFrames());
    }
    if (C::blankRunColdRecover()) {
        f += "|coldRecover=" + text(C::blankColdRecoverMinTokenConfidence()) + "," +
             text(C::blankColdRecoverMinMeanConfidence());
    }
    return f + CacheBuildIdentity::fragment();
}

std::string WindowDecodeCache::key(std::span<const float> samples, std::int64_t decodeStartFrame, bool isLastChunk,
                                   std::optional<std::int64_t> warmupEmitFromFrame,
                                   const std::vector<std::int64_t>& teacherTokens) {
    std::string descriptor = "|" + std::to_string(decodeStartFrame) + "|" + (isLastChunk ? "true" : "false") + "|" +
                             std::to_string(warmupEmitFromFrame.value_or(-1));
    if (!teacherTokens.empty()) {
        descriptor += "|[";
        for (std::size_t i = 0; i < teacherTokens.size(); ++i) {
            descriptor += (i ? ", " : "") + std::to_string(teacherTokens[i]);
        }
        descriptor += "]";
    }
    descriptor += "|" + fingerprint(4);
    crypto::Sha256 digest;
    digest.update({reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size_bytes()});
    digest.update(descriptor);
    return crypto::hexEncode(digest.finish());
}

std::optional<WindowDecodeCache::Hit> WindowDecodeCache::load(const std::string& key) {
    const auto folder = directory();
    if (!folder) return std::nullopt;
    try {
        const auto bytes = UpstreamCacheIO::read(*folder / (key + ".json"));
        if (!bytes) return std::nullopt;
        const Json payload = parseJson(*bytes);
        Hit hit;
        for (const auto& token : requiredArray(payload, "tokens")) {
            hit.tokens.push_back({requiredField<std::int64_t>(token, "id"), requiredField<std::int64_t>(token, "f"),
                                  UpstreamCacheIO::float32Field(token, "c"), optionalField<std::int64_t>(token, "df")});
        }
        hit.blankRatio = UpstreamCacheIO::float32Field(payload, "blankRatio");
        for (const auto& run : requiredArray(payload, "blankRuns")) {
            AccelerateTdtDecoder::BlankRun blankRun;
            blankRun.startFrame = requiredField<std::int64_t>(run, "s");
            blankRun.endFrame = requiredField<std::int64_t>(run, "e");
            blankRun.peakRmsDb = UpstreamCacheIO::float32Field(run, "rms");
            blankRun.minBlankConf = UpstreamCacheIO::float32Field(run, "conf");
            for (const auto& confidence : requiredArray(run, "next")) {
                const auto value = lenientValue<double>(confidence);
                if (!value || !std::isfinite(*value)) json_detail::throwTypeMismatch("next");
                blankRun.followingTokenConfs.push_back(static_cast<float>(*value));
            }
            blankRun.followingEmissionFrames = optionalField<std::int64_t>(run, "nf").value_or(0);
            blankRun.lateFlushedTokens = optionalField<std::int64_t>(run, "lf").value_or(0);
            hit.blankRuns.push_back(std::move(blankRun));
        }
        if (const auto evidence = payload.find("dr"); evidence != payload.end() && !evidence->is_null()) {
            hit.digitRunEvidence = evidence->get<std::vector<DigitRunVerbalizer::Evidence>>();
        }
        return hit;
    } catch (const std::exception&) {
        return std::nullopt;  // unreadable, truncated or not this format: decode the window again
    }
}

void WindowDecodeCache::restore(const Hit& hit, AccelerateTdtDecoder& decoder) {
    decoder.restoreCachedPassState(hit.blankRatio, hit.blankRuns, hit.digitRunEvidence);
}

void WindowDecodeCache::store(const std::string& key, const std::vector<StreamingToken>& tokens, float blankRatio,
                              const std::vector<AccelerateTdtDecoder::BlankRun>& blankRuns,
                              const std::vector<DigitRunVerbalizer::Evidence>& digitRuns) {
    const auto folder = directory();
    if (!folder) return;
    try {
        ensureDirectory(*folder);
    } catch (const FileError&) {
        // The write below fails too.
    }
    Json payload = Json::object();
    payload["tokens"] = Json::array();
    for (const auto& token : tokens) {
        Json t = Json::object();
        t["id"] = token.tokenId;
        t["f"] = token.frameIndex;
        t["c"] = floatForJson(token.confidence);
        setIfPresent(t, "df", token.decoderFrame);
        payload["tokens"].push_back(std::move(t));
    }
    payload["blankRatio"] = floatForJson(blankRatio);
    payload["blankRuns"] = Json::array();
    for (const auto& run : blankRuns) {
        Json r = Json::object();
        r["s"] = run.startFrame;
        r["e"] = run.endFrame;
        r["rms"] = floatForJson(run.peakRmsDb);
        r["conf"] = floatForJson(run.minBlankConf);
        r["next"] = Json::array();
        for (const float confidence : run.followingTokenConfs) r["next"].push_back(floatForJson(confidence));
        r["nf"] = run.followingEmissionFrames;
        r["lf"] = run.lateFlushedTokens;
        payload["blankRuns"].push_back(std::move(r));
    }
    if (!digitRuns.empty()) payload["dr"] = digitRuns;
    try {
        writeFileAtomically(*folder / (key + ".json"), JsonEncoder().encode(payload));
    } catch (const std::exception&) {
        // A number that cannot be written, or a failed write: the window is simply not cached.
    }
}

}  // namespace quillmere
