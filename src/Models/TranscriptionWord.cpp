#include "Models/TranscriptionWord.hpp"

namespace quillmere {

void to_json(Json& j, const TranscriptionWord& word) {
    j = Json::object();
    j["word"] = word.word;
    j["start"] = word.start;
    j["end"] = word.end;
    j["confidence"] = floatForJson(word.confidence);
}

void from_json(const Json& j, TranscriptionWord& word) {
    word.word = requiredField<std::string>(j, "word");
    word.start = requiredField<double>(j, "start");
    word.end = requiredField<double>(j, "end");
    word.confidence = requiredField<float>(j, "confidence");
}

}  // namespace quillmere
