#pragma once

#include "Core/Json.hpp"
#include "Models/RawValueEnum.hpp"

#include <optional>
#include <string>
#include <variant>

namespace quillmere {

// The coarse class of a correction; chooses how the summary is regenerated.
enum class CorrectionType { speakerRename, factual, structural };

template <>
struct RawValues<CorrectionType> {
    static constexpr std::array<std::pair<CorrectionType, std::string_view>, 3> table{{
        {CorrectionType::speakerRename, "speaker_rename"},
        {CorrectionType::factual, "factual"},
        {CorrectionType::structural, "structural"},
    }};
};

// One discrete edit of a correction, as the classifier or an agent asked for it. `kind` stays
// text: readers lower-case it, and a kind that names no case still decodes.
struct CorrectionOperation {
    enum class Kind { rename, merge, swap, remove, factual, structural };

    std::string kind;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> target;

    // The kind as readers see it: lower-cased, nothing when it names no case.
    std::optional<Kind> resolvedKind() const;

    friend bool operator==(const CorrectionOperation&, const CorrectionOperation&) = default;
};

template <>
struct RawValues<CorrectionOperation::Kind> {
    using K = CorrectionOperation::Kind;
    static constexpr std::array<std::pair<K, std::string_view>, 6> table{{
        {K::rename, "rename"},
        {K::merge, "merge"},
        {K::swap, "swap"},
        {K::remove, "remove"},
        {K::factual, "factual"},
        {K::structural, "structural"},
    }};
};

void to_json(Json& j, const CorrectionOperation& op);
void from_json(const Json& j, CorrectionOperation& op);

// An operation matched against the meeting's current speaker labels. Built only by the
// correction resolution; compared for equality, never encoded.
namespace ResolvedCorrection {
struct Rename {
    std::string from, to;
    friend bool operator==(const Rename&, const Rename&) = default;
};
struct Merge {
    std::string from, into;
    friend bool operator==(const Merge&, const Merge&) = default;
};
struct Swap {
    std::string a, b;
    friend bool operator==(const Swap&, const Swap&) = default;
};
struct Remove {
    std::string target;
    friend bool operator==(const Remove&, const Remove&) = default;
};
struct MicLocked {
    std::string target;
    friend bool operator==(const MicLocked&, const MicLocked&) = default;
};
struct Summary {
    friend bool operator==(const Summary&, const Summary&) = default;
};
struct Llm {
    friend bool operator==(const Llm&, const Llm&) = default;
};
}  // namespace ResolvedCorrection

using ResolvedCorrectionOp =
    std::variant<ResolvedCorrection::Rename, ResolvedCorrection::Merge, ResolvedCorrection::Swap,
                 ResolvedCorrection::Remove, ResolvedCorrection::MicLocked, ResolvedCorrection::Summary,
                 ResolvedCorrection::Llm>;

}  // namespace quillmere
