#include "Audio/MicLevelCalibrator.hpp"

#include "Audio/AudioDeviceManager.hpp"
#include "Core/EnumText.hpp"
#include "Core/Task.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Utilities/AppDefaults.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/PreferenceKeys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace quillmere {

namespace {

constexpr double captureRate = 16000;
constexpr std::size_t chunkSize = 4096;
constexpr std::uint32_t queueBufferBytes = 6400;
constexpr float speechProbability = 0.3f;
constexpr float tolerance = 0.02f;
constexpr std::uint32_t elements[] = {0, 1, 2};

float levelDb(const float* samples, std::size_t count) {
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    const double rms = count > 0 ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
    return static_cast<float>(20.0 * std::log10(std::max(rms, 1e-10)));
}

std::string orNotAvailable(const std::optional<float>& value) {
    return value ? fmt::format("{:.2f}", *value) : std::string("n/a");
}

}  // namespace

struct MicLevelCalibrator::Resolved {
    std::shared_ptr<audio::AudioHardware> hardware;
    std::shared_ptr<audio::AudioQueueFactory> queues;
    std::shared_ptr<ModelsManagerPort> models;
    PreferenceStore* defaults;
    std::shared_ptr<Clock> clock;
    std::function<void(double)> pause;

    Dependencies dependencies() const { return Dependencies{hardware, queues, models, defaults, clock, pause}; }
};

