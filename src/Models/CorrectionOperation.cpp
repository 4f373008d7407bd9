#include "Models/CorrectionOperation.hpp"

#include "Core/Text.hpp"

namespace quillmere {

std::optional<CorrectionOperation::Kind> CorrectionOperation::resolvedKind() const {
    return fromRawValue<Kind>(text::lowercased(kind));
}

void to_json(Json& j, const CorrectionOperation& op) {
    j = Json::object();
    j["kind"] = op.kind;
    setIfPresent(j, "from", op.from);
    setIfPresent(j, "to", op.to);
    setIfPresent(j, "target", op.target);
}

void from_json(const Json& j, CorrectionOperation& op) {
    op.kind = requiredField<std::string>(j, "kind");
    op.from = optionalField<std::string>(j, "from");
    op.to = optionalField<std::string>(j, "to");
    op.target = optionalField<std::string>(j, "target");
}

}  // namespace quillmere
