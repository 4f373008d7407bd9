#pragma once

namespace quillmere {

// What the diarization of both recorded channels of a finished meeting returns. The meeting worker
// base fills it (its segments, microphone and system speakers, speaker embeddings) when it lands;
// nothing here reads it, the stop result only carries the task that yields it.
struct DualDiarizationResult {};

}  // namespace quillmere
