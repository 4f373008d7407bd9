#pragma once

#include "Platform/Http/HttpClient.hpp"
#include "Sonwright/Shared/AppLogger.hpp"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace sonwright {

// Fetches single auxiliary files of a model (lexicons, voice packs, reference data) into
// place: one request, written only after a success status. No resume, retry or token.
namespace AssetDownloader {

using DataWriter = std::function<void(const std::string& bytes, const std::filesystem::path& destination)>;
using FileMover = std::function<void(const std::filesystem::path& temporary, const std::filesystem::path& destination)>;

struct TransferMode {
    enum class Kind { data, file };
    Kind kind;
    DataWriter writer;  // data: the whole body in memory, then written
    FileMover mover;    // file: the body streamed to a temporary file, then moved

    static TransferMode data(DataWriter writer) { return {Kind::data, std::move(writer), nullptr}; }
    static TransferMode file(FileMover mover) { return {Kind::file, nullptr, std::move(mover)}; }
};

struct Descriptor {
    std::string description;
    std::string remoteURL;
    std::filesystem::path destinationURL;
    bool skipIfExists;
    TransferMode transferMode;
};

class Error : public std::runtime_error {
public:
    Error(std::string description, long statusCode)
        : std::runtime_error("Unexpected response (status " + std::to_string(statusCode) + ") while downloading " +
                             description),
          description_(std::move(description)), statusCode_(statusCode) {}
    const std::string& description() const { return description_; }
    long statusCode() const { return statusCode_; }

private:
    std::string description_;
    long statusCode_;
};

// Writes atomically (temporary name, then rename), replacing an existing file.
void defaultDataWriter(const std::string& bytes, const std::filesystem::path& destination);
// Removes whatever is at the destination, then moves the temporary file there.
void defaultFileMover(const std::filesystem::path& temporary, const std::filesystem::path& destination);

std::filesystem::path ensure(const Descriptor& descriptor, const quillmere::http::HttpClient& session,
                             const AppLogger& logger, std::stop_token stop = {});
std::string fetchData(const std::string& url, const std::string& description,
                      const quillmere::http::HttpClient& session, const AppLogger& logger, std::stop_token stop = {});

}  // namespace AssetDownloader

}  // namespace sonwright
