#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quillmere {

// A debug dump of one dictation's audio and text, switched on by QUILLMERE_DUMP_DICTATION=1.
// Owned by the dictation subsystem; until it exists, a dump reports "DictationAudioDump: not
// built yet" once and keeps nothing.
class DictationAudioDump {
public:
    virtual ~DictationAudioDump() = default;

    // Read once per process.
    static bool isEnabled();
    static std::shared_ptr<DictationAudioDump> make();

    virtual void append(const std::vector<float>& samples) = 0;
    virtual void writeAudio() = 0;
    virtual void writeTranscript(const std::string& text) = 0;
};

}  // namespace quillmere
