#pragma once

#include "Core/Instant.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillmere {

class AudioExporterError : public std::runtime_error {
public:
    enum class Kind {
        encodingFailed,
        sampleRateMismatch,
        formatCreationFailed,
        bufferCreationFailed,
        channelDataAccessFailed,
        documentsDirectoryUnavailable,
        inputTooLong,
    };

    static AudioExporterError encodingFailed(const std::string& underlying);
    static AudioExporterError sampleRateMismatch();
    static AudioExporterError formatCreationFailed();
    static AudioExporterError bufferCreationFailed();
    static AudioExporterError channelDataAccessFailed();
    static AudioExporterError documentsDirectoryUnavailable();
    static AudioExporterError inputTooLong();

    Kind kind() const { return kind_; }

private:
    AudioExporterError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

// Turns a finished meeting's channel recordings (WAV files) into one AAC file in M4A form in
// Documents/Quillmere/Recordings. Reading and writing errors of the audio files pass through as
// the media layer's errors. Frame counts are 32-bit: a longer input is refused.
namespace AudioExporter {

// Created when missing, owner only (0700).
std::filesystem::path recordingsDirectory();
// Makes the folder on a pool task and logs whether it could.
void prewarmRecordingsAccess();
// Microphone left, system audio right; the shorter channel is padded with silence. A positive
// cap (seconds) trims trailing audio.
void exportStereoM4A(const std::filesystem::path& micWav, const std::filesystem::path& systemWav,
                     const std::filesystem::path& output, int bitrate, std::optional<double> maxDurationSeconds);
void exportMonoM4A(const std::filesystem::path& wav, const std::filesystem::path& output, int bitrate,
                   std::optional<double> maxDurationSeconds);
// "<title made safe, at most 50 characters> - yyyy-MM-dd.m4a": never a path separator, a colon
// or a double quote, so it always names a file inside the folder it is joined to.
std::string filename(const std::string& title, Instant date);

}  // namespace AudioExporter
}  // namespace quillmere
