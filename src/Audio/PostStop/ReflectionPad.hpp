#pragma once

#include <cstdint>
#include <vector>

namespace quillmere {

// The samples followed by `padCount` samples mirrored back and forth from one before the last (the
// diarization of finished recordings pads its input the same way), so the diarizer sees no hard
// stop at the end of a recording. Unchanged for no pad or fewer than two samples.
std::vector<float> reflectionPad(std::vector<float> samples, std::int64_t padCount);

}  // namespace quillmere
