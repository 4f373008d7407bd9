// The channel WAV files: created private at start, written on the I/O queue from copies so the
// capture path never waits for the disk, failures counted and surfaced once.
#include "Audio/BaseMeetingWorker.hpp"

#include "Core/Uuid.hpp"
#include "Platform/Media/MediaError.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quillmere {

namespace {

std::shared_ptr<media::AudioFileWriter> openChannelFile(const std::filesystem::path& path,
                                                        const sonwright::AudioFormat& format) {
    return std::make_shared<media::AudioFileWriter>(path, static_cast<int>(format.sampleRate), format.channelCount,
                                                    media::AudioFileFormat::wavFloat32);
}

std::shared_ptr<media::AudioFileWriter> openOptional(const std::filesystem::path& path,
                                                     const sonwright::AudioFormat& format) {
    try {
        return openChannelFile(path, format);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The file holds the processing format only; anything else is refused as a failed write.
void writeTo(media::AudioFileWriter& file, const sonwright::PcmBuffer& buffer, const sonwright::AudioFormat& format) {
    if (!(buffer.format() == format)) {
        throw media::MediaError(media::MediaError::Kind::writeFailed,
                                "buffer format " + BaseMeetingWorker::describeFormat(buffer.format()) +
                                    " does not match the file's");
    }
    file.write(buffer.channelData(0), buffer.frameLength());
}

}  // namespace

void BaseMeetingWorker::createWavFile() {
    const std::string id = Uuid::random().string();
    const auto parent = deps_.sessionParentDirectory();
    if (!parent) {
        throw std::filesystem::filesystem_error("no private folder for the recording",
                                                std::make_error_code(std::errc::permission_denied));
    }
    const auto session = *parent / ("quillmere-session-" + id);
    // Meeting audio: closed to everyone else from the moment the folder exists.
    if (::mkdir(session.c_str(), 0700) != 0) {
        throw std::filesystem::filesystem_error("cannot create the session folder", session,
                                                std::error_code(errno, std::generic_category()));
    }
    const auto micPath = session / ("quillmere-mic-" + id + ".wav");
    const auto systemPath = session / ("quillmere-system-" + id + ".wav");
    auto mic = openChannelFile(micPath, processingFormat);
    std::shared_ptr<media::AudioFileWriter> system;
    try {
        system = openChannelFile(systemPath, processingFormat);
    } catch (...) {
        mic.reset();
        std::error_code ignored;
        std::filesystem::remove_all(session, ignored);
        throw;
    }
    systemAudioFile = std::move(system);
    micAudioFile = std::move(mic);
    tempMicWavURL = micPath;
    tempSystemWavURL = systemPath;

    if (deps_.dumpRawMic.value_or(false)) {
        std::optional<std::filesystem::path> folder;
        try {
            folder = deps_.dataDirectory() / "RawMicDumps" / id;
            std::filesystem::create_directories(*folder);
        } catch (const std::exception&) {
            folder.reset();
            Log::audio().error("[" + workerName + "] raw-mic dump dir creation failed — skipping dump");
        }
        if (folder) {
            rawMicAudioFile = openOptional(*folder / "raw-mic.wav", processingFormat);
            if (rawMicAudioFile) tempRawMicWavURL = *folder / "raw-mic.wav";
            dumpSystemAudioFile = openOptional(*folder / "system.wav", processingFormat);
            dumpCleanedMicAudioFile = openOptional(*folder / "cleaned-mic.wav", processingFormat);
            dumpDirURL = folder;
            Log::audio().debug([&] { return "  - Raw dump dir (DEBUG, persistent): " + folder->string(); });
        }
    }
    Log::audio().debug([&] { return "[" + workerName + "] WAV files created:"; });
    Log::audio().debug([&] { return "  - Mic: " + micPath.string(); });
    Log::audio().debug([&] { return "  - System: " + systemPath.string(); });
    if (tempRawMicWavURL) {
        Log::audio().debug([&] { return "  - Raw mic (DEBUG, pre-LocalVQE): " + tempRawMicWavURL->string(); });
    }
}

BaseMeetingWorker::PcmBufferRef BaseMeetingWorker::copyBufferContents(const sonwright::PcmBuffer& buffer) {
    const std::size_t frames = buffer.frameLength();
    if (frames == 0) return nullptr;
    PcmBufferRef copy;
    if (buffer.format() == processingFormat) {
        copy = wavPCMPool.acquire(static_cast<std::uint32_t>(frames));
        if (!copy) return nullptr;
    } else {
        try {
            copy = std::make_shared<sonwright::PcmBuffer>(buffer.format(), frames);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        copy->setFrameLength(frames);
    }
    if (!buffer.hasFloatData() || !copy->hasFloatData()) {
        wavPCMPool.release(std::move(copy));
        return nullptr;
    }
    const int channels = std::min(buffer.channelCount(), copy->channelCount());
    if (buffer.format().interleaved) {
        std::memcpy(copy->channelData(0), buffer.channelData(0), frames * static_cast<std::size_t>(channels) * 4);
    } else {
        for (int c = 0; c < channels; ++c) std::memcpy(copy->channelData(c), buffer.channelData(c), frames * 4);
    }
    return copy;
}

void BaseMeetingWorker::noteWavWriteFailure(const std::string& channel, int run, const std::exception& error) {
    Log::audio().error(fmt::format("[{}] Failed to write {} buffer to WAV (consecutive: {}): {}", workerName, channel,
                                   run, error.what()));
    if (run != persistentWriteFailureRun || audioWriteFailureAlerted) return;
    audioWriteFailureAlerted = true;
    Log::audio().error(
        fmt::format("❌ [{}] {} WAV writes failing persistently — surfacing to user", workerName, channel));
    if (onPersistentAudioWriteFailure) onPersistentAudioWriteFailure(channel + ": " + error.what());
}

void BaseMeetingWorker::writeMicBufferToFile(const PcmBufferRef& buffer) { writeChannelBuffer(buffer, true); }

void BaseMeetingWorker::writeSystemBufferToFile(const PcmBufferRef& buffer) { writeChannelBuffer(buffer, false); }

void BaseMeetingWorker::writeChannelBuffer(const PcmBufferRef& buffer, bool mic) {
    auto file = mic ? micAudioFile : systemAudioFile;
    if (!file || !buffer || buffer->frameLength() == 0) return;
    const char* channel = mic ? "mic" : "system";
    int* run = mic ? &micWavWriteFailureRun : &systemWavWriteFailureRun;
    auto copy = copyBufferContents(*buffer);
    if (!copy) {
        Log::audio().error(fmt::format("[{}] Failed to copy {} buffer for WAV write", workerName, channel));
        // The I/O queue is shut down before any member goes away, so its work may use `this`.
        ioQueue.post([this, channel, run] {
            *run += 1;
            noteWavWriteFailure(channel, *run, BufferCopyFailure());
        });
        return;
    }
    auto dump = mic ? dumpCleanedMicAudioFile : dumpSystemAudioFile;
    ioQueue.post([this, file = std::move(file), dump = std::move(dump), copy, channel, run] {
        try {
            writeTo(*file, *copy, processingFormat);
            *run = 0;
        } catch (const std::exception& error) {
            *run += 1;
            noteWavWriteFailure(channel, *run, error);
        }
        if (dump) {
            try {
                writeTo(*dump, *copy, processingFormat);
            } catch (const std::exception& error) {
                Log::audio().debug([&] {
                    return fmt::format("[{}] dump-file {} write failed: {}", workerName, channel, error.what());
                });
            }
        }
        wavPCMPool.release(copy);
    });
}

void BaseMeetingWorker::writeRawMicBufferToFile(const PcmBufferRef& buffer) {
    auto file = rawMicAudioFile;
    if (!file || !buffer || buffer->frameLength() == 0) return;
    auto copy = copyBufferContents(*buffer);
    if (!copy) return;
    ioQueue.post([this, file = std::move(file), copy] {
        try {
            writeTo(*file, *copy, processingFormat);
        } catch (const std::exception& error) {
            Log::audio().error(fmt::format("[{}] Failed to write raw mic buffer to WAV: {}", workerName, error.what()));
        }
        wavPCMPool.release(copy);
    });
}

}  // namespace quillmere
