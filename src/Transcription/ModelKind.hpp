#pragma once

#include <array>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace quillmere {

class ModelsManager;

// The groups of models the model-storage settings show and can download again: the recognition
// models, the offline diarizer models and the echo canceller's model (the voice-activity model
// has no kind). It lives here, not beside the Qt settings section, so that code without a display
// reaches it too.
class ModelKind {
public:
    enum class Value : unsigned char { asr, diarizer, echoCancellation };
    static const ModelKind asr;
    static const ModelKind diarizer;
    static const ModelKind echoCancellation;

    constexpr explicit ModelKind(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }
    friend constexpr bool operator==(ModelKind, ModelKind) = default;

    // "asr", "diarizer", "echoCancellation"; also the identifier.
    std::string rawValue() const;
    std::string id() const { return rawValue(); }
    // Exactly one of the raw values, else nothing.
    static std::optional<ModelKind> fromRawValue(std::string_view rawValue);
    static const std::array<ModelKind, 3>& allCases();

    // Fetches the group again from its source and loads it; throws what that operation throws.
    void redownload(const std::stop_token& stop = {}) const;
    // The same with the given manager and echo-model re-download (LocalVQEModelLoader's).
    void redownload(ModelsManager& models, const std::function<void()>& redownloadEchoModel,
                    const std::stop_token& stop = {}) const;

private:
    Value value_;
};

inline constexpr ModelKind ModelKind::asr{Value::asr};
inline constexpr ModelKind ModelKind::diarizer{Value::diarizer};
inline constexpr ModelKind ModelKind::echoCancellation{Value::echoCancellation};

}  // namespace quillmere
