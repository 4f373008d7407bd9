#pragma once

#include <stdexcept>

namespace sonwright {

// Errors of the diarization pipeline; the ML array utilities throw the memory cases.
class DiarizerError : public std::runtime_error {
public:
    enum class Kind { memoryAllocationFailed, invalidArrayBounds };

    static DiarizerError memoryAllocationFailed() {
        return DiarizerError(Kind::memoryAllocationFailed, "Failed to allocate ANE-aligned memory.");
    }
    static DiarizerError invalidArrayBounds() {
        return DiarizerError(Kind::invalidArrayBounds, "Array bounds exceeded for zero-copy view.");
    }
    Kind kind() const { return kind_; }

private:
    DiarizerError(Kind kind, const char* text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

}  // namespace sonwright
