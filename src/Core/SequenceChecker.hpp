#pragma once

#include "Core/Assert.hpp"
#include "Core/MainQueue.hpp"
#include "Core/SerialQueue.hpp"

#include <functional>

namespace quillmere {

// For a class bound to one sequence (the main queue, or one serial queue): its operations start
// with QUILLMERE_DCHECK_ON_SEQUENCE(checker), which fails in development and test builds when
// called anywhere else. The queue must outlive the checker.
class SequenceChecker {
public:
    explicit SequenceChecker(const MainQueue& queue) : isCurrent_([&queue] { return queue.isCurrent(); }) {}
    explicit SequenceChecker(const SerialQueue& queue) : isCurrent_([&queue] { return queue.isCurrent(); }) {}

    bool isCurrent() const { return isCurrent_(); }

private:
    std::function<bool()> isCurrent_;
};

}  // namespace quillmere

#define QUILLMERE_DCHECK_ON_SEQUENCE(checker) QUILLMERE_DCHECK((checker).isCurrent(), "called off its queue")
