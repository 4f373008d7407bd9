#pragma once

#include <string>

namespace quillmere::AudioLogFormat {

// A floating-point number as the log lines print one by default: the shortest text that reads
// back the same value, with ".0" after a whole number ("48000.0", "44100.5").
std::string number(double value);

}  // namespace quillmere::AudioLogFormat
