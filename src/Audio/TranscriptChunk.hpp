#pragma once

#include "Audio/StreamingToken.hpp"
#include "Models/MeetingAudioSource.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// One run of transcript text of one channel, as the meeting workers hand it on, with the frontiers
// that tell the display which part of it may still change. Character offsets count user-perceived
// characters of `text`.
struct TranscriptChunk {
    std::string text;
    double startTime = 0;  // seconds on the meeting timeline
    double endTime = 0;
    MeetingAudioSource source = MeetingAudioSource::microphone;
    std::vector<StreamingToken> tokens;
    // The channel's committed frontier when the chunk was built: later words may still change.
    std::optional<double> volatileAfter;
    // The end of the channel's committed token grid reported with the same preview.
    std::optional<double> committedGridAfter;
    // Where the provisional tail begins (0: the whole chunk).
    std::optional<std::int64_t> provisionalFromChar;
    // Where the settled prefix ends: the end of the last settled word, or the text's length.
    std::optional<std::int64_t> settledThroughChar;
    // How far the channel's latest preview decode reached.
    std::optional<double> previewDecodeEdge;

    // Whether consumers paint from the committed grid rather than the committed frontier: read once
    // from "QUILLMERE_WHITE_FROM_GRID", off only for "0".
    static bool paintFromGrid();

    // The grid when painting from it and known, else the committed frontier; none when neither.
    std::optional<double> effectiveFrontier() const;
    // The chunk ends after its effective frontier.
    bool hasProvisionalTail() const;

    // The display-side marking of a chunk whose provisional tail is not marked yet: nothing settled
    // marks it whole (0); all settled marks nothing; otherwise the tail starts one character after
    // the settled prefix (the separating space belongs to neither), at most at the end. A chunk
    // marked either way loses its grid frontier. Other chunks come back unchanged.
    TranscriptChunk markingProvisionalTail() const;
};

}  // namespace quillmere
