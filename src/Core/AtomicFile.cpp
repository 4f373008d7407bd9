#include "Core/AtomicFile.hpp"

#include "Core/EnumText.hpp"
#include "Core/FileDescriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace quillmere {

namespace fs = std::filesystem;

namespace {

const char* operationName(FileError::Kind kind) {
    static constexpr EnumTextTable<FileError::Kind, 3> kOperations{{
        {FileError::Kind::writeFailed, "write"},
        {FileError::Kind::readFailed, "read"},
        {FileError::Kind::createDirectoryFailed, "create folder"},
    }};
    return enumText(kOperations, kind, "access").data();
}

[[noreturn]] void fail(FileError::Kind kind, const fs::path& path, int err, std::string_view step) {
    throw FileError(
        kind, path, err,
        fmt::format("Could not {} \"{}\" ({}): {}", operationName(kind), path.string(), step, std::strerror(err)));
}

/// Closes its descriptor and removes the temporary file unless kept.
struct TempFile {
    FileDescriptor fd;
    std::string path;
    bool keep = false;
    ~TempFile() {
        fd.reset();
        if (!keep && !path.empty()) ::unlink(path.c_str());
    }
};

void syncDirectory(const fs::path& dir) {
    const auto fd = FileDescriptor::open(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) return;  // the rename already happened; durability of the entry is best effort here
    ::fsync(fd.get());
}

}  // namespace

FileError::FileError(Kind kind, fs::path path, int errorNumber, const std::string& message)
    : std::runtime_error(message), kind_(kind), path_(std::move(path)), errorNumber_(errorNumber) {}

void writeFileAtomically(const fs::path& path, const std::function<void(const FileSink&)>& produce, fs::perms mode) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    TempFile temp;
    // The temporary name adds 12 bytes to the target's; shorten the copied part so a target
    // name near the file system's 255-byte limit still gets a temporary next to it.
    std::string base = path.filename().string();
    if (base.size() > 200) base.resize(200);
    temp.path = (dir / ("." + base + ".tmp-XXXXXX")).string();
    std::vector<char> name(temp.path.begin(), temp.path.end());
    name.push_back('\0');
    temp.fd.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (!temp.fd) {
        const int err = errno;
        temp.path.clear();
        fail(FileError::Kind::writeFailed, path, err, "create temporary file");
    }
    temp.path.assign(name.data());

    if (::fchmod(temp.fd.get(), static_cast<mode_t>(mode)) != 0)
        fail(FileError::Kind::writeFailed, path, errno, "set permissions");

    produce([&](std::string_view bytes) {
        if (const int error = temp.fd.writeAll(bytes)) fail(FileError::Kind::writeFailed, path, error, "write");
    });
    if (::fsync(temp.fd.get()) != 0) fail(FileError::Kind::writeFailed, path, errno, "sync");
    if (const int error = temp.fd.close()) fail(FileError::Kind::writeFailed, path, error, "close");
    if (::rename(temp.path.c_str(), path.c_str()) != 0) fail(FileError::Kind::writeFailed, path, errno, "rename");
    temp.keep = true;
    syncDirectory(dir);
}

void writeFileAtomically(const fs::path& path, std::string_view bytes, fs::perms mode) {
    writeFileAtomically(
        path, [bytes](const FileSink& sink) { sink(bytes); }, mode);
}

void writeFileAtomically(const fs::path& path, std::span<const std::uint8_t> bytes, fs::perms mode) {
    writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode);
}

std::optional<std::string> readFile(const fs::path& path) {
    const auto file = FileDescriptor::open(path, O_RDONLY);
    if (!file) {
        if (errno == ENOENT) return std::nullopt;
        fail(FileError::Kind::readFailed, path, errno, "open");
    }
    const int fd = file.get();
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) fail(FileError::Kind::readFailed, path, EISDIR, "open");
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(FileError::Kind::readFailed, path, errno, "read");
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

void ensureDirectory(const fs::path& path, fs::perms mode) {
    if (path.empty()) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) fail(FileError::Kind::createDirectoryFailed, path, ENOTDIR, "exists as a file");
        return;
    }
    const fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) ensureDirectory(parent, mode);
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;  // lost a race: fine
        fail(FileError::Kind::createDirectoryFailed, path, errno, "mkdir");
    }
    // mkdir narrows the mode by the umask; the caller asked for exactly this one.
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

}  // namespace quillmere
