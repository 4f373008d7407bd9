#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace sonwright::convert {

// A whole file mapped read-only into memory. Copies share the mapping, which lasts as long as
// the last copy (or the last holder of keepAlive()). Checkpoints are read in place from it: a
// model of gigabytes is never copied into the heap to be converted.
class MappedFile {
public:
    // Throws std::system_error when the file cannot be opened, read or mapped.
    static MappedFile open(const std::filesystem::path& path);

    std::span<const std::uint8_t> bytes() const noexcept;
    const std::filesystem::path& path() const noexcept;
    // An owner that keeps the mapping alive, for views made over it.
    std::shared_ptr<const void> keepAlive() const noexcept;

private:
    struct Mapping;
    std::shared_ptr<const Mapping> mapping_;
};

}  // namespace sonwright::convert
