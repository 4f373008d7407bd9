#pragma once

#include <string>

namespace quillmere {

// The speech-probability threshold of streaming voice activity: QUILLMERE_STREAMING_VAD_THRESHOLD
// when its whole value is a number from 0 to 1, else 0.5. Read once per process, at first use.
// It belongs to the meeting worker base, which sits above this area and reads it here, as the
// models manager does when it builds the shared voice-activity detector.
float streamingVadThreshold();

// The rule alone; `raw` is nullptr when the variable is not set.
float parseStreamingVadThreshold(const std::string* raw);

}  // namespace quillmere
