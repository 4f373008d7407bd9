#pragma once

#include "Core/Instant.hpp"
#include "Core/Uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillmere {

// A finished voice instruction: the spoken request, the model's answer and what it was about.
struct Instruction {
    // What an instruction was about: a meeting, a captured selection, or nothing in particular.
    struct InstructionTarget {
        struct Meeting {
            Uuid id;
            friend bool operator==(const Meeting&, const Meeting&) = default;
        };
        struct Selection {
            Uuid id;
            friend bool operator==(const Selection&, const Selection&) = default;
        };
        struct None {
            friend bool operator==(const None&, const None&) = default;
        };

        std::variant<Meeting, Selection, None> value = None{};

        static InstructionTarget meeting(Uuid id) { return {Meeting{id}}; }
        static InstructionTarget selection(Uuid id) { return {Selection{id}}; }
        static InstructionTarget none() { return {None{}}; }

        friend bool operator==(const InstructionTarget&, const InstructionTarget&) = default;
    };

    Uuid id;
    Instant timestamp;
    std::string voiceInput;
    std::string geminiResponse;
    std::string model;
    std::vector<InstructionTarget> targets;
    std::int64_t pasteCount = 0;
    std::optional<Instant> lastPastedAt;

    friend bool operator==(const Instruction&, const Instruction&) = default;
};

}  // namespace quillmere
