#include "Audio/CircularFloatBuffer.hpp"

#include <algorithm>

namespace quillmere {

CircularFloatBuffer::CircularFloatBuffer(std::int64_t capacity)
    : storage_(static_cast<std::size_t>(std::max<std::int64_t>(capacity, 0)), 0.0f),
      capacity_(std::max<std::int64_t>(capacity, 0)) {}

std::int64_t CircularFloatBuffer::appendBuffer(std::span<const float> samples) {
    const auto n = static_cast<std::int64_t>(samples.size());
    if (n == 0 || capacity_ == 0) return capacity_ == 0 ? n : 0;
    if (n > capacity_) {
        const std::int64_t evicted = (n - capacity_) + count_;
        std::copy(samples.end() - capacity_, samples.end(), storage_.begin());
        head_ = 0;
        count_ = capacity_;
        return evicted;
    }
    std::int64_t evicted = 0;
    if (count_ + n > capacity_) {
        evicted = count_ + n - capacity_;
        head_ = (head_ + evicted) % capacity_;
        count_ = capacity_ - n;
    }
    const std::int64_t start = (head_ + count_) % capacity_;
    const std::int64_t first = std::min(n, capacity_ - start);
    std::copy(samples.begin(), samples.begin() + first, storage_.begin() + start);
    std::copy(samples.begin() + first, samples.end(), storage_.begin());
    count_ += n;
    return evicted;
}

std::optional<std::vector<float>> CircularFloatBuffer::copy(std::int64_t from, std::int64_t length) const {
    if (from < 0 || length <= 0 || from + length > count_) return std::nullopt;
    std::vector<float> out(static_cast<std::size_t>(length));
    const std::int64_t start = (head_ + from) % capacity_;
    const std::int64_t first = std::min(length, capacity_ - start);
    std::copy(storage_.begin() + start, storage_.begin() + start + first, out.begin());
    std::copy(storage_.begin(), storage_.begin() + (length - first), out.begin() + first);
    return out;
}

}  // namespace quillmere
