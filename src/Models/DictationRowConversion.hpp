#pragma once

// Conversions between the dictation side's values (selections, instructions with their
// targets, dictation history) and their rows. None of them touches the database.

#include "Database/Records/DictationRecords.hpp"
#include "Models/Instruction.hpp"
#include "Models/Selection.hpp"
#include "Models/TranscriptionEntry.hpp"

#include <optional>
#include <vector>

namespace quillmere {

SelectionRecord makeSelectionRecord(const Selection& selection);
// Nothing when the id is not a UUID or the capture source is not one of the known strings
// (matched exactly). The hash is recomputed from the text, never taken from the row.
std::optional<Selection> toSelection(const SelectionRecord& row);

// The instruction's own row; its targets are rows of their own (below).
InstructionRecord makeInstructionRecord(const Instruction& instruction);
// Nothing when the id is not a UUID; `targets` are the already loaded targets, kept in order.
std::optional<Instruction> toInstruction(const InstructionRecord& row,
                                         std::vector<Instruction::InstructionTarget> targets);

// One row per target in list order, numbered from 0, with no row id: "meeting" and
// "selection" carry the target's UUID, "none" carries none. Insert them after the instruction's
// row, in the same transaction.
std::vector<InstructionTargetRecord> makeInstructionTargetRecords(const Instruction& instruction);
// The targets of rows already ordered by `target_order`. A "meeting" or "selection" row without
// a UUID in `target_id` is left out, as is a row of any other type.
std::vector<Instruction::InstructionTarget> toInstructionTargets(const std::vector<InstructionTargetRecord>& rows);

TranscriptionHistoryRecord makeTranscriptionHistoryRecord(const TranscriptionEntry& entry);
// Nothing when the id is not a UUID or the intent is neither "append" nor "transform"; the
// history leaves such rows out.
std::optional<TranscriptionEntry> toTranscriptionEntry(const TranscriptionHistoryRecord& row);

}  // namespace quillmere
