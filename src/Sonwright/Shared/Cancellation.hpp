#pragma once

#include "Core/Cancellation.hpp"

namespace sonwright {

// The engine cancels through the same stop tokens and error as the tasks that run it, so a
// caller catches one CancellationError whichever layer noticed the stop.
using quillmere::CancellationError;
using quillmere::checkCancellation;
using quillmere::sleepFor;

}  // namespace sonwright