MicLevelCalibrator::Resolved MicLevelCalibrator::resolve(Dependencies d) {
    auto pause = d.pause ? std::move(d.pause)
                         : [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
    return Resolved{d.hardware ? std::move(d.hardware) : audio::AudioHardware::system(),
                    d.queues ? std::move(d.queues) : audio::AudioQueueFactory::system(),
                    d.models ? std::move(d.models) : ModelsManagerPort::shared(),
                    d.defaults ? d.defaults : &AppDefaults::standard(),
                    d.clock ? std::move(d.clock) : Clock::steady(),
                    std::move(pause)};
}

const char* MicLevelCalibrator::rawValue(TransportType transport) {
    static constexpr EnumTextTable<TransportType, 8> kTexts{{
        {TransportType::builtIn, "builtIn"},
        {TransportType::usb, "usb"},
        {TransportType::bluetooth, "bluetooth"},
        {TransportType::bluetoothLE, "bluetoothLE"},
        {TransportType::airPlay, "airPlay"},
        {TransportType::aggregate, "aggregate"},
        {TransportType::virtualDevice, "virtual"},
        {TransportType::unknown, "unknown"},
    }};
    return enumText(kTexts, transport, "unknown").data();
}

// MARK: Capture holder

MicLevelCalibrator::CaptureHolder::CaptureHolder(std::size_t maxSampleCount) : maxSampleCount_(maxSampleCount) {
    samples_.reserve(maxSampleCount + 1024);
}

void MicLevelCalibrator::CaptureHolder::append(const float* samples, std::size_t count) {
    if (count < 1) return;
    const float level = levelDb(samples, count);
    std::lock_guard lock(lock_);
    if (samples_.size() >= maxSampleCount_) return;
    samples_.insert(samples_.end(), samples, samples + count);
    bufferRmsDb_.push_back(level);
    bufferSampleCounts_.push_back(count);
}

float MicLevelCalibrator::CaptureHolder::peakBufferDb() const {
    std::lock_guard lock(lock_);
    if (bufferRmsDb_.size() < 6) return -std::numeric_limits<float>::infinity();
    return *std::max_element(bufferRmsDb_.begin() + 5, bufferRmsDb_.end());
}

double MicLevelCalibrator::CaptureHolder::trailingSilenceSeconds(float belowDb, double sampleRate) const {
    std::lock_guard lock(lock_);
    std::size_t quiet = 0;
    for (std::size_t i = bufferRmsDb_.size(); i > 0 && bufferRmsDb_[i - 1] <= belowDb; --i) {
        quiet += bufferSampleCounts_[i - 1];
    }
    return static_cast<double>(quiet) / sampleRate;
}

std::vector<float> MicLevelCalibrator::CaptureHolder::snapshot() const {
    std::lock_guard lock(lock_);
    return std::vector<float>(
        samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(std::min(samples_.size(), maxSampleCount_)));
}

std::size_t MicLevelCalibrator::CaptureHolder::sampleCount() const {
    std::lock_guard lock(lock_);
    return samples_.size();
}

// MARK: Measuring

MicLevelCalibrator::MeasureResult MicLevelCalibrator::measure(std::optional<audio::ObjectId> deviceID,
                                                              Dependencies dependencies) {
    const Resolved r = resolve(std::move(dependencies));
    auto& hardware = *r.hardware;
    if (!deviceID) {
        if (const auto input = AudioDeviceManager::defaultInputDevice(hardware)) deviceID = input->deviceID;
    }
    if (!deviceID) return MeasureResult{MeasureResult::Kind::noInputDevice, std::nullopt, 0};
    const audio::ObjectId device = *deviceID;
    std::string name;
    if (hardware.deviceName(device, name) != audio::noError || name.empty()) name = "Microphone";
    const TransportType transport = readTransportType(device, hardware);
    if (isInputMuted(device, hardware)) return MeasureResult{MeasureResult::Kind::inputMuted, std::nullopt, 0};

    // The recording blocks its thread while it polls; it runs on a pool task.
    const CaptureOutcome capture =
        Task<CaptureOutcome>::run([&] { return captureSamplesSync(device, 6.0, 1.5, 1.2, -50.0f, 10.0f, r); }).get();
    if (!capture.ok) return MeasureResult{MeasureResult::Kind::captureFailed, std::nullopt, capture.status};

    const auto levels = computeChunkRMSDb(capture.samples);
    if (levels.empty()) return MeasureResult{MeasureResult::Kind::noSignal, std::nullopt, 0};
    const float loudest = *std::max_element(levels.begin(), levels.end());
    if (loudest <= -90.0f) return MeasureResult{MeasureResult::Kind::noSignal, std::nullopt, 0};

    const auto probabilities = vadProbabilities(capture.samples, *r.models);
    std::vector<std::size_t> speech;
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        if (probabilities[i] >= speechProbability) speech.push_back(i);
    }
    const auto total = static_cast<int>(probabilities.size());
    if (speech.size() < 2) {
        Log::audio().debug([&] {
            return fmt::format("🎚️ [MicLevelCalibrator] device='{}' transport={} no-speech: speechChunks={}/{} "
                               "rawPeak={:.1f}dB",
                               name, rawValue(transport), speech.size(), total, loudest);
        });
        return MeasureResult{MeasureResult::Kind::noSpeechDetected, std::nullopt, 0};
    }
    std::optional<float> peak;
    for (const std::size_t index : speech) {
        if (index < levels.size())
            peak = std::max(peak.value_or(-std::numeric_limits<float>::infinity()), levels[index]);
    }
    Measurement m;
    m.deviceID = device;
    m.deviceName = name;
    m.transport = transport;
    m.peakSpeechDb = peak.value_or(loudest);
    m.speechChunkCount = static_cast<int>(speech.size());
    m.totalChunkCount = total;
    m.currentVolume = readInputVolumeScalar(device, std::nullopt, hardware);
    m.suggestedVolume = suggestedVolume(m.peakSpeechDb, m.currentVolume);
    Log::audio().debug([&] {
        return fmt::format(
            "🎚️ [MicLevelCalibrator] device='{}' transport={} peakSpeech={:.1f}dB speechChunks={}/{} "
            "vol={} suggest={}",
            name, rawValue(transport), m.peakSpeechDb, m.speechChunkCount, total, orNotAvailable(m.currentVolume),
            orNotAvailable(m.suggestedVolume));
    });
    return MeasureResult{MeasureResult::Kind::measured, m, 0};
}

