#include "Audio/AudioExporter.hpp"

#include "Audio/AudioLogFormat.hpp"
#include "Core/Task.hpp"
#include "Core/Text.hpp"
#include "Platform/Media/AacFileWriter.hpp"
#include "Platform/Media/AudioFileReader.hpp"
#include "Utilities/AppPaths.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

namespace quillmere {

namespace fs = std::filesystem;

AudioExporterError AudioExporterError::encodingFailed(const std::string& underlying) {
    return {Kind::encodingFailed, "AAC encoding failed: " + underlying};
}
AudioExporterError AudioExporterError::sampleRateMismatch() {
    return {Kind::sampleRateMismatch, "Mic and system audio have different sample rates"};
}
AudioExporterError AudioExporterError::formatCreationFailed() {
    return {Kind::formatCreationFailed, "Failed to create stereo audio format"};
}
AudioExporterError AudioExporterError::bufferCreationFailed() {
    return {Kind::bufferCreationFailed, "Failed to create audio buffer"};
}
AudioExporterError AudioExporterError::channelDataAccessFailed() {
    return {Kind::channelDataAccessFailed, "Failed to access audio channel data"};
}
AudioExporterError AudioExporterError::documentsDirectoryUnavailable() {
    return {Kind::documentsDirectoryUnavailable, "Could not locate the user's Documents directory"};
}
AudioExporterError AudioExporterError::inputTooLong() {
    return {Kind::inputTooLong, "The recording is too long to export (more than 4294967295 frames)"};
}

namespace {

constexpr double maxFrames = static_cast<double>(std::numeric_limits<std::uint32_t>::max());

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// An open input read as frames of its first channel.
struct Input {
    std::unique_ptr<media::AudioFileReader> reader;
    double sampleRate = 0;
    int channels = 0;
    std::uint32_t frames = 0;
    std::vector<float> interleaved;  // one chunk of the file's own frames

    explicit Input(const fs::path& path) : reader(media::AudioFileReader::open(path)) {
        const auto& info = reader->info();
        sampleRate = info.sampleRate;
        channels = std::max(info.channels, 1);
        const auto length = std::max<std::int64_t>(info.frames, 0);
        if (static_cast<double>(length) > maxFrames) throw AudioExporterError::inputTooLong();
        frames = static_cast<std::uint32_t>(length);
    }

    // Reads up to `count` frames and leaves channel 0 in `out`; returns the frames read.
    std::size_t readFirstChannel(std::size_t count, std::vector<float>& out) {
        interleaved.resize(count * static_cast<std::size_t>(channels));
        const std::size_t read = reader->read(interleaved.data(), count);
        for (std::size_t i = 0; i < read; ++i) out[i] = interleaved[i * static_cast<std::size_t>(channels)];
        return read;
    }
};

// The frames to export: all of them, or fewer when a positive cap asks for it.
std::uint32_t capped(std::uint32_t total, double sampleRate, std::optional<double> maxDurationSeconds,
                     const char* kind) {
    if (!maxDurationSeconds || !(*maxDurationSeconds > 0)) return total;
    const double cap = std::floor(sampleRate * *maxDurationSeconds);
    if (!(cap < static_cast<double>(total))) return total;
    const auto frames = static_cast<std::uint32_t>(cap);
    Log::audio().debug([&] {
        return fmt::format("[AudioExporter] Clamping {} export from {} to {} frames ({:.1f}s) to trim trailing silence",
                           kind, total, frames, *maxDurationSeconds);
    });
    return frames;
}

void logDone(const char* name, std::chrono::steady_clock::time_point start, const fs::path& output) {
    std::error_code error;
    const auto size = fs::file_size(output, error);
    const std::uintmax_t kilobytes = error ? 0 : size / 1024;
    Log::audio().debug([&] {
        return fmt::format("⏱️  [AudioExporter] {} DONE: {:.2f}s, output: {} KB", name, secondsSince(start),
                           kilobytes);
    });
}

media::AacFileWriter::Settings aac(double sampleRate, int channels, int bitrate) {
    return media::AacFileWriter::Settings{static_cast<int>(std::lround(sampleRate)), channels, bitrate};
}

}  // namespace

fs::path AudioExporter::recordingsDirectory() {
    const auto documents = AppPaths::userDocumentsDirectory();
    if (!documents) throw AudioExporterError::documentsDirectoryUnavailable();
    const fs::path app = *documents / "Quillmere";
    const fs::path folder = app / "Recordings";
    fs::create_directories(folder);  // throws the file system's error
    std::error_code ignored;
    fs::permissions(app, fs::perms::owner_all, fs::perm_options::replace, ignored);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ignored);
    return folder;
}

