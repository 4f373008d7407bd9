#include "Platform/ModelRuntime/Program.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace quillmere::runtime {

namespace {
constexpr std::size_t kAlign = 64;
std::size_t roundUp(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }
}  // namespace

Workspace::Workspace(std::size_t initialBytes) {
    if (initialBytes > 0) blocks_.push_back({allocateAligned(roundUp(initialBytes), kAlign), roundUp(initialBytes)});
}

Workspace::Workspace(Workspace&& other) noexcept
    : blocks_(std::move(other.blocks_)), current_(other.current_), used_(other.used_), peak_(other.peak_) {
    other.blocks_.clear();
}

Workspace& Workspace::operator=(Workspace&& other) noexcept {
    if (this != &other) {
        for (auto& b : blocks_) std::free(b.data);
        blocks_ = std::move(other.blocks_);
        other.blocks_.clear();
        current_ = other.current_;
        used_ = other.used_;
        peak_ = other.peak_;
    }
    return *this;
}

Workspace::~Workspace() {
    for (auto& b : blocks_) std::free(b.data);
}

void* Workspace::bytes(std::size_t count) {
    count = roundUp(std::max<std::size_t>(count, 1));
    peak_ += count;
    while (current_ < blocks_.size()) {
        auto& block = blocks_[current_];
        if (block.size - used_ >= count) {
            void* p = static_cast<char*>(block.data) + used_;
            used_ += count;
            return p;
        }
        ++current_;
        used_ = 0;
    }
    const std::size_t size = std::max(count, blocks_.empty() ? std::size_t{0} : blocks_.back().size);
    blocks_.push_back({allocateAligned(size, kAlign), size});
    current_ = blocks_.size() - 1;
    used_ = count;
    return blocks_.back().data;
}

void Workspace::reset() {
    if (blocks_.size() > 1) {
        // Fold into one block big enough for everything the last run asked for.
        const std::size_t size = std::max(peak_, capacity());
        for (auto& b : blocks_) std::free(b.data);
        blocks_.clear();
        blocks_.push_back({allocateAligned(size, kAlign), size});
    }
    current_ = 0;
    used_ = 0;
    peak_ = 0;
}

std::size_t Workspace::capacity() const noexcept {
    std::size_t total = 0;
    for (const auto& b : blocks_) total += b.size;
    return total;
}

}  // namespace quillmere::runtime
