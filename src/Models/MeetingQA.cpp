#include "Models/MeetingQA.hpp"
#include "Models/MeetingNote.hpp"

#include <functional>

namespace quillmere {

void to_json(Json& j, const MeetingNote& n) {
    j = Json::object();
    j["id"] = n.id;
    j["cleanedInput"] = n.cleanedInput;
    j["extractedTerms"] = n.extractedTerms;
    j["authoredAt"] = n.authoredAt;
}

void from_json(const Json& j, MeetingNote& n) {
    n.id = requiredField<Uuid>(j, "id");
    n.cleanedInput = requiredField<std::string>(j, "cleanedInput");
    n.extractedTerms = requiredField<std::vector<std::string>>(j, "extractedTerms");
    n.authoredAt = requiredField<Instant>(j, "authoredAt");
}

void to_json(Json& j, const MeetingQA& qa) {
    j = Json::object();
    j["id"] = qa.id;
    j["userInput"] = qa.userInput;
    j["assistantResponse"] = qa.assistantResponse;
    setIfPresent(j, "extractedTerms", qa.extractedTerms);
    j["intent"] = qa.intent;
    setIfPresent(j, "correctionType", qa.correctionType);
    j["triggeredRegeneration"] = qa.triggeredRegeneration;
    j["createdAt"] = qa.createdAt;
    setIfPresent(j, "noteId", qa.noteId);
}

void from_json(const Json& j, MeetingQA& qa) {
    qa.id = requiredField<Uuid>(j, "id");
    qa.userInput = requiredField<std::string>(j, "userInput");
    qa.assistantResponse = requiredField<std::string>(j, "assistantResponse");
    qa.extractedTerms = optionalField<std::string>(j, "extractedTerms");
    qa.intent = requiredField<MeetingQAIntent>(j, "intent");
    qa.correctionType = optionalField<CorrectionType>(j, "correctionType");
    qa.triggeredRegeneration = requiredField<bool>(j, "triggeredRegeneration");
    qa.createdAt = requiredField<Instant>(j, "createdAt");
    qa.noteId = optionalField<Uuid>(j, "noteId");
}

void to_json(Json& j, const MeetingQAClassificationResponse& r) {
    j = Json::object();
    j["intent"] = r.intent;
    setIfPresent(j, "correctionType", r.correctionType);
    j["cleanedInput"] = r.cleanedInput;
    j["extractedTerms"] = r.extractedTerms;
    j["response"] = r.response;
    setIfPresent(j, "renameFrom", r.renameFrom);
    setIfPresent(j, "renameTo", r.renameTo);
    setIfPresent(j, "operations", r.operations);
}

void from_json(const Json& j, MeetingQAClassificationResponse& r) {
    r.intent = requiredField<std::string>(j, "intent");
    r.correctionType = optionalField<std::string>(j, "correctionType");
    r.cleanedInput = optionalField<std::string>(j, "cleanedInput").value_or("");
    r.extractedTerms = requiredField<std::vector<std::string>>(j, "extractedTerms");
    r.response = requiredField<std::string>(j, "response");
    r.renameFrom = optionalField<std::string>(j, "renameFrom");
    r.renameTo = optionalField<std::string>(j, "renameTo");
    r.operations = optionalField<std::vector<CorrectionOperation>>(j, "operations");
}

QAHistoryEntry QAHistoryEntry::fromExchange(const MeetingQA& qa) {
    QAHistoryEntry entry(qa.id, qa.userInput, qa.assistantResponse);
    entry.intent = qa.intent;
    entry.noteId = qa.noteId;
    entry.timestamp = qa.createdAt;
    return entry;
}

QAHistoryEntry QAHistoryEntry::fromMarker(Uuid id, std::string label, HistoryMarkerKind kind, Instant createdAt) {
    QAHistoryEntry entry(id, std::move(label), std::string());
    entry.marker = kind;
    entry.timestamp = createdAt;
    return entry;
}

}  // namespace quillmere

std::size_t std::hash<quillmere::MeetingNote>::operator()(const quillmere::MeetingNote& note) const noexcept {
    std::size_t seed = std::hash<quillmere::Uuid>{}(note.id);
    auto mix = [&seed](std::size_t v) { seed ^= v + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2); };
    mix(std::hash<std::string>{}(note.cleanedInput));
    for (const auto& term : note.extractedTerms) mix(std::hash<std::string>{}(term));
    mix(std::hash<double>{}(note.authoredAt.secondsSinceReferenceDate));
    return seed;
}
