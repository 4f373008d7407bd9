#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quillmere {

// A double-ended queue of audio samples: appends at the back, drops from the front without moving
// what stays, and hands out any stretch as at most two contiguous runs. Storage is one ring that
// doubles when full and is never shrunk, so a steady stream allocates nothing once warm.
class SampleQueue {
public:
    SampleQueue() = default;

    std::int64_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    void append(std::span<const float> samples);
    // Drops the oldest `n` samples (all of them when fewer are held).
    void dropFront(std::int64_t n);
    // Drops the newest samples until at most `n` remain.
    void keepLast(std::int64_t n) { dropFront(count_ - n); }
    void clear() { head_ = count_ = 0; }

    float operator[](std::int64_t index) const { return ring_[slot(index)]; }

    // The samples [from, from + n) clamped to what is held, as the run up to the ring's end and
    // the run after it (often empty).
    std::pair<std::span<const float>, std::span<const float>> runs(std::int64_t from, std::int64_t n) const;
    // Copies [from, from + n) clamped to what is held to `out`; returns the count copied.
    std::int64_t copy(std::int64_t from, std::int64_t n, float* out) const;
    std::vector<float> copy(std::int64_t from, std::int64_t n) const;
    std::vector<float> copyAll() const { return copy(0, count_); }

    // A read-only view of the first `n` samples (indexable, with a size), valid while the queue is
    // not changed.
    class Prefix {
    public:
        Prefix(const SampleQueue& queue, std::int64_t n) : queue_(&queue), n_(n) {}
        std::int64_t size() const { return n_; }
        float operator[](std::int64_t index) const { return (*queue_)[index]; }

    private:
        const SampleQueue* queue_;
        std::int64_t n_;
    };
    Prefix prefix(std::int64_t n) const { return Prefix(*this, n < count_ ? (n > 0 ? n : 0) : count_); }

private:
    std::size_t slot(std::int64_t index) const {
        return (head_ + static_cast<std::size_t>(index)) & (ring_.size() - 1);
    }
    void grow(std::int64_t atLeast);

    std::vector<float> ring_;  // size 0 or a power of two
    std::size_t head_ = 0;
    std::int64_t count_ = 0;
};

}  // namespace quillmere
