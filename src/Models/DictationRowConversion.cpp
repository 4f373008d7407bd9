#include "Models/DictationRowConversion.hpp"

namespace quillmere {

SelectionRecord makeSelectionRecord(const Selection& s) {
    SelectionRecord r;
    r.id = s.id.string();
    r.timestamp = s.timestamp.unixSeconds();
    r.title = s.title;
    r.text = s.text;
    r.contentHash = s.contentHash;
    r.sourceApp = s.sourceApp;
    r.windowTitle = s.windowTitle;
    r.captureSource = std::string(rawValue(s.captureSource));
    r.generatedTitle = s.generatedTitle;
    r.titleGeneratedAt = unixSeconds(s.titleGeneratedAt);
    r.isFollowUpContext = s.isFollowUpContext ? 1 : 0;
    return r;
}

std::optional<Selection> toSelection(const SelectionRecord& row) {
    auto id = Uuid::parse(row.id);
    if (!id) return std::nullopt;
    auto captureSource = fromRawValue<Selection::CaptureSource>(row.captureSource);
    if (!captureSource) return std::nullopt;
    Selection s;
    s.id = *id;
    s.timestamp = Instant::fromUnix(row.timestamp);
    s.title = row.title;
    s.text = row.text;
    s.contentHash = Selection::generateHash(row.text);
    s.sourceApp = row.sourceApp;
    s.windowTitle = row.windowTitle;
    s.captureSource = *captureSource;
    s.generatedTitle = row.generatedTitle;
    s.titleGeneratedAt = fromUnix(row.titleGeneratedAt);
    s.isFollowUpContext = row.isFollowUpContext != 0;
    return s;
}

InstructionRecord makeInstructionRecord(const Instruction& i) {
    InstructionRecord r;
    r.id = i.id.string();
    r.timestamp = i.timestamp.unixSeconds();
    r.voiceInput = i.voiceInput;
    r.geminiResponse = i.geminiResponse;
    r.model = i.model;
    r.pasteCount = i.pasteCount;
    r.lastPastedAt = unixSeconds(i.lastPastedAt);
    return r;
}

std::optional<Instruction> toInstruction(const InstructionRecord& row,
                                         std::vector<Instruction::InstructionTarget> targets) {
    auto id = Uuid::parse(row.id);
    if (!id) return std::nullopt;
    Instruction i;
    i.id = *id;
    i.timestamp = Instant::fromUnix(row.timestamp);
    i.voiceInput = row.voiceInput;
    i.geminiResponse = row.geminiResponse;
    i.model = row.model;
    i.targets = std::move(targets);
    i.pasteCount = row.pasteCount;
    i.lastPastedAt = fromUnix(row.lastPastedAt);
    return i;
}

std::vector<InstructionTargetRecord> makeInstructionTargetRecords(const Instruction& instruction) {
    using Target = Instruction::InstructionTarget;
    std::vector<InstructionTargetRecord> rows;
    rows.reserve(instruction.targets.size());
    for (std::size_t order = 0; order < instruction.targets.size(); ++order) {
        InstructionTargetRecord r;
        r.instructionId = instruction.id.string();
        r.targetOrder = static_cast<std::int64_t>(order);
        const auto& target = instruction.targets[order].value;
        if (const auto* meeting = std::get_if<Target::Meeting>(&target)) {
            r.targetType = "meeting";
            r.targetId = meeting->id.string();
        } else if (const auto* selection = std::get_if<Target::Selection>(&target)) {
            r.targetType = "selection";
            r.targetId = selection->id.string();
        } else {
            r.targetType = "none";
        }
        rows.push_back(std::move(r));
    }
    return rows;
}

std::vector<Instruction::InstructionTarget> toInstructionTargets(const std::vector<InstructionTargetRecord>& rows) {
    using Target = Instruction::InstructionTarget;
    std::vector<Target> targets;
    for (const auto& row : rows) {
        if (row.targetType == "none") {
            targets.push_back(Target::none());
            continue;
        }
        if (row.targetType != "meeting" && row.targetType != "selection") continue;
        auto id = row.targetId ? Uuid::parse(*row.targetId) : std::nullopt;
        if (!id) continue;
        targets.push_back(row.targetType == "meeting" ? Target::meeting(*id) : Target::selection(*id));
    }
    return targets;
}

TranscriptionHistoryRecord makeTranscriptionHistoryRecord(const TranscriptionEntry& e) {
    TranscriptionHistoryRecord r;
    r.id = e.id.string();
    r.timestamp = e.timestamp.unixSeconds();
    r.rawText = e.rawText;
    r.refinedText = e.refinedText;
    r.intent = std::string(rawValue(e.intent));
    r.selectedText = e.selectedText;
    r.errorReason = e.errorReason;
    return r;
}

std::optional<TranscriptionEntry> toTranscriptionEntry(const TranscriptionHistoryRecord& row) {
    auto id = Uuid::parse(row.id);
    auto intent = fromRawValue<RecordingIntent>(row.intent);
    if (!id || !intent) return std::nullopt;
    TranscriptionEntry e;
    e.id = *id;
    e.timestamp = Instant::fromUnix(row.timestamp);
    e.rawText = row.rawText;
    e.refinedText = row.refinedText;
    e.intent = *intent;
    e.selectedText = row.selectedText;
    e.errorReason = row.errorReason;
    return e;
}

}  // namespace quillmere
