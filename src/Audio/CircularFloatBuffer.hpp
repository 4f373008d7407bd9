#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillmere {

// A fixed-capacity ring of samples that evicts the oldest and says how many it evicted. A
// value type without a lock: its owner serialises access.
class CircularFloatBuffer {
public:
    explicit CircularFloatBuffer(std::int64_t capacity);

    // Appends a run and returns how many samples fell out of the window: retained ones evicted,
    // plus those of a run longer than the ring that never fitted.
    std::int64_t appendBuffer(std::span<const float> samples);
    // `length` samples starting `from` after the oldest retained one; none unless all are held.
    std::optional<std::vector<float>> copy(std::int64_t from, std::int64_t length) const;

    std::int64_t count() const { return count_; }
    std::int64_t capacity() const { return capacity_; }

private:
    std::vector<float> storage_;
    std::int64_t head_ = 0;
    std::int64_t count_ = 0;
    std::int64_t capacity_;
};

}  // namespace quillmere
