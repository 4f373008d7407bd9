#include "Audio/TranscriptChunk.hpp"

#include "Audio/StreamingTunables.hpp"
#include "Core/Text.hpp"

#include <algorithm>

namespace quillmere {

bool TranscriptChunk::paintFromGrid() { return StreamingTunables::current().paintFromGrid; }

std::optional<double> TranscriptChunk::effectiveFrontier() const {
    if (paintFromGrid() && committedGridAfter) return committedGridAfter;
    return volatileAfter;
}

bool TranscriptChunk::hasProvisionalTail() const {
    const auto frontier = effectiveFrontier();
    return frontier && endTime > *frontier;
}

TranscriptChunk TranscriptChunk::markingProvisionalTail() const {
    TranscriptChunk marked = *this;
    if (provisionalFromChar || !hasProvisionalTail()) return marked;
    const auto length = static_cast<std::int64_t>(text::characterCount(text));
    if (!settledThroughChar || *settledThroughChar <= 0) {
        marked.provisionalFromChar = 0;
    } else if (*settledThroughChar >= length) {
        return marked;
    } else {
        marked.provisionalFromChar = std::min(*settledThroughChar + 1, length);
    }
    marked.committedGridAfter.reset();
    return marked;
}

}  // namespace quillmere
