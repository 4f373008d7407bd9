#include "Audio/DictationAudioDump.hpp"

#include "Audio/NotBuiltYet.hpp"

#include <cstdlib>
#include <string_view>

namespace quillmere {

namespace {

class DictationAudioDumpStandIn final : public DictationAudioDump {
public:
    void append(const std::vector<float>&) override { reportNotBuiltYet("DictationAudioDump"); }
    void writeAudio() override { reportNotBuiltYet("DictationAudioDump"); }
    void writeTranscript(const std::string&) override { reportNotBuiltYet("DictationAudioDump"); }
};

}  // namespace

bool DictationAudioDump::isEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("QUILLMERE_DUMP_DICTATION");
        return value != nullptr && std::string_view(value) == "1";
    }();
    return enabled;
}

std::shared_ptr<DictationAudioDump> DictationAudioDump::make() { return std::make_shared<DictationAudioDumpStandIn>(); }

}  // namespace quillmere
