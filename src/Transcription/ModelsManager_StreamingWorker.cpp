#include "Transcription/ModelsManager.hpp"

#include "Audio/Streaming/AudioSourceName.hpp"
#include "Audio/Streaming/StreamingAsrWorker.hpp"
#include "Sonwright/VAD/VadManager.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <chrono>

namespace quillmere {

std::shared_ptr<StreamingAsrWorker> ModelsManager::createStreamingAsrWorker(sonwright::AudioSource source,
                                                                            bool deferDecodeOnFeed,
                                                                            const std::stop_token& stop) {
    const std::string name(audioSourceName(source));
    const auto t0 = deps_.clock->now();
    const auto models = getAsrModels(stop);
    const auto t1 = deps_.clock->now();
    std::shared_ptr<sonwright::VadManager> vad;
    try {
        vad = getVadManager(stop);
    } catch (const std::exception&) {
        Log::asr().warning(fmt::format("[{}] VAD manager unavailable -- live speech tracking, the finalize tail gate, "
                                       "quiet-mutter rescue, and turn-break detection will all run degraded (no VAD "
                                       "probabilities) for this session",
                                       name),
                           true);
    }
    const auto t2 = deps_.clock->now();
    auto vocabulary = getSharedVocabulary(stop);
    const auto t3 = deps_.clock->now();
    const bool vadInjected = vad != nullptr;
    // The decoder's graphs live beside the recognition set it decodes with.
    StreamingAsrWorker::Parts parts;
    parts.decoder = StreamingDecoder::over(std::make_unique<AccelerateTdtDecoder>(*models, deps_.asr.modelFolder()));
    parts.vocabulary = std::move(vocabulary);
    parts.source = source;
    parts.vad = VoiceActivitySource::of(std::move(vad));
    parts.deferDecodeOnFeed = deferDecodeOnFeed;
    auto worker = StreamingAsrWorker::make(std::move(parts));
    const auto t4 = deps_.clock->now();
    Log::asr().debug([&] {
        const auto ms = [](Clock::TimePoint from, Clock::TimePoint to) {
            return std::chrono::duration<double, std::milli>(to - from).count();
        };
        return fmt::format("⏱️  [createStreamingAsrWorker:{}] models={:.1f}ms vad={:.1f}ms vocab={:.1f}ms "
                           "workerInit={:.1f}ms total={:.1f}ms vadInjected={} deferDecodeOnFeed={}",
                           name, ms(t0, t1), ms(t1, t2), ms(t2, t3), ms(t3, t4), ms(t0, t4), vadInjected,
                           deferDecodeOnFeed);
    });
    return worker;
}

}  // namespace quillmere
