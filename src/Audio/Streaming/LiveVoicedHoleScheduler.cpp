#include "Audio/Streaming/LiveVoicedHoleScheduler.hpp"

#include "Audio/StreamingAsrConstants.hpp"
#include "Core/Cancellation.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <cmath>

namespace quillmere {

struct LiveVoicedHoleScheduler::Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable progress;
    std::vector<ChannelState> channels;
    std::shared_ptr<Clock> clock;
    Task<void> pollTask;
    bool started = false;
    bool isCancelled = false;
    bool loopEnded = false;
    std::int64_t briefingDepth = 0;
    std::int64_t ticksRun = 0;
    std::int64_t ticksFinished = 0;
    double lagSeconds = StreamingAsrConstants::liveVoicedHoleLagSeconds();
    double sliceSeconds = StreamingAsrConstants::liveVoicedHoleSliceSeconds();
    double pollSeconds = StreamingAsrConstants::liveVoicedHolePollSeconds();
    double redecodeWindowSeconds = 15.0;
};

double LiveVoicedHoleScheduler::frontierGuardSeconds() {
    static const double guard = StreamingAsrConstants::liveVoicedHoleFrontierGuardSeconds();
    return guard;
}

LiveVoicedHoleScheduler::LiveVoicedHoleScheduler(std::vector<Channel> channels, std::shared_ptr<Clock> clock)
    : shared_(std::make_shared<Shared>()) {
    shared_->clock = clock ? std::move(clock) : Clock::steady();
    for (auto& c : channels) {
        ChannelState state;
        state.label = std::move(c.label);
        state.worker = std::move(c.worker);
        state.buffer = std::move(c.buffer);
        state.epochSeconds = c.epochSeconds;
        shared_->channels.push_back(std::move(state));
    }
    Log::asr().debug(fmt::format("[liveHoleRepair] init: {} channel(s), lag={:.0f}s slice={:.0f}s poll={:.0f}s",
                                 shared_->channels.size(), shared_->lagSeconds, shared_->sliceSeconds,
                                 shared_->pollSeconds));
}

LiveVoicedHoleScheduler::~LiveVoicedHoleScheduler() {
    Task<void> task;
    {
        std::lock_guard lock(shared_->mutex);
        task = shared_->pollTask;
    }
    if (task.valid()) {
        task.cancel();
        task.wait();
    }
}

void LiveVoicedHoleScheduler::start() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->started || shared_->isCancelled) return;
    if (!StreamingAsrConstants::voicedHoleRepairEnabled() || !StreamingAsrConstants::liveVoicedHoleRepair()) return;
    shared_->started = true;
    Log::asr().debug(fmt::format("[liveHoleRepair] start() — polling every {:.0f}s", shared_->pollSeconds));
    const auto startedAt = shared_->clock->now();
    // The loop holds what it needs, not the scheduler: the scheduler's owner may let it go at any time.
    shared_->pollTask =
        Task<void>::run([shared = shared_, startedAt](std::stop_token stop) { pollLoop(shared, startedAt, stop); });
}

void LiveVoicedHoleScheduler::suspendForBriefing() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->briefingDepth;
}

void LiveVoicedHoleScheduler::resumeAfterBriefing() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->briefingDepth > 0) --shared_->briefingDepth;
}

void LiveVoicedHoleScheduler::cancel() {
    Task<void> task;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->isCancelled) return;
        shared_->isCancelled = true;
        task = shared_->pollTask;
        shared_->pollTask = Task<void>();
    }
    if (task.valid()) task.cancel();
    Log::asr().debug("[liveHoleRepair] cancelled");
}

LiveVoicedHoleScheduler::Summary LiveVoicedHoleScheduler::summary() const {
    std::lock_guard lock(shared_->mutex);
    Summary s;
    for (const auto& c : shared_->channels) {
        s.slicesRun += c.slicesRun;
        s.holesAttempted += static_cast<std::int64_t>(c.attempted.size());
        s.tokensInserted += c.tokensInserted;
    }
    return s;
}

void LiveVoicedHoleScheduler::waitForTicks(std::int64_t count) const {
    std::unique_lock lock(shared_->mutex);
    shared_->progress.wait(lock, [&] { return shared_->ticksFinished >= count || shared_->loopEnded; });
}

bool LiveVoicedHoleScheduler::isRunning() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->started && !shared_->loopEnded;
}

