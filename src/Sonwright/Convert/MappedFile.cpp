#include "Sonwright/Convert/MappedFile.hpp"

#include "Core/FileDescriptor.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace sonwright::convert {

struct MappedFile::Mapping {
    std::filesystem::path path;
    void* address = nullptr;
    std::size_t size = 0;

    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        if (address) munmap(address, size);
    }
};

MappedFile MappedFile::open(const std::filesystem::path& path) {
    const quillmere::FileDescriptor fd = quillmere::FileDescriptor::open(path, O_RDONLY);
    if (!fd) throw std::system_error(errno, std::generic_category(), "Cannot open " + path.string());
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot read " + path.string());
    }
    auto mapping = std::make_shared<Mapping>();
    mapping->path = path;
    mapping->size = static_cast<std::size_t>(st.st_size);
    if (mapping->size > 0) {
        void* address = mmap(nullptr, mapping->size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (address == MAP_FAILED)
            throw std::system_error(errno, std::generic_category(), "Cannot map " + path.string());
        mapping->address = address;
    }
    MappedFile file;
    file.mapping_ = std::move(mapping);
    return file;
}

std::span<const std::uint8_t> MappedFile::bytes() const noexcept {
    return {static_cast<const std::uint8_t*>(mapping_->address), mapping_->size};
}

const std::filesystem::path& MappedFile::path() const noexcept { return mapping_->path; }

std::shared_ptr<const void> MappedFile::keepAlive() const noexcept { return mapping_; }

}  // namespace sonwright::convert
