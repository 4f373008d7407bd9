#pragma once

#include <string>

namespace quillmere {

// The words a short, isolated re-decoding of a stretch of one channel reports (the seam repair's
// re-decoders answer with these).
namespace RedecodeProbe {

struct Word {
    std::string text;
    float confidence = 0;
    double startSec = 0;  // on the re-decoded channel's timeline
    double endSec = 0;

    // Equal texts and equal numbers; a NaN is equal to nothing, not even itself.
    bool operator==(const Word& other) const;
};

}  // namespace RedecodeProbe
}  // namespace quillmere
