#pragma once

#include <stdexcept>
#include <string>

// The model runtime lives in namespace quillmere::runtime. It is shared by the speech engine
// (namespace sonwright) and the application, so it depends on nothing but the C++ library,
// OpenBLAS and the core building blocks (for atomic file writes).
namespace quillmere::runtime {

// Every failure of the model runtime. what() is a full sentence fit for a log line.
class RuntimeError : public std::runtime_error {
public:
    enum class Kind {
        invalidShape,         // a shape, stride or view that does not fit its storage
        allocationFailed,     // aligned memory could not be obtained
        unsupportedDataType,  // an element type an operation cannot handle
        malformedFile,        // a weight file that breaks its format or its own bounds
        ioError,              // a file or folder that cannot be opened or read
        unknownArchitecture,  // a model names an architecture nobody registered
        missingTensor,        // a weight the architecture needs is not in the file
        missingFeature,       // an input, output or state the caller did not provide
        featureMismatch,      // a feature of the wrong element type or shape
        invalidArgument,      // any other misuse by the caller
    };

    RuntimeError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

}  // namespace quillmere::runtime
