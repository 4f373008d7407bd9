#include "Audio/Streaming/RedecodeProbe.hpp"

namespace quillmere::RedecodeProbe {

bool Word::operator==(const Word& other) const {
    return text == other.text && confidence == other.confidence && startSec == other.startSec && endSec == other.endSec;
}

}  // namespace quillmere::RedecodeProbe
