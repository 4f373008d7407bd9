#include "Database/Records/DictationRecords.hpp"

#include "Platform/Crypto/Crypto.hpp"

namespace quillmere {

std::string SelectionRecord::hashOfText(const std::string& text) { return crypto::sha256Hex(std::string_view(text)); }

bool SelectionRecord::isKnownCaptureSource(const std::string& raw) {
    return raw == "manualSelection" || raw == "textTranscription" || raw == "meetingSegment";
}

}  // namespace quillmere
