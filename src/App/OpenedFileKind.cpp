#include "App/OpenedFileKind.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>

namespace quillmere {

namespace {

// Never imported: the media libraries cannot decode them.
constexpr std::array<std::string_view, 9> kUndecodable = {"webm", "mkv",  "mka", "ogv", "ogg",
                                                          "oga",  "opus", "flv", "wma"};

// Audio and video types the desktop knows by extension.
constexpr std::array<std::string_view, 30> kMedia = {
    "mp3", "m4a", "m4b", "m4r", "aac", "wav", "wave", "aif", "aiff", "aifc", "caf", "flac", "alac", "amr", "au",
    "snd", "ac3", "mp2", "mp4", "m4v", "mov", "qt",   "avi", "mpg",  "mpeg", "mpe", "3gp",  "3g2",  "mts", "m2ts"};

}  // namespace

OpenedFileKind classifyOpenedItem(const ParsedUrl& url) {
    // A file on another host, or a path relative to wherever this process happens to run, is
    // not a file the user handed over.
    if (!url.isLocalFileUrl()) return OpenedFileKind::notAFile;
    auto extension = std::filesystem::path(url.path).extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    if (extension == "qlmbackup") return OpenedFileKind::backupArchive;
    std::string lowered = extension;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::find(kUndecodable.begin(), kUndecodable.end(), lowered) != kUndecodable.end()) {
        return OpenedFileKind::unsupported;
    }
    if (std::find(kMedia.begin(), kMedia.end(), lowered) != kMedia.end()) return OpenedFileKind::media;
    return OpenedFileKind::unsupported;
}

}  // namespace quillmere