std::vector<float> MicLevelCalibrator::computeChunkRMSDb(const std::vector<float>& samples) {
    std::vector<float> levels;
    for (std::size_t start = 0; start + chunkSize <= samples.size(); start += chunkSize) {
        levels.push_back(levelDb(samples.data() + start, chunkSize));
    }
    return levels;
}

std::vector<float> MicLevelCalibrator::vadProbabilities(const std::vector<float>& samples, ModelsManagerPort& models) {
    try {
        return models.getVadManager()->process(samples);
    } catch (const std::exception& error) {
        Log::audio().warning(
            fmt::format("🎚️ [MicLevelCalibrator] VAD failed; treating capture as no-speech: {}", error.what()),
            true);
        return {};
    }
}

MicLevelCalibrator::CaptureOutcome
MicLevelCalibrator::captureSamplesSync(std::optional<audio::ObjectId> device, double maxSeconds, double minSeconds,
                                       double trailingSilenceSeconds, float trailingSilenceFloorDb,
                                       float trailingSilenceMarginDb, const Resolved& r) {
    const auto maxSampleCount = static_cast<std::size_t>(maxSeconds * captureRate);
    auto holder = std::make_shared<CaptureHolder>(maxSampleCount);
    std::unique_ptr<audio::AudioInputQueue> queue;
    const audio::Status created = r.queues->newInput(
        audio::StreamDescription::float32(captureRate, 1),
        [holder](audio::AudioInputQueue& q, audio::AudioQueueBuffer* buffer) {
            if (!buffer) return;
            if (buffer->audioDataByteSize > 3) {
                std::vector<float> samples(buffer->audioDataByteSize / 4);
                std::memcpy(samples.data(), buffer->audioData.data(), samples.size() * 4);
                holder->append(samples.data(), samples.size());
            }
            q.enqueueBuffer(buffer);
        },
        queue);
    if (created != audio::noError) return CaptureOutcome{false, {}, created};
    if (!queue) return CaptureOutcome{false, {}, 0};
    if (device) {
        if (const auto uid = fetchDeviceUID(*device, *r.hardware)) queue->setCurrentDevice(*uid);
    }
    for (int i = 0; i < 3; ++i) {
        audio::AudioQueueBuffer* buffer = nullptr;
        if (const audio::Status s = queue->allocateBuffer(queueBufferBytes, buffer); s != audio::noError) {
            return CaptureOutcome{false, {}, s};
        }
        if (!buffer) return CaptureOutcome{false, {}, 0};
        if (const audio::Status s = queue->enqueueBuffer(buffer); s != audio::noError) {
            return CaptureOutcome{false, {}, s};
        }
    }
    if (const audio::Status s = queue->start(); s != audio::noError) return CaptureOutcome{false, {}, s};

    const auto deadline = r.clock->now() + Clock::seconds(maxSeconds + 1.5);
    while (r.clock->now() < deadline) {
        const std::size_t count = holder->sampleCount();
        if (count >= maxSampleCount) break;
        if (static_cast<double>(count) / captureRate >= minSeconds) {
            const float threshold = std::max(trailingSilenceFloorDb, holder->peakBufferDb() - trailingSilenceMarginDb);
            if (holder->trailingSilenceSeconds(threshold, captureRate) >= trailingSilenceSeconds) break;
        }
        r.pause(0.02);
    }
    queue->stop();
    auto samples = holder->snapshot();
    queue.reset();  // disposed at once
    return CaptureOutcome{true, std::move(samples), 0};
}

// MARK: Volumes

std::optional<float> MicLevelCalibrator::suggestedVolume(float peakDb, std::optional<float> currentVolume) {
    if (!currentVolume || !(*currentVolume > 0) || !std::isfinite(peakDb) || peakDb >= -25.0f) return std::nullopt;
    const float suggested =
        std::min(*currentVolume * static_cast<float>(std::pow(10.0, (-20.0 - peakDb) / 20.0)), 0.95f);
    if (!(suggested > *currentVolume + tolerance)) return std::nullopt;
    return suggested;
}

