#pragma once

#include "Sonwright/ASR/ASRResult.hpp"

namespace quillmere {

// The speech engine's recognised token: a token whose text begins with "▁" or a space starts a
// word; times are seconds on the channel's timeline. Every area above the engine uses this one type,
// so token lists pass between the streaming worker, the recognizer's results and the token filters
// without conversion.
using TokenTiming = sonwright::TokenTiming;

}  // namespace quillmere
