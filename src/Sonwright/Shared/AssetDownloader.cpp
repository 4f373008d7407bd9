#include "Sonwright/Shared/AssetDownloader.hpp"

#include "Core/AtomicFile.hpp"
#include "Core/Uuid.hpp"

#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace sonwright::AssetDownloader {

namespace {
long statusOf(const quillmere::http::HttpResponseHead& head) { return head.isHttp ? head.statusCode : -1; }
bool accepted(const quillmere::http::HttpResponseHead& head) {
    return head.isHttp && head.statusCode >= 200 && head.statusCode <= 299;
}
}  // namespace

void defaultDataWriter(const std::string& bytes, const fs::path& destination) {
    quillmere::writeFileAtomically(destination, bytes,
                                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::others_read);
}

void defaultFileMover(const fs::path& temporary, const fs::path& destination) {
    if (fs::exists(fs::symlink_status(destination))) fs::remove_all(destination);
    std::error_code ec;
    fs::rename(temporary, destination, ec);
    if (ec == std::errc::cross_device_link) {
        fs::copy_file(temporary, destination);
        fs::remove(temporary);
    } else if (ec) {
        throw fs::filesystem_error("Cannot move downloaded asset", temporary, destination, ec);
    }
}

fs::path ensure(const Descriptor& descriptor, const quillmere::http::HttpClient& session, const AppLogger& logger,
                std::stop_token stop) {
    const fs::path& destination = descriptor.destinationURL;
    if (descriptor.skipIfExists && fs::exists(fs::symlink_status(destination))) return destination;
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
    logger.info("Downloading " + descriptor.description + "…");

    quillmere::http::HttpRequest request;
    request.url = descriptor.remoteURL;
    request.timeoutSeconds = 60;
    if (descriptor.transferMode.kind == TransferMode::Kind::data) {
        auto response = session.send(request, stop);
        if (!accepted(response)) throw Error(descriptor.description, statusOf(response));
        descriptor.transferMode.writer(response.body, destination);
    } else {
        const fs::path temporary =
            fs::temp_directory_path() / ("sonwright-asset-" + quillmere::Uuid::random().string());
        struct Cleanup {
            fs::path path;
            ~Cleanup() {
                std::error_code ec;
                fs::remove(path, ec);
            }
        } cleanup{temporary};
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            throw fs::filesystem_error("Cannot create temporary file", temporary,
                                       std::make_error_code(std::errc::io_error));
        quillmere::http::HttpStreamHandler handler;
        handler.onData = [&](const char* data, std::size_t size) {
            out.write(data, static_cast<std::streamsize>(size));
            if (!out)
                throw fs::filesystem_error("Cannot write temporary file", temporary,
                                           std::make_error_code(std::errc::io_error));
        };
        auto head = session.stream(request, handler, stop);
        out.close();
        if (!accepted(head)) throw Error(descriptor.description, statusOf(head));
        descriptor.transferMode.mover(temporary, destination);
    }
    logger.info("Cached " + descriptor.description + " to " + destination.string());
    return destination;
}

std::string fetchData(const std::string& url, const std::string& description,
                      const quillmere::http::HttpClient& session, const AppLogger& logger, std::stop_token stop) {
    logger.debug("Fetching " + description + " from " + url);
    quillmere::http::HttpRequest request;
    request.url = url;
    request.timeoutSeconds = 60;
    auto response = session.send(request, stop);
    if (!accepted(response)) throw Error(description, statusOf(response));
    return std::move(response.body);
}

}  // namespace sonwright::AssetDownloader
