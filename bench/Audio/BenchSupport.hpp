#pragma once

#include "Sonwright/ASR/Vocabulary.hpp"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace quillmere::bench {

// A folder of its own under the temporary folder for one program run, removed with everything in it.
struct TemporaryFolder {
    std::filesystem::path path;
    explicit TemporaryFolder(const std::string& name)
        : path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path);
    }
    ~TemporaryFolder() {
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
};

// The full-size transducer's 8192 pieces, every fourth one starting a word, so detokenizing and
// word rules see a realistic mix.
inline sonwright::Vocabulary numberedWordPieces() {
    sonwright::Vocabulary pieces;
    for (std::int64_t id = 0; id < 8192; ++id) pieces[id] = (id % 4 == 0 ? "\xE2\x96\x81w" : "p") + std::to_string(id);
    return pieces;
}

}  // namespace quillmere::bench
