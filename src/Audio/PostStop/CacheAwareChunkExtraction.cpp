#include "Audio/PostStop/CacheAwareChunkExtraction.hpp"

#include "Audio/PostStop/LiveChunkEmbeddingScheduler.hpp"
#include "Audio/PostStop/LiveChunkVerification.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <chrono>

namespace quillmere {

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::int64_t kWindowSamples = 25600;
constexpr double kSampleRate = 16000.0;

double millisecondsSince(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

}  // namespace

CacheAwareChunkExtraction::PreClusteringResult CacheAwareChunkExtraction::runChunkExtractCacheAware(
    MeetingAudioSource channel, const std::string& channelLabel, const std::shared_ptr<ChunkEmbeddingCache>& cache,
    const std::shared_ptr<const ChannelAudioSource>& paddedSource, const std::filesystem::path& url, bool padEOF,
    const std::string& workerName, const PostStopServices::DiarizerModels& models, const PostStopServices& services,
    const std::stop_token& stop) {
    const auto full = [&] {
        return runChunkExtractWithTiming(paddedSource, url, padEOF, channelLabel, workerName, models, services, stop);
    };
    if (!cache) return full();

    const auto stats = cache->stats(channel).value_or(ChunkEmbeddingCache::Stats{});
    const std::int64_t n = stats.committedWindowCount;
    if (n >= 1 && paddedSource) {
        const auto t0 = Steady::now();
        const std::int64_t tailStart = kWindowSamples * n;
        const std::int64_t count = paddedSource->count();
        ChunkEmbeddingCache::CommittedSlice tail;
        if (tailStart < count) {
            const auto tailResult =
                services.extractChunksFromSamples(paddedSource->window(tailStart, count), models, stop);
            tail = LiveChunkEmbeddingScheduler::buildCommittedSlice(tailResult, tailResult.segmentation.numChunks,
                                                                    static_cast<double>(tailStart) / kSampleRate);
        }
        if (auto assembled = cache->assemble(channel, tail)) {
            const double totalSec = static_cast<double>(count) / kSampleRate;
            const double tailSec = std::max(0.0, totalSec - static_cast<double>(tailStart) / kSampleRate);
            Log::audio().debug([&] {
                return fmt::format(
                    "\u23F1\uFE0F  [{}] {} chunk extract (LIVE-CACHED): {} committed windows ({:.1f}s) + "
                    "{:.1f}s tail (incl. pad) in {:.1f}ms ({} chunks)",
                    workerName, channelLabel, n, stats.committedThroughSec, tailSec, millisecondsSince(t0),
                    assembled->chunkEmbeddings.size());
            });
            if (stats.stopReason)
                Log::audio().notice(fmt::format("\u26A0\uFE0F [{}] {} live chunk cache stopped early \u2014 {:.1f}s of "
                                                "{:.1f}s fell to EOF tail extraction ({})",
                                                workerName, channelLabel, tailSec, totalSec, *stats.stopReason));
            if (LiveChunkEmbeddingScheduler::verifyEnabled()) {
                auto fullResult = full();
                LiveChunkVerification::logLiveChunkVerify(*assembled, fullResult, workerName + "/" + channelLabel);
                return fullResult;
            }
            return std::move(*assembled);
        }
    }

    std::string reason;
    if (cache->disabled())
        reason = "cache disabled under memory pressure";
    else if (n < 1 && stats.stopReason)
        reason = "channel stopped before first commit (" + *stats.stopReason + ")";
    else if (n < 1)
        reason = "nothing committed (short meeting / scheduler never fired)";
    else
        reason = std::to_string(n) + " committed windows unassemblable (no padded source)";
    Log::audio().debug("\u23F1\uFE0F  [" + workerName + "] " + channelLabel + " live chunk cache MISS \u2014 " +
                       reason + "; running full extract");
    return full();
}

CacheAwareChunkExtraction::PreClusteringResult CacheAwareChunkExtraction::runChunkExtractWithTiming(
    const std::shared_ptr<const ChannelAudioSource>& paddedSource, const std::filesystem::path& url, bool padEOF,
    const std::string& channel, const std::string& workerName, const PostStopServices::DiarizerModels& models,
    const PostStopServices& services, const std::stop_token& stop) {
    const auto t1 = Steady::now();
    const bool fromSource = padEOF && paddedSource;
    auto result = fromSource ? services.extractChunksFromSource(paddedSource, models, stop)
                             : services.extractChunksFromFile(url, models, stop);
    const std::string label = channel + (fromSource ? " chunk extract (padded)" : " chunk extract");
    Log::audio().debug([&] {
        return fmt::format("\u23F1\uFE0F  [{}] {}: {:.1f}ms ({} chunks)", workerName, label, millisecondsSince(t1),
                           result.chunkEmbeddings.size());
    });
    return result;
}

}  // namespace quillmere