void AudioExporter::prewarmRecordingsAccess() {
    Task<void>::run([] {
        try {
            const auto folder = recordingsDirectory();
            Log::audio().info("Meeting audio retention enabled — recordings directory ready at " + folder.string());
        } catch (const std::exception& error) {
            Log::audio().error(std::string("Meeting audio retention enabled but the recordings directory is "
                                           "UNREACHABLE — exports will fail until the Documents folder can be "
                                           "written (check its owner and permissions in the file manager): ") +
                               error.what());
        }
    });
}

std::string AudioExporter::filename(const std::string& title, Instant date) {
    std::string safe = text::replacingOccurrences(title, "/", "-");
    safe = text::replacingOccurrences(safe, ":", "-");
    safe = text::replacingOccurrences(safe, "\"", "'");
    safe = std::string(text::prefix(text::trimmed(safe), 50));
    return safe + " - " + date.localString("yyyy-MM-dd") + ".m4a";
}

void AudioExporter::exportStereoM4A(const fs::path& micWav, const fs::path& systemWav, const fs::path& output,
                                    int bitrate, std::optional<double> maxDurationSeconds) {
    const auto start = std::chrono::steady_clock::now();
    Log::audio().debug("⏱️  [AudioExporter] exportStereoM4A BEGIN");
    Input mic(micWav);
    Input system(systemWav);
    if (mic.sampleRate != system.sampleRate) throw AudioExporterError::sampleRateMismatch();
    const double sampleRate = mic.sampleRate;
    const std::uint32_t total = capped(std::max(mic.frames, system.frames), sampleRate, maxDurationSeconds, "stereo");
    Log::audio().debug([&] {
        return fmt::format("[AudioExporter] mic: {} frames, system: {} frames, export: {} frames, sampleRate: {}",
                           mic.frames, system.frames, total, AudioLogFormat::number(sampleRate));
    });
    if (!(sampleRate > 0) || !std::isfinite(sampleRate)) throw AudioExporterError::formatCreationFailed();
    if (output.has_parent_path()) fs::create_directories(output.parent_path());
    media::AacFileWriter writer(output, aac(sampleRate, 2, bitrate));
    const auto chunk =
        static_cast<std::size_t>(std::min<double>(std::max<std::uint32_t>(total, 1), std::floor(sampleRate * 60)));
    std::vector<float> left(chunk), right(chunk), stereo(chunk * 2);
    for (std::uint32_t done = 0; done < total;) {
        const std::size_t count = std::min<std::size_t>(total - done, chunk);
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        const std::size_t micRead = done < mic.frames ? mic.readFirstChannel(count, left) : 0;
        const std::size_t systemRead = done < system.frames ? system.readFirstChannel(count, right) : 0;
        for (std::size_t i = 0; i < count; ++i) {
            stereo[2 * i] = i < micRead ? left[i] : 0.0f;
            stereo[2 * i + 1] = i < systemRead ? right[i] : 0.0f;
        }
        writer.write(stereo.data(), count);
        done += static_cast<std::uint32_t>(count);
    }
    writer.close();
    logDone("exportStereoM4A", start, output);
}

void AudioExporter::exportMonoM4A(const fs::path& wav, const fs::path& output, int bitrate,
                                  std::optional<double> maxDurationSeconds) {
    const auto start = std::chrono::steady_clock::now();
    Log::audio().debug("⏱️  [AudioExporter] exportMonoM4A BEGIN");
    Input input(wav);
    const double sampleRate = input.sampleRate;
    const std::uint32_t total = capped(input.frames, sampleRate, maxDurationSeconds, "mono");
    Log::audio().debug([&] {
        return fmt::format("[AudioExporter] mono input: {} frames, sampleRate: {}", total,
                           AudioLogFormat::number(sampleRate));
    });
    if (output.has_parent_path()) fs::create_directories(output.parent_path());
    media::AacFileWriter writer(output, aac(sampleRate, 1, bitrate));
    const auto chunk =
        static_cast<std::size_t>(std::min<double>(std::max<std::uint32_t>(total, 1), std::floor(sampleRate * 60)));
    std::vector<float> mono(chunk);
    for (std::uint32_t done = 0; done < total;) {
        const std::size_t read = input.readFirstChannel(std::min<std::size_t>(total - done, chunk), mono);
        if (read == 0) break;
        writer.write(mono.data(), read);
        done += static_cast<std::uint32_t>(read);
    }
    writer.close();
    logDone("exportMonoM4A", start, output);
}

}  // namespace quillmere
