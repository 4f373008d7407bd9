#pragma once

#include <stdexcept>
#include <string>

namespace quillmere {

// Failures of the models manager's own making; what() is the description a user sees.
class ModelsManagerError : public std::runtime_error {
public:
    enum class Kind {
        // A copied model folder is not whole.
        fileReadCorruptFile,
        // A part of the application this operation needs does not exist yet.
        notBuiltYet,
    };

    static ModelsManagerError fileReadCorruptFile() {
        return ModelsManagerError(Kind::fileReadCorruptFile,
                                  "The file couldn\u2019t be opened because it isn\u2019t in the correct format.");
    }
    static ModelsManagerError notBuiltYet(const std::string& what) {
        return ModelsManagerError(Kind::notBuiltYet, what + ": not built yet");
    }

    Kind kind() const { return kind_; }

private:
    ModelsManagerError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
};

}  // namespace quillmere
