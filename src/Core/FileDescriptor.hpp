#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include <sys/types.h>

namespace quillmere {

// Owns one open file descriptor and closes it when destroyed, so no error path leaks one.
class FileDescriptor {
public:
    FileDescriptor() noexcept = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    // Opens `path` with `flags` plus O_CLOEXEC; an invalid descriptor (errno set) when it cannot.
    static FileDescriptor open(const std::filesystem::path& path, int flags, mode_t mode = 0) noexcept;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives up ownership without closing.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (ignoring what close says) and takes `fd`.
    void reset(int fd = -1) noexcept;
    // Closes now: 0, or the errno of a failed close (for writers that must know their data
    // reached the file).
    int close() noexcept;

    // Writes all of `data`, going on after short writes and retrying after EINTR. 0, or the errno
    // of the write that failed (EIO when one wrote nothing).
    int writeAll(const void* data, std::size_t size) const noexcept { return writeAll(fd_, data, size); }
    int writeAll(std::string_view text) const noexcept { return writeAll(fd_, text.data(), text.size()); }
    // The same on a descriptor owned elsewhere (standard error). Async-signal-safe.
    static int writeAll(int fd, const void* data, std::size_t size) noexcept;

private:
    int fd_ = -1;
};

}  // namespace quillmere
