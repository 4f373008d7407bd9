#pragma once

#include "Database/RecordCoding.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// Which piece of a meeting a search vector stands for.
enum class MeetingVectorContentType {
    semanticDescription,
    summary,
    summaryParagraph,
    actionItems,
    actionItem,
    title,
    userNote,
};
const char* rawValue(MeetingVectorContentType type);
std::optional<MeetingVectorContentType> meetingVectorContentType(const std::string& raw);

// The sentence embedding of one piece of a saved meeting ("meeting_vectors").
struct MeetingVectorRecord {
    static constexpr const char* databaseTableName = "meeting_vectors";
    struct Columns {
        static constexpr const char* meetingId = "meeting_id";
        static constexpr const char* contentType = "content_type";
        static constexpr const char* embeddingModel = "embedding_model";
        static constexpr const char* createdAt = "created_at";
    };

    std::optional<std::int64_t> id;
    std::string meetingId;
    std::string contentType;
    std::int64_t contentIndex = 0;
    std::optional<std::string> sourceText;
    Blob embedding;
    std::string embeddingModel;
    std::int64_t embeddingDimension = 0;
    std::string language = "en";
    double createdAt = 0;
    std::optional<std::string> noteId;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("id", s.id);
        v("meeting_id", s.meetingId);
        v("content_type", s.contentType);
        v("content_index", s.contentIndex);
        v("source_text", s.sourceText);
        v("embedding", s.embedding);
        v("embedding_model", s.embeddingModel);
        v("embedding_dimension", s.embeddingDimension);
        v("language", s.language);
        v("created_at", s.createdAt);
        v("note_id", s.noteId);
    }

    // The vector's values; their number comes from the blob's length, not the dimension column.
    std::vector<float> values() const { return blobToFloats(embedding); }
};

}  // namespace quillmere
