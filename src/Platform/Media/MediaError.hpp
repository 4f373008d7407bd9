#pragma once

#include <stdexcept>
#include <string>

namespace quillmere::media {

class MediaError : public std::runtime_error {
public:
    enum class Kind { cannotOpen, noAudio, unsupportedFormat, readFailed, writeFailed, resamplerFailed };
    MediaError(Kind kind, std::string message) : std::runtime_error(std::move(message)), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

}  // namespace quillmere::media
