#pragma once

#include "Core/Instant.hpp"
#include "Core/Json.hpp"
#include "Core/Uuid.hpp"
#include "Models/CorrectionOperation.hpp"
#include "Models/RawValueEnum.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// How a remark about a meeting was classified.
enum class MeetingQAIntent { metadata, question, correction };

template <>
struct RawValues<MeetingQAIntent> {
    static constexpr std::array<std::pair<MeetingQAIntent, std::string_view>, 3> table{{
        {MeetingQAIntent::metadata, "metadata"},
        {MeetingQAIntent::question, "question"},
        {MeetingQAIntent::correction, "correction"},
    }};
};

// One stored exchange about a meeting: the remark, the reply, its classification and outcome.
struct MeetingQA {
    Uuid id;
    std::string userInput;
    std::string assistantResponse;
    std::optional<std::string> extractedTerms;
    MeetingQAIntent intent = MeetingQAIntent::question;
    std::optional<CorrectionType> correctionType;
    bool triggeredRegeneration = false;
    Instant createdAt;
    std::optional<Uuid> noteId;
};

void to_json(Json& j, const MeetingQA& qa);
void from_json(const Json& j, MeetingQA& qa);

// The model's classification of one remark, as decoded from its JSON answer.
struct MeetingQAClassificationResponse {
    std::string intent;
    std::optional<std::string> correctionType;
    std::string cleanedInput;
    std::vector<std::string> extractedTerms;
    std::string response;
    std::optional<std::string> renameFrom;
    std::optional<std::string> renameTo;
    std::optional<std::vector<CorrectionOperation>> operations;

    friend bool operator==(const MeetingQAClassificationResponse&, const MeetingQAClassificationResponse&) = default;
};

void to_json(Json& j, const MeetingQAClassificationResponse& response);
void from_json(const Json& j, MeetingQAClassificationResponse& response);

// The context a question or instruction was asked in.
enum class InstructionContext { meeting, liveMeeting, selection, searchFailed, tooManyResults };

// Events shown in a meeting's question history; raw values are the stored marker kinds.
enum class HistoryMarkerKind { restoredToOriginal, merged };

template <>
struct RawValues<HistoryMarkerKind> {
    static constexpr std::array<std::pair<HistoryMarkerKind, std::string_view>, 2> table{{
        {HistoryMarkerKind::restoredToOriginal, "restored_original"},
        {HistoryMarkerKind::merged, "merged"},
    }};
};

// One entry of the question history shown for a meeting (held in memory only).
class QAHistoryEntry {
public:
    QAHistoryEntry(Uuid id, std::string question, std::string answer,
                   std::optional<InstructionContext> selection = std::nullopt)
        : id_(id), question_(std::move(question)), answer_(std::move(answer)), selection_(selection) {}

    // From a stored exchange.
    static QAHistoryEntry fromExchange(const MeetingQA& qa);
    // From a history marker row: its label is the question, the answer stays empty.
    static QAHistoryEntry fromMarker(Uuid id, std::string label, HistoryMarkerKind kind, Instant createdAt);

    const Uuid& id() const { return id_; }
    const std::string& question() const { return question_; }
    const std::string& answer() const { return answer_; }
    const std::optional<InstructionContext>& selection() const { return selection_; }

    std::optional<MeetingQAIntent> intent;
    std::vector<std::string> extractedTerms;
    std::optional<Uuid> noteId;
    std::optional<HistoryMarkerKind> marker;
    std::optional<Instant> timestamp;

private:
    Uuid id_;
    std::string question_;
    std::string answer_;
    std::optional<InstructionContext> selection_;
};

}  // namespace quillmere
