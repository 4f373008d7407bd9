#include "Audio/LocalVQEBatchProcessor.hpp"

#include "Audio/LocalVQE/LocalVQEBridge.hpp"
#include "Audio/LocalVQEModelLoader.hpp"
#include "Audio/RefSpliceDurableLog.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

namespace quillmere::LocalVQEBatchProcessor {

namespace {

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::optional<Result> process(std::span<const float> mic, std::span<const float> ref, const std::string& workerName,
                              const EnvironmentSnapshot& environment) {
    const std::string tag = "[" + workerName + "] [LocalVQEBatch]";
    const auto modelPath = LocalVQEModelLoader::resolveModelPath();
    if (!modelPath) {
        Log::audio().debug([&] { return tag + " no model present — skipping offline AEC"; });
        return std::nullopt;
    }
    const auto bridge = LocalVQEBridge::create(*modelPath, 0);
    if (!bridge) {
        Log::audio().warning([&] { return tag + " model load failed — skipping offline AEC"; }, true);
        return std::nullopt;
    }

    const auto started = std::chrono::steady_clock::now();
    Result result;
    std::vector<float> corrected;
    std::span<const float> reference = ref;
    if (const auto cfg = RefRealignConfig::fromEnv(environment)) {
        const std::int32_t hop = bridge->hopLength();
        if (hop != 256) {
            Log::audio().warning(
                [&] {
                    return tag + " model hopLength " + std::to_string(hop) +
                           " ≠ 256: splice-scan windows/thresholds are calibrated in 256-sample hops and now mean "
                           "different wall-clock durations — recalibrate RefRealignConfig";
                },
                true);
        }
        result.splices = RefSpliceScan::detectSplices(mic, ref, hop, *cfg);
        if (!result.splices.empty()) {
            corrected = RefSpliceScan::correctedRef(ref, result.splices);
            Log::audio().notice([&] {
                std::string list;
                for (std::size_t i = 0; i < result.splices.size(); ++i) {
                    if (i > 0) list += ", ";
                    list +=
                        fmt::format("{:+.2f}s@{:.1f}s", static_cast<double>(result.splices[i].deltaSamples) / 16000.0,
                                    static_cast<double>(result.splices[i].atSample) / 16000.0);
                }
                return fmt::format("⚠️ {} reference-splice scan: re-aligned {} splice(s) [{}] before batch AEC",
                                   tag, result.splices.size(), list);
            });
            if (corrected.size() < mic.size()) {
                Log::audio().notice([&] {
                    return fmt::format("⚠️ {} splice correction shrank the reference: final {:.2f}s of mic has no "
                                       "reference — echo in that tail is uncancelled",
                                       tag, static_cast<double>(mic.size() - corrected.size()) / 16000.0);
                });
            }
            std::vector<RefSpliceDurableLog::Entry> entries;
            for (const auto& splice : result.splices) {
                entries.push_back({static_cast<double>(splice.atSample) / 16000.0,
                                   static_cast<double>(splice.deltaSamples) / 16000.0});
            }
            RefSpliceDurableLog::append("batch/" + workerName, entries);
            reference = corrected;
        }
        Log::audio().debug([&] {
            return fmt::format("⏱️  {} splice scan: {} splice(s) in {:.0f}ms", tag, result.splices.size(),
                               millisecondsSince(started));
        });
    }

    if (mic.size() < 512 && ref.size() < 512) return std::nullopt;
    const std::size_t n = std::max(mic.size(), reference.size());
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        Log::audio().warning(
            [&] { return tag + " " + std::to_string(n) + " samples do not fit one batch — skipping offline AEC"; },
            true);
        return std::nullopt;
    }
    std::vector<float> micPadded(mic.begin(), mic.end()), refPadded(reference.begin(), reference.end());
    micPadded.resize(n, 0.0f);
    refPadded.resize(n, 0.0f);
    std::vector<float> out(n, 0.0f);
    const auto inference = std::chrono::steady_clock::now();
    if (!bridge->processBatchMic(micPadded.data(), refPadded.data(), static_cast<std::int32_t>(n), out.data())) {
        Log::audio().warning([&] { return tag + " inference failed — skipping offline AEC"; }, true);
        return std::nullopt;
    }
    Log::audio().debug(
        [&] { return fmt::format("⏱️  {} cleaned {} samples in {:.0f}ms", tag, n, millisecondsSince(inference)); });
    out.resize(mic.size());
    result.cleaned = std::move(out);
    return result;
}

}  // namespace quillmere::LocalVQEBatchProcessor
