#include "Audio/Streaming/SampleQueue.hpp"

#include <algorithm>
#include <cstring>

namespace quillmere {

void SampleQueue::grow(std::int64_t atLeast) {
    std::size_t capacity = std::max<std::size_t>(ring_.size(), 4096);
    while (capacity < static_cast<std::size_t>(atLeast)) capacity *= 2;
    if (capacity == ring_.size()) return;
    std::vector<float> bigger(capacity);
    copy(0, count_, bigger.data());
    ring_ = std::move(bigger);
    head_ = 0;
}

void SampleQueue::append(std::span<const float> samples) {
    const auto n = static_cast<std::int64_t>(samples.size());
    if (n == 0) return;
    if (count_ + n > static_cast<std::int64_t>(ring_.size())) grow(count_ + n);
    const std::size_t tail = slot(count_);
    const std::size_t first = std::min(samples.size(), ring_.size() - tail);
    std::memcpy(ring_.data() + tail, samples.data(), first * sizeof(float));
    if (first < samples.size())
        std::memcpy(ring_.data(), samples.data() + first, (samples.size() - first) * sizeof(float));
    count_ += n;
}

void SampleQueue::dropFront(std::int64_t n) {
    if (n <= 0) return;
    if (n >= count_) {
        clear();
        return;
    }
    head_ = slot(n);
    count_ -= n;
}

std::pair<std::span<const float>, std::span<const float>> SampleQueue::runs(std::int64_t from, std::int64_t n) const {
    from = std::clamp<std::int64_t>(from, 0, count_);
    n = std::clamp<std::int64_t>(n, 0, count_ - from);
    if (n == 0) return {};
    const std::size_t start = slot(from);
    const std::size_t first = std::min(static_cast<std::size_t>(n), ring_.size() - start);
    return {std::span<const float>(ring_.data() + start, first),
            std::span<const float>(ring_.data(), static_cast<std::size_t>(n) - first)};
}

std::int64_t SampleQueue::copy(std::int64_t from, std::int64_t n, float* out) const {
    const auto [a, b] = runs(from, n);
    if (!a.empty()) std::memcpy(out, a.data(), a.size_bytes());
    if (!b.empty()) std::memcpy(out + a.size(), b.data(), b.size_bytes());
    return static_cast<std::int64_t>(a.size() + b.size());
}

std::vector<float> SampleQueue::copy(std::int64_t from, std::int64_t n) const {
    const auto [a, b] = runs(from, n);
    std::vector<float> out;
    out.reserve(a.size() + b.size());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace quillmere
