#pragma once

#include "Models/RawValueEnum.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// Refines failures of the user's own OpenAI-compatible endpoint.
enum class CustomEndpointFailure { modelNotFound, contextTooSmall, unauthorized, rejected, badJSON, unreachable };

template <>
struct RawValues<CustomEndpointFailure> {
    static constexpr std::array<std::pair<CustomEndpointFailure, std::string_view>, 6> table{{
        {CustomEndpointFailure::modelNotFound, "modelNotFound"},
        {CustomEndpointFailure::contextTooSmall, "contextTooSmall"},
        {CustomEndpointFailure::unauthorized, "unauthorized"},
        {CustomEndpointFailure::rejected, "rejected"},
        {CustomEndpointFailure::badJSON, "badJSON"},
        {CustomEndpointFailure::unreachable, "unreachable"},
    }};
};

// Why the last enrichment of a meeting failed. Stored as one text; two reasons are equal
// exactly when their stored texts are.
class EnrichmentFailureReason {
public:
    enum class Kind {
        contentBlocked,
        customEndpoint,
        unknown,
        noNetwork,
        timeout,
        serverOverloaded,
        rateLimited,
        invalidResponse,
        retriesExhausted,
        cancelled,
        notConfigured,
        aiUnavailable,
        noUsableSpeech,
        contextWindowExceeded
    };

    // A reason without payload (not contentBlocked, customEndpoint or unknown).
    static EnrichmentFailureReason make(Kind kind);
    static EnrichmentFailureReason contentBlocked(std::string detail);
    static EnrichmentFailureReason customEndpoint(CustomEndpointFailure failure);
    static EnrichmentFailureReason unknown(std::string detail);

    // Derives the reason from the error an AI request threw; never fails.
    static EnrichmentFailureReason classify(std::exception_ptr error);
    static EnrichmentFailureReason classify(const std::exception& error);

    // Reads a stored raw text back; nothing when no rule accepts it.
    static std::optional<EnrichmentFailureReason> fromRawValue(std::string_view raw);

    Kind kind() const { return kind_; }
    // The block reason or the unknown error's description.
    const std::string& detail() const { return detail_; }
    std::optional<CustomEndpointFailure> endpointFailure() const { return failure_; }

    std::string rawValue() const;
    std::string displayMessage() const;
    std::optional<std::string> shortLabel() const;
    std::string telemetryCategory() const;

    friend bool operator==(const EnrichmentFailureReason& a, const EnrichmentFailureReason& b) {
        return a.rawValue() == b.rawValue();
    }

private:
    EnrichmentFailureReason(Kind kind, std::string detail, std::optional<CustomEndpointFailure> failure)
        : kind_(kind), detail_(std::move(detail)), failure_(failure) {}

    Kind kind_;
    std::string detail_;
    std::optional<CustomEndpointFailure> failure_;
};

}  // namespace quillmere
