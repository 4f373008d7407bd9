#pragma once

#include <stdexcept>
#include <string>

namespace quillmere {

// Thrown by the interfaces of neighbouring subsystems that the meeting records call but that
// have not been built yet; the message names the missing operation.
class NotBuiltYetError : public std::logic_error {
public:
    explicit NotBuiltYetError(const std::string& operation) : std::logic_error(operation + ": not built yet") {}
};

}  // namespace quillmere
