#pragma once

#include "Database/RecordCoding.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quillmere {

// Text captured from another application or a transcript ("selections").
struct SelectionRecord {
    static constexpr const char* databaseTableName = "selections";
    struct Columns {
        static constexpr const char* id = "id";
        static constexpr const char* contentHash = "content_hash";
    };

    std::string id;
    double timestamp = 0;
    std::string title;
    std::string text;
    std::string contentHash;
    std::optional<std::string> sourceApp;
    std::optional<std::string> windowTitle;
    std::string captureSource;
    std::optional<std::string> generatedTitle;
    std::optional<double> titleGeneratedAt;
    std::int64_t isFollowUpContext = 0;

    // The hash stored in `content_hash`: SHA-256 of the text's UTF-8 bytes, 64 lower-case
    // hexadecimal digits. Reading a selection recomputes it from `text`.
    static std::string hashOfText(const std::string& text);
    // "manualSelection", "textTranscription" or "meetingSegment", matched exactly.
    static bool isKnownCaptureSource(const std::string& raw);

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("id", s.id);
        v("timestamp", s.timestamp);
        v("title", s.title);
        v("text", s.text);
        v("content_hash", s.contentHash);
        v("source_app", s.sourceApp);
        v("window_title", s.windowTitle);
        v("capture_source", s.captureSource);
        v("generated_title", s.generatedTitle);
        v("title_generated_at", s.titleGeneratedAt);
        v("is_follow_up_context", s.isFollowUpContext);
    }
};

// One finished voice instruction ("instructions").
struct InstructionRecord {
    static constexpr const char* databaseTableName = "instructions";
    struct Columns {
        static constexpr const char* id = "id";
    };

    std::string id;
    double timestamp = 0;
    std::string voiceInput;
    std::string geminiResponse;
    std::string model;
    std::int64_t pasteCount = 0;
    std::optional<double> lastPastedAt;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("id", s.id);
        v("timestamp", s.timestamp);
        v("voice_input", s.voiceInput);
        v("gemini_response", s.geminiResponse);
        v("model", s.model);
        v("paste_count", s.pasteCount);
        v("last_pasted_at", s.lastPastedAt);
    }
};

// One target of an instruction, in list order ("instruction_targets").
struct InstructionTargetRecord {
    static constexpr const char* databaseTableName = "instruction_targets";
    struct Columns {
        static constexpr const char* instructionId = "instruction_id";
    };

    std::optional<std::int64_t> id;
    std::string instructionId;
    std::string targetType;
    std::optional<std::string> targetId;
    std::int64_t targetOrder = 0;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("id", s.id);
        v("instruction_id", s.instructionId);
        v("target_type", s.targetType);
        v("target_id", s.targetId);
        v("target_order", s.targetOrder);
    }
};

// One entry of the dictation history ("transcription_history"); equal field by field.
struct TranscriptionHistoryRecord {
    static constexpr const char* databaseTableName = "transcription_history";

    std::string id;
    double timestamp = 0;
    std::string rawText;
    std::optional<std::string> refinedText;
    std::string intent;
    std::optional<std::string> selectedText;
    std::optional<std::string> errorReason;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("id", s.id);
        v("timestamp", s.timestamp);
        v("raw_text", s.rawText);
        v("refined_text", s.refinedText);
        v("intent", s.intent);
        v("selected_text", s.selectedText);
        v("error_reason", s.errorReason);
    }

    bool operator==(const TranscriptionHistoryRecord&) const = default;
};

}  // namespace quillmere