void LiveVoicedHoleScheduler::pollLoop(const std::shared_ptr<Shared>& shared, Clock::TimePoint startedAt,
                                       std::stop_token stop) {
    const auto finish = [&] {
        std::lock_guard lock(shared->mutex);
        shared->loopEnded = true;
        shared->progress.notify_all();
    };
    auto due = startedAt + Clock::seconds(shared->pollSeconds);
    const auto tickDone = [&] {
        std::lock_guard lock(shared->mutex);
        due = shared->clock->now() + Clock::seconds(shared->pollSeconds);
        ++shared->ticksFinished;
        shared->progress.notify_all();
    };
    while (true) {
        {
            std::lock_guard lock(shared->mutex);
            if (shared->isCancelled || stop.stop_requested()) break;
        }
        if (!waitUntil(*shared->clock, due, stop)) break;
        std::size_t channelCount = 0;
        bool skipped = false;
        {
            std::lock_guard lock(shared->mutex);
            if (shared->isCancelled || stop.stop_requested()) break;
            ++shared->ticksRun;
            skipped = shared->briefingDepth >= 1;
            if (skipped)
                Log::asr().debug(fmt::format("[liveHoleRepair] tick #{} skipped — briefingDepth={}", shared->ticksRun,
                                             shared->briefingDepth));
            channelCount = shared->channels.size();
        }
        if (skipped) {
            tickDone();
            continue;
        }
        bool complete = true, ended = false;
        for (std::size_t i = 0; i < channelCount; ++i) {
            {
                std::lock_guard lock(shared->mutex);
                if (shared->isCancelled || stop.stop_requested()) {
                    ended = true;
                    break;
                }
                if (shared->briefingDepth >= 1) {
                    complete = false;
                    break;
                }
            }
            processChannel(shared, i);
        }
        if (ended) break;
        if (complete) {
            std::lock_guard lock(shared->mutex);
            std::string line = fmt::format("[liveHoleRepair] tick #{}: ", shared->ticksRun);
            for (std::size_t i = 0; i < shared->channels.size(); ++i) {
                const auto& c = shared->channels[i];
                if (i > 0) line += " | ";
                line += fmt::format("{} cursor={:.0f}s captured={:.0f}s slices={} holes={} +{}tok", c.label,
                                    c.cursorSeconds, c.buffer->totalCapturedSeconds(), c.slicesRun, c.attempted.size(),
                                    c.tokensInserted);
            }
            Log::asr().debug(line);
        }
        tickDone();
    }
    finish();
}

void LiveVoicedHoleScheduler::processChannel(const std::shared_ptr<Shared>& shared, std::size_t index) {
    std::shared_ptr<RepairWorker> worker;
    std::shared_ptr<RollingAudioBuffer> buffer;
    std::string label;
    double epoch = 0, cursor = 0, lag = 0, slice = 0, context = 0;
    std::set<std::int64_t> attempted;
    {
        std::lock_guard lock(shared->mutex);
        const auto& s = shared->channels[index];
        worker = s.worker;
        buffer = s.buffer;
        label = s.label;
        epoch = s.epochSeconds;
        cursor = s.cursorSeconds;
        attempted = s.attempted;
        lag = shared->lagSeconds;
        slice = shared->sliceSeconds;
        context = shared->redecodeWindowSeconds;
    }
    const double frontier = worker->committedFrontierSeconds();
    const double available = buffer->totalCapturedSeconds() - epoch - lag;
    const double settled = std::min(frontier - frontierGuardSeconds(), available);
    if (settled <= 0) return;
    const double sliceEnd = cursor + slice;
    if (slice > settled - cursor || sliceEnd > settled) return;
    const double ringStart = buffer->earliestAvailableSeconds() - epoch;
    const double readStart = std::max(ringStart, cursor - context);
    if (readStart < sliceEnd) {
        auto samples = buffer->read(epoch + readStart, epoch + sliceEnd);
        if (samples && !samples->empty()) {
            const auto skip = [attempted](const SeamRepairCoordinator::RepairTarget& t) {
                return attempted.count(std::llround(t.holeStart * 1000)) > 0;
            };
            const auto outcome = worker->repairSettledVoicedHoles(
                std::make_shared<InMemoryChannelAudio>(std::move(*samples)), readStart, sliceEnd, skip);
            std::lock_guard lock(shared->mutex);
            auto& s = shared->channels[index];
            ++s.slicesRun;
            s.tokensInserted += outcome.inserted;
            for (const auto& t : outcome.attempted) s.attempted.insert(std::llround(t.holeStart * 1000));
            s.cursorSeconds = cursor + slice;
            if (!outcome.attempted.empty())
                Log::asr().debug(fmt::format("⏱️  [liveHoleRepair:{}] slice → {:.1f}s: {} hole(s), +{} token(s)",
                                             label, sliceEnd, outcome.attempted.size(), outcome.inserted));
            return;
        }
    }
    if (cursor < ringStart) {
        Log::asr().debug(fmt::format("[liveHoleRepair:{}] cursor {:.1f}s fell behind ring {:.1f}s — resyncing", label,
                                     cursor, ringStart));
        std::lock_guard lock(shared->mutex);
        shared->channels[index].cursorSeconds = ringStart;
    }
}

}  // namespace quillmere