std::optional<float> MicLevelCalibrator::readInputVolumeScalar(audio::ObjectId device,
                                                               std::optional<std::uint32_t> preferredElement,
                                                               audio::AudioHardware& hardware) {
    std::vector<std::uint32_t> candidates;
    if (preferredElement) {
        candidates = {*preferredElement};
    } else {
        candidates.assign(std::begin(elements), std::end(elements));
    }
    for (const std::uint32_t element : candidates) {
        if (!hardware.hasVolume(device, audio::PropertyScope::input, element)) continue;
        float value = 0;
        if (hardware.volumeScalar(device, audio::PropertyScope::input, element, value) == audio::noError) return value;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> MicLevelCalibrator::settableVolumeElement(audio::ObjectId device,
                                                                       audio::AudioHardware& hardware) {
    for (const std::uint32_t element : elements) {
        if (!hardware.hasVolume(device, audio::PropertyScope::input, element)) continue;
        bool settable = false;
        if (hardware.isVolumeSettable(device, audio::PropertyScope::input, element, settable) == audio::noError &&
            settable) {
            return element;
        }
    }
    return std::nullopt;
}

bool MicLevelCalibrator::isInputMuted(audio::ObjectId device, audio::AudioHardware& hardware) {
    for (const std::uint32_t element : elements) {
        if (!hardware.hasMute(device, audio::PropertyScope::input, element)) continue;
        std::uint32_t muted = 0;
        if (hardware.mute(device, audio::PropertyScope::input, element, muted) == audio::noError && muted != 0) {
            return true;
        }
    }
    return false;
}

MicLevelCalibrator::TransportType MicLevelCalibrator::readTransportType(audio::ObjectId device,
                                                                        audio::AudioHardware& hardware) {
    std::uint32_t transport = 0;
    if (hardware.transportType(device, transport) != audio::noError) return TransportType::unknown;
    switch (transport) {
    case audio::transportBuiltIn:
        return TransportType::builtIn;
    case audio::transportUSB:
        return TransportType::usb;
    case audio::transportBluetooth:
        return TransportType::bluetooth;
    case audio::transportBluetoothLE:
        return TransportType::bluetoothLE;
    case audio::transportAirPlay:
        return TransportType::airPlay;
    case audio::transportAggregate:
        return TransportType::aggregate;
    case audio::transportVirtual:
        return TransportType::virtualDevice;
    default:
        return TransportType::unknown;
    }
}

std::optional<std::string> MicLevelCalibrator::fetchDeviceUID(audio::ObjectId device, audio::AudioHardware& hardware) {
    std::string uid;
    if (hardware.deviceUID(device, uid) != audio::noError) return std::nullopt;
    return uid;
}

std::map<std::string, float> MicLevelCalibrator::readScalarDict(PreferenceStore& defaults) {
    std::map<std::string, float> scalars;
    const auto stored = defaults.object(PreferencesKey::Keys::calibratedInputScalars);
    if (!stored || !stored->is_object()) return scalars;
    for (const auto& [uid, value] : stored->items()) {
        if (value.is_number()) scalars[uid] = value.get<float>();
    }
    return scalars;
}

void MicLevelCalibrator::storeCalibratedScalar(float value, const std::string& uid, PreferenceStore& defaults) {
    auto scalars = readScalarDict(defaults);
    scalars[uid] = value;
    PreferenceStore::Value dictionary = PreferenceStore::Value::object();
    for (const auto& [key, scalar] : scalars) dictionary[key] = static_cast<double>(scalar);
    defaults.set(PreferencesKey::Keys::calibratedInputScalars, dictionary);
    Log::audio().debug(
        fmt::format("🎚️ [MicLevelCalibrator] stored calibrated scalar {:.2f} for device '{}'", value, uid));
}

MicLevelCalibrator::AdjustResult MicLevelCalibrator::setVolume(float volume, audio::ObjectId device,
                                                               Dependencies dependencies) {
    const Resolved r = resolve(std::move(dependencies));
    auto& hardware = *r.hardware;
    const float request = std::isfinite(volume) ? std::clamp(volume, 0.0f, 1.0f) : 0.0f;
    const auto element = settableVolumeElement(device, hardware);
    if (!element) return AdjustResult{AdjustResult::Kind::notSettable, 0, 0};
    if (const audio::Status status = hardware.setVolumeScalar(device, audio::PropertyScope::input, *element, request);
        status != audio::noError) {
        Log::audio().error(
            fmt::format("🎚️ [MicLevelCalibrator] AudioObjectSetPropertyData failed status={}", status));
        return AdjustResult{AdjustResult::Kind::failed, 0, status};
    }
    const auto readBack = readInputVolumeScalar(device, *element, hardware);
    if (!readBack) return AdjustResult{AdjustResult::Kind::failed, 0, audio::unspecifiedError};
    if (std::fabs(*readBack - request) <= tolerance) {
        Log::audio().debug(
            fmt::format("🎚️ [MicLevelCalibrator] applied volume {:.2f} (readback {:.2f})", request, *readBack));
        if (const auto uid = fetchDeviceUID(device, hardware)) storeCalibratedScalar(*readBack, *uid, *r.defaults);
        return AdjustResult{AdjustResult::Kind::applied, *readBack, 0};
    }
    Log::audio().debug(fmt::format(
        "🎚️ [MicLevelCalibrator] set volume no-op: requested {:.2f}, readback {:.2f} — device likely fixed-gain",
        request, *readBack));
    return AdjustResult{AdjustResult::Kind::ignored, *readBack, 0};
}

MicLevelCalibrator::RestoreOutcome MicLevelCalibrator::restoreCalibratedLevelIfNeeded(audio::ObjectId device,
                                                                                      Dependencies dependencies) {
    const Resolved r = resolve(std::move(dependencies));
    auto& hardware = *r.hardware;
    const auto uid = fetchDeviceUID(device, hardware);
    const auto current = readInputVolumeScalar(device, std::nullopt, hardware);
    if (!uid || !current) return RestoreOutcome{RestoreOutcome::Kind::unavailable, 0, 0};
    const auto scalars = readScalarDict(*r.defaults);
    const auto entry = scalars.find(*uid);
    if (entry == scalars.end()) return RestoreOutcome{RestoreOutcome::Kind::noCalibration, 0, 0};
    const float stored = entry->second;
    if (std::fabs(stored - *current) <= tolerance) {
        return RestoreOutcome{RestoreOutcome::Kind::alreadyCalibrated, *current, stored};
    }
    if (stored < *current) return RestoreOutcome{RestoreOutcome::Kind::keptHigher, *current, stored};
    const AdjustResult result = setVolume(stored, device, r.dependencies());
    switch (result.kind) {
    case AdjustResult::Kind::applied:
        Log::audio().debug(fmt::format(
            "🎚️ [MicLevelCalibrator] restored mic level {:.2f} → {:.2f} (was lower than calibrated {:.2f})",
            *current, result.readBack, stored));
        return RestoreOutcome{RestoreOutcome::Kind::restored, *current, result.readBack};
    case AdjustResult::Kind::ignored:
        Log::audio().warning(
            fmt::format(
                "🎚️ [MicLevelCalibrator] restore skipped: device fixed-gain (current {:.2f}, stored {:.2f})",
                result.readBack, stored),
            true);
        return RestoreOutcome{RestoreOutcome::Kind::fixedGain, result.readBack, stored};
    case AdjustResult::Kind::failed:
    case AdjustResult::Kind::notSettable:
        break;
    }
    return RestoreOutcome{RestoreOutcome::Kind::unavailable, 0, 0};
}

}  // namespace quillmere
