#include "Sonwright/Shared/Repo.hpp"

#include <utility>

namespace sonwright {

namespace {

constexpr const char* kOwner = "Halvora/";

struct Row {
    const char* name;
    // Null where the row takes the default: the repository of the same name, no sub-folder,
    // the name without "-coreml".
    const char* remote;
    const char* subPath;
    const char* folder;
};

// In declaration order of Repo::Value.
constexpr Row kRows[Repo::caseCount] = {
    {"silero-vad-coreml", nullptr, nullptr, nullptr},
    {"parakeet-tdt-0.6b-v3-coreml", nullptr, nullptr, nullptr},
    {"parakeet-tdt-0.6b-v2-coreml", nullptr, nullptr, nullptr},
    {"parakeet-ctc-110m-coreml", "parakeet-ctc-110m-coreml", nullptr, "parakeet-ctc-110m-coreml"},
    {"parakeet-ctc-0.6b-coreml", "parakeet-ctc-0.6b-coreml", nullptr, "parakeet-ctc-0.6b-coreml"},
    {"sensevoice-small-coreml", nullptr, nullptr, nullptr},
    {"campplus-coreml", nullptr, nullptr, nullptr},
    {"fsmn-vad-coreml", nullptr, nullptr, nullptr},
    {"paraformer-large-zh-coreml", nullptr, nullptr, nullptr},
    {"parakeet-0.6b-ja-coreml", nullptr, nullptr, "parakeet-ja"},
    {"parakeet-realtime-eou-120m-coreml/160ms", "parakeet-realtime-eou-120m-coreml", "160ms",
     "parakeet-eou-streaming/160ms"},
    {"parakeet-realtime-eou-120m-coreml/320ms", "parakeet-realtime-eou-120m-coreml", "320ms",
     "parakeet-eou-streaming/320ms"},
    {"parakeet-realtime-eou-120m-coreml/1280ms", "parakeet-realtime-eou-120m-coreml", "1280ms",
     "parakeet-eou-streaming/1280ms"},
    {"nemotron-speech-streaming-en-0.6b-coreml/2240ms", "nemotron-speech-streaming-en-0.6b-coreml",
     "nemotron_coreml_2240ms", "nemotron-streaming/2240ms"},
    {"nemotron-speech-streaming-en-0.6b-coreml/1120ms", "nemotron-speech-streaming-en-0.6b-coreml",
     "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
    {"nemotron-speech-streaming-en-0.6b-coreml/560ms", "nemotron-speech-streaming-en-0.6b-coreml",
     "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
    {"parakeet-unified-en-0.6b-coreml", nullptr, nullptr, nullptr},
    {"Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", "Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML",
     nullptr, "nemotron-multilingual"},
    {"speaker-diarization-coreml", nullptr, nullptr, nullptr},
    {"kokoro-82m-coreml", nullptr, nullptr, "kokoro"},
    {"kokoro-82m-coreml/ANE", "kokoro-82m-coreml", "ANE", "kokoro-82m-coreml/ANE"},
    {"kokoro-82m-coreml/ANE-zh", "kokoro-82m-coreml", "ANE-zh", "kokoro-82m-coreml/ANE-zh"},
    {"kokoro-82m-coreml/ANE-ja", "kokoro-82m-coreml", "ANE-ja", "kokoro-82m-coreml/ANE-ja"},
    {"diar-streaming-sortformer-coreml", nullptr, nullptr, "sortformer"},
    {"ls-eend-coreml/optimized/ami", "ls-eend-coreml", "optimized/ami", "ls-eend/ami"},
    {"ls-eend-coreml/optimized/ch", "ls-eend-coreml", "optimized/ch", "ls-eend/ch"},
    {"ls-eend-coreml/optimized/dih2", "ls-eend-coreml", "optimized/dih2", "ls-eend/dih2"},
    {"ls-eend-coreml/optimized/dih3", "ls-eend-coreml", "optimized/dih3", "ls-eend/dih3"},
    {"pocket-tts-coreml", nullptr, nullptr, nullptr},
    {"charsiu-g2p-byt5-coreml", nullptr, nullptr, nullptr},
    {"parakeet-tdt-ctc-110m-coreml", "parakeet-tdt-ctc-110m-coreml", nullptr, "parakeet-tdt-ctc-110m"},
    {"cohere-transcribe-03-2026-coreml/q8", "cohere-transcribe-03-2026-coreml", "q8", "cohere-transcribe/q8"},
    {"canary-1b-v2-coreml", nullptr, nullptr, nullptr},
    {"StyleTTS-2-coreml/iteration_3/compiled", "StyleTTS-2-coreml", "iteration_3/compiled", "styletts2"},
    {"supertonic-3-coreml", nullptr, nullptr, "supertonic-3"},
    {"neutts-2e-coreml", nullptr, nullptr, nullptr},
    {"luxtts-coreml", nullptr, nullptr, nullptr},
    {"cantrel-v2-coreml/micro", "cantrel-v2-coreml", "micro", "cantrel-v2-coreml/micro"},
    {"cantrel-v2-coreml/nano", "cantrel-v2-coreml", "nano", "cantrel-v2-coreml/nano"},
};

const Row& row(Repo repo) { return kRows[static_cast<std::size_t>(static_cast<Repo::Value>(repo))]; }

// Every literal occurrence of "-coreml" removed; "-CoreML" stays.
std::string withoutCoremlSuffix(std::string text) {
    static constexpr std::string_view suffix = "-coreml";
    for (auto at = text.find(suffix); at != std::string::npos; at = text.find(suffix, at))
        text.erase(at, suffix.size());
    return text;
}

}  // namespace

std::string Repo::rawValue() const { return kOwner + name(); }

std::string Repo::name() const { return row(*this).name; }

std::string Repo::remotePath() const {
    const Row& r = row(*this);
    return std::string(kOwner) + (r.remote ? r.remote : r.name);
}

std::optional<std::string> Repo::subPath() const {
    const Row& r = row(*this);
    if (!r.subPath) return std::nullopt;
    return std::string(r.subPath);
}

std::string Repo::folderName() const {
    const Row& r = row(*this);
    return r.folder ? std::string(r.folder) : withoutCoremlSuffix(r.name);
}

std::optional<Repo> Repo::fromRawValue(std::string_view rawValue) {
    for (Repo repo : allCases()) {
        if (repo.rawValue() == rawValue) return repo;
    }
    return std::nullopt;
}

const std::array<Repo, Repo::caseCount>& Repo::allCases() {
    static const std::array<Repo, caseCount> cases = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Repo, caseCount>{Repo(static_cast<Value>(I))...};
    }
    (std::make_index_sequence<caseCount>());
    return cases;
}

}  // namespace sonwright
