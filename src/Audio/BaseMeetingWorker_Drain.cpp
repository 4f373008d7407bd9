// Drains: a zero-frame marker travels behind everything queued so far and proves, when the
// channel's consumer reaches it, that every earlier buffer was taken.
#include "Audio/BaseMeetingWorker.hpp"

#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

namespace quillmere {

namespace {

void answer(const BaseMeetingWorker::DrainContinuation& continuation, bool value) {
    if (continuation) continuation->resumeValue(value);
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void BaseMeetingWorker::consumeDrainMarker(bool mic) {
    ChannelRefs channel = mic ? micRefs() : systemRefs();
    if (channel.orphanDrainMarkers >= 1) {
        channel.orphanDrainMarkers -= 1;
        return;
    }
    if (channel.drainContinuation) answer(std::exchange(channel.drainContinuation, nullptr), true);
}

void BaseMeetingWorker::noteEvictedDrainMarker(int& orphans, DrainContinuation& continuation, const char* channel) {
    if (orphans >= 1) {
        orphans -= 1;
        Log::audio().debug([&] {
            return fmt::format("[{}] {} drain marker evicted (orphaned; {} outstanding)", workerName, channel, orphans);
        });
        return;
    }
    if (!continuation) return;
    Log::audio().warning(
        fmt::format("⚠️ [{}] {} drain marker evicted before the consumer reached it — releasing the "
                    "pending drain unconfirmed",
                    workerName, channel),
        true);
    answer(std::exchange(continuation, nullptr), false);
}

void BaseMeetingWorker::resumePendingDrainContinuationsLocked() {
    auto mic = std::exchange(micDrainContinuation, nullptr);
    auto system = std::exchange(systemDrainContinuation, nullptr);
    answer(mic, false);
    answer(system, false);
}

void BaseMeetingWorker::startChannelDrain(ChannelRefs channel, const PcmBufferRef& marker,
                                          const DrainContinuation& continuation, std::optional<double> timeout,
                                          bool mic) {
    if (channel.drainContinuation) {
        // Its marker is still in the stream; the newer drain supersedes it.
        channel.orphanDrainMarkers += 1;
        answer(std::exchange(channel.drainContinuation, nullptr), false);
    }
    if (!channel.continuation) {
        answer(continuation, false);
        return;
    }
    const int generation = ++channel.drainGen;
    channel.drainContinuation = continuation;
    yieldBuffer(channel, marker);
    if (!timeout) return;
    queue.postAfter(*timeout, [weak = weak_from_this(), mic, generation, t = *timeout] {
        if (auto worker = weak.lock()) worker->drainTimedOut(mic, generation, t);
    });
}

void BaseMeetingWorker::drainTimedOut(bool mic, int generation, double timeout) {
    ChannelRefs channel = mic ? micRefs() : systemRefs();
    if (channel.drainGen != generation || !channel.drainContinuation) return;
    channel.orphanDrainMarkers += 1;
    auto pending = std::exchange(channel.drainContinuation, nullptr);
    Log::audio().debug([&] {
        return fmt::format("⏱️  [{}] waitForQueueToDrain: {} bounded drain timed out ({:.1f}s), proceeding",
                           workerName, channel.name, timeout);
    });
    answer(pending, false);
}

bool BaseMeetingWorker::performQueueDrain(std::optional<double> timeout) {
    const auto start = std::chrono::steady_clock::now();
    // The barrier: everything the capture side handed to the queue before now has been routed.
    const auto [micOpen, systemOpen] =
        queue.sync([this] { return std::pair(micBufferContinuation != nullptr, systemBufferContinuation != nullptr); });
    PcmBufferRef marker;
    try {
        marker = std::make_shared<sonwright::PcmBuffer>(processingFormat, 0);
    } catch (const std::bad_alloc&) {
        Log::audio().error("[" + workerName +
                           "] waitForQueueToDrain: could not allocate drain marker; skipping marker drain after queue "
                           "barrier");
        return false;
    }
    std::vector<DrainContinuation> waits;
    for (const bool mic : {true, false}) {
        if (!(mic ? micOpen : systemOpen)) continue;
        auto continuation = std::make_shared<FirstResult<bool>>();
        waits.push_back(continuation);
        queue.post([weak = weak_from_this(), marker, continuation, timeout, mic] {
            auto worker = weak.lock();
            if (!worker) {
                continuation->resumeValue(false);
                return;
            }
            worker->startChannelDrain(mic ? worker->micRefs() : worker->systemRefs(), marker, continuation, timeout,
                                      mic);
        });
    }
    bool confirmed = true;
    for (const auto& wait : waits) confirmed = wait->get() && confirmed;
    Log::audio().debug([&] {
        return fmt::format("⏱️  [{}] waitForQueueToDrain: {:.0f}ms{}", workerName, millisecondsSince(start),
                           confirmed ? "" : " (UNCONFIRMED)");
    });
    return confirmed;
}

bool BaseMeetingWorker::waitForQueueToDrain(std::optional<double> timeout) {
    if (!timeout) return performQueueDrain(std::nullopt);
    const double t = *timeout;
    const double outer = 2 * t + 0.5;
    auto drain = Task<bool>::run([self = shared_from_this(), t] { return self->performQueueDrain(t); });
    try {
        return awaitValue(drain, outer);
    } catch (...) {
        Log::audio().warning(
            fmt::format("[{}] waitForQueueToDrain: the audio queue did not respond within {:.1f}s (inner bound "
                        "{:.1f}s) — proceeding without a confirmed drain; the transcript is current as of the last "
                        "processed window",
                        workerName, outer, t),
            false);
        return false;
    }
}

void BaseMeetingWorker::stopPathDrain(const std::string& label, std::optional<double> timeout) {
    if (waitForQueueToDrain(timeout)) return;
    Log::audio().warning(fmt::format("⚠️ [{}] {}: stop-path drain unconfirmed (timeout/eviction/teardown) — "
                                     "proceeding; in-flight tail audio may be lost",
                                     workerName, label),
                         true);
    deps_.signal("asr.stop_drain.unconfirmed", {{"label", label}, {"worker", workerName}});
}

std::tuple<int, int, bool, bool> BaseMeetingWorker::drainLedgerForTest() {
    return queue.sync([this] {
        return std::tuple(micOrphanDrainMarkers, systemOrphanDrainMarkers, micDrainContinuation != nullptr,
                          systemDrainContinuation != nullptr);
    });
}

std::tuple<std::int64_t, std::int64_t, bool, std::int64_t, std::int64_t, bool>
BaseMeetingWorker::dropAccountingForTest() {
    return queue.sync([this] {
        return std::tuple(micDroppedBufferCount, micDroppedFrameCount, micDropEscalated, systemDroppedBufferCount,
                          systemDroppedFrameCount, systemDropEscalated);
    });
}

}  // namespace quillmere
