#pragma once

#include <cstddef>

// Counts calls of the global allocation functions, which support/AllocationCounter.cpp replaces.
// Link that file only into a test binary of its own: it changes allocation for the whole program.
namespace quillmere::testing {

// Counts the allocations made while it lives (on any thread).
class AllocationCount {
public:
    AllocationCount();
    ~AllocationCount();
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;

    long count() const noexcept;
    // The largest single allocation, in bytes.
    std::size_t largest() const noexcept;
};

}  // namespace quillmere::testing
