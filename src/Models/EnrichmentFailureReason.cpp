#include "Models/EnrichmentFailureReason.hpp"

#include "Core/Cancellation.hpp"
#include "Core/Text.hpp"
#include "Models/AIProviderErrors.hpp"
#include "Models/NotBuiltYetError.hpp"
#include "Platform/Http/HttpClient.hpp"

#include <cxxabi.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

namespace quillmere {

namespace {

using Kind = EnrichmentFailureReason::Kind;

struct PlainReason {
    Kind kind;
    std::string_view raw;
    std::string_view label;
    std::string_view message;
};

constexpr std::array<PlainReason, 11> plainReasons{{
    {Kind::noNetwork, "no_network", "no internet", "No internet connection"},
    {Kind::timeout, "timeout", "timed out", "The request timed out"},
    {Kind::serverOverloaded, "server_overloaded", "service busy", "The summary service is overloaded"},
    {Kind::rateLimited, "rate_limited", "rate limited", "Too many requests — try again in a moment"},
    {Kind::invalidResponse, "invalid_response", "unexpected response",
     "The summary service returned an unreadable response"},
    {Kind::retriesExhausted, "retries_exhausted", "service unreachable",
     "Couldn't reach the summary service after several attempts"},
    {Kind::cancelled, "cancelled", "", "Summary generation was cancelled"},
    {Kind::notConfigured, "not_configured", "not configured",
     "Meeting AI is off or not configured — choose a provider in Settings → AI & Data"},
    {Kind::aiUnavailable, "ai_unavailable", "AI not set up",
     "Waiting on AI — sign in to Quillmere or set up a Custom endpoint in Settings → AI & Data, then Run Now"},
    {Kind::noUsableSpeech, "no_usable_speech", "no clear speech", "No clear speech was detected to summarize"},
    {Kind::contextWindowExceeded, "context_window_exceeded", "transcript too long",
     "This transcript is longer than the model's context window, even in the compact summary-only form. Try a "
     "model with a larger context window."},
}};

const PlainReason* plainReason(Kind kind) {
    for (const auto& reason : plainReasons) {
        if (reason.kind == kind) return &reason;
    }
    return nullptr;
}

std::string demangled(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// "<Type> (<domain> <code>)", the way an error reads when nothing more specific is known.
std::string describeUnrecognised(const std::exception& error) {
    const std::string qualified = demangled(typeid(error));
    const auto colon = qualified.rfind("::");
    const std::string shortName = colon == std::string::npos ? qualified : qualified.substr(colon + 2);
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        return shortName + " (" + system->code().category().name() + " " + std::to_string(system->code().value()) + ")";
    }
    return shortName + " (" + qualified + " 1)";
}

EnrichmentFailureReason classifyUrlError(const http::HttpError& error) {
    using HK = http::HttpError::Kind;
    switch (error.kind()) {
    case HK::networkConnectionLost:
        return EnrichmentFailureReason::make(Kind::noNetwork);
    case HK::timedOut:
        return EnrichmentFailureReason::make(Kind::timeout);
    case HK::cannotConnectToHost:
    case HK::cannotFindHost:
    case HK::dnsLookupFailed:
    case HK::secureConnectionFailed:
        return EnrichmentFailureReason::make(Kind::serverOverloaded);
    case HK::cancelled:
        return EnrichmentFailureReason::make(Kind::cancelled);
    default:
        return EnrichmentFailureReason::unknown(error.what());
    }
}

// A network error of an AI client: its URL error classified, anything else means no network.
EnrichmentFailureReason classifyUnderlyingNetworkError(const std::exception_ptr& underlying) {
    if (underlying) {
        try {
            std::rethrow_exception(underlying);
        } catch (const http::HttpError& urlError) {
            return classifyUrlError(urlError);
        } catch (...) {}
    }
    return EnrichmentFailureReason::make(Kind::noNetwork);
}

EnrichmentFailureReason classifyGemini(const GeminiError& error) {
    using GK = GeminiError::Kind;
    switch (error.kind()) {
    case GK::apiError: {
        const std::string& message = error.message();
        const std::string lowered = text::lowercased(message);
        auto has = [&](std::string_view needle) { return lowered.find(needle) != std::string::npos; };
        if (has("rate") || has("too many") || has("429")) return EnrichmentFailureReason::make(Kind::rateLimited);
        if (has("500") || has("503") || has("overloaded") || has("unavailable") || has("temporarily")) {
            return EnrichmentFailureReason::make(Kind::serverOverloaded);
        }
        constexpr std::string_view blockedPrefix = "Gemini blocked response: ";
        if (text::hasPrefix(message, blockedPrefix)) {
            const std::string rest(text::trimmed(std::string_view(message).substr(blockedPrefix.size())));
            if (!rest.empty()) return EnrichmentFailureReason::contentBlocked(rest);
        }
        return EnrichmentFailureReason::unknown(message);
    }
    case GK::networkError:
        return classifyUnderlyingNetworkError(error.underlying());
    case GK::serverDenied:
        if (error.denialCode() == "rate_limited") return EnrichmentFailureReason::make(Kind::rateLimited);
        return EnrichmentFailureReason::unknown(error.message());
    case GK::truncatedResponse:
        return EnrichmentFailureReason::unknown(
            error.errorDescription().value_or("Response truncated due to token limit."));
    case GK::blocked:
        return EnrichmentFailureReason::contentBlocked(error.message());
    case GK::missingAPIKey:
        return EnrichmentFailureReason::unknown("Missing API key");
    case GK::invalidResponse:
        return EnrichmentFailureReason::make(Kind::invalidResponse);
    case GK::timeout:
        return EnrichmentFailureReason::make(Kind::timeout);
    }
    return EnrichmentFailureReason::unknown(error.what());
}

EnrichmentFailureReason classifyOpenAI(const OpenAICompatibleError& error) {
    using OK = OpenAICompatibleError::Kind;
    switch (error.kind()) {
    case OK::apiError: {
        const int status = error.statusCode();
        if (status == 429) return EnrichmentFailureReason::make(Kind::rateLimited);
        if (status >= 500 && status <= 599) return EnrichmentFailureReason::make(Kind::serverOverloaded);
        if (status == 401 || status == 403) {
            return EnrichmentFailureReason::customEndpoint(CustomEndpointFailure::unauthorized);
        }
        return EnrichmentFailureReason::customEndpoint(CustomEndpointFailure::rejected);
    }
    case OK::badRequest:
        return EnrichmentFailureReason::customEndpoint(CustomEndpointFailure::rejected);
    case OK::modelNotFound:
        return EnrichmentFailureReason::customEndpoint(CustomEndpointFailure::modelNotFound);
    case OK::contextLengthExceeded:
        return EnrichmentFailureReason::customEndpoint(CustomEndpointFailure::contextTooSmall);
    case OK::networkError:
        return classifyUnderlyingNetworkError(error.underlying());
    case OK::blocked:
        return EnrichmentFailureReason::contentBlocked(error.message());
    case OK::invalidURL:
        return EnrichmentFailureReason::make(Kind::notConfigured);
    case OK::invalidResponse:
        return EnrichmentFailureReason::make(Kind::invalidResponse);
    case OK::invalidJSON:
        return EnrichmentFailureReason::customEndpoint(CustomEndpointFailure::badJSON);
    case OK::timeout:
        return EnrichmentFailureReason::make(Kind::timeout);
    }
    return EnrichmentFailureReason::unknown(error.what());
}

std::string contextTooSmallMessage() {
    std::optional<int> window;
    try {
        if (auto capabilities = EndpointCapabilities::current()) window = capabilities->contextTokens;
    } catch (const NotBuiltYetError&) {
        // Without stored probe results the message falls back to the generic advice.
    }
    std::optional<std::string> sentence;
    if (window) {
        try {
            sentence = EndpointCapabilities::contextFitSentence(window);
        } catch (const NotBuiltYetError&) {}
    }
    if (!sentence)
        return "This meeting is too long for the model's context window — pick a 32k+ model in Settings → AI & Data";
    return "This meeting is too long for your AI model. " + *sentence;
}

}  // namespace

EnrichmentFailureReason EnrichmentFailureReason::make(Kind kind) {
    if (kind == Kind::customEndpoint) throw std::invalid_argument("a custom-endpoint reason needs its failure");
    return {kind, {}, std::nullopt};
}
EnrichmentFailureReason EnrichmentFailureReason::contentBlocked(std::string detail) {
    return {Kind::contentBlocked, std::move(detail), std::nullopt};
}
EnrichmentFailureReason EnrichmentFailureReason::customEndpoint(CustomEndpointFailure failure) {
    return {Kind::customEndpoint, {}, failure};
}
EnrichmentFailureReason EnrichmentFailureReason::unknown(std::string detail) {
    return {Kind::unknown, std::move(detail), std::nullopt};
}

EnrichmentFailureReason EnrichmentFailureReason::classify(const std::exception& error) {
    if (dynamic_cast<const CancellationError*>(&error)) return make(Kind::cancelled);
    if (dynamic_cast<const MergeJudgeError*>(&error)) return make(Kind::serverOverloaded);
    if (const auto* url = dynamic_cast<const http::HttpError*>(&error)) return classifyUrlError(*url);
    if (const auto* gemini = dynamic_cast<const GeminiError*>(&error)) return classifyGemini(*gemini);
    if (const auto* openAI = dynamic_cast<const OpenAICompatibleError*>(&error)) return classifyOpenAI(*openAI);
    return unknown(describeUnrecognised(error));
}

EnrichmentFailureReason EnrichmentFailureReason::classify(std::exception_ptr error) {
    if (!error) return unknown("Unknown error");
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return classify(e);
    } catch (...) {
        return unknown("Unknown error");
    }
}

std::optional<EnrichmentFailureReason> EnrichmentFailureReason::fromRawValue(std::string_view raw) {
    const auto colon = raw.find(':');
    const std::string_view name = raw.substr(0, colon);
    const std::string_view rest = colon == std::string_view::npos ? std::string_view{} : raw.substr(colon + 1);
    for (const auto& reason : plainReasons) {
        if (reason.raw == name) return make(reason.kind);
    }
    if (name == "content_blocked") return contentBlocked(std::string(rest));
    if (name == "custom_endpoint") {
        auto failure = quillmere::fromRawValue<CustomEndpointFailure>(rest);
        if (!failure) return std::nullopt;
        return customEndpoint(*failure);
    }
    if (name == "unknown") return unknown({});
    return std::nullopt;
}

std::string EnrichmentFailureReason::rawValue() const {
    switch (kind_) {
    case Kind::contentBlocked:
        return "content_blocked:" + detail_;
    case Kind::customEndpoint:
        return "custom_endpoint:" + std::string(quillmere::rawValue(*failure_));
    case Kind::unknown:
        return "unknown";
    default:
        return std::string(plainReason(kind_)->raw);
    }
}

std::string EnrichmentFailureReason::telemetryCategory() const {
    switch (kind_) {
    case Kind::contentBlocked:
        return "content_blocked";
    case Kind::customEndpoint:
        return "custom_endpoint_" + std::string(quillmere::rawValue(*failure_));
    default:
        return rawValue();
    }
}

std::optional<std::string> EnrichmentFailureReason::shortLabel() const {
    switch (kind_) {
    case Kind::contentBlocked:
        return "content filtered";
    case Kind::unknown:
    case Kind::cancelled:
        return std::nullopt;
    case Kind::customEndpoint:
        switch (*failure_) {
        case CustomEndpointFailure::modelNotFound:
            return "model not found";
        case CustomEndpointFailure::contextTooSmall:
            return "context too small";
        case CustomEndpointFailure::unauthorized:
            return "endpoint unauthorized";
        case CustomEndpointFailure::rejected:
            return "endpoint rejected request";
        case CustomEndpointFailure::badJSON:
            return "unreadable model reply";
        case CustomEndpointFailure::unreachable:
            return "endpoint unreachable";
        }
        return std::nullopt;
    default:
        return std::string(plainReason(kind_)->label);
    }
}

std::string EnrichmentFailureReason::displayMessage() const {
    switch (kind_) {
    case Kind::contentBlocked:
        if (detail_ == "SAFETY") return "Blocked by the model's content safety filter";
        if (detail_ == "PROHIBITED_CONTENT") return "Blocked — the model considers this content prohibited";
        if (detail_ == "RECITATION") return "Blocked — the response too closely matched copyrighted material";
        if (detail_ == "BLOCKLIST") return "Blocked by a content blocklist";
        if (detail_ == "SPII") return "Blocked — the response contained sensitive personal information";
        return "Blocked by the model (" + detail_ + ")";
    case Kind::unknown:
        return detail_;
    case Kind::customEndpoint:
        switch (*failure_) {
        case CustomEndpointFailure::modelNotFound:
            return "Model not found on your AI endpoint — check the model name in Settings → AI & Data";
        case CustomEndpointFailure::contextTooSmall:
            return contextTooSmallMessage();
        case CustomEndpointFailure::unauthorized:
            return "Your AI endpoint rejected the API key — check Settings → AI & Data";
        case CustomEndpointFailure::rejected:
            return "Your AI endpoint rejected the request — try Verify in Settings → AI & Data";
        case CustomEndpointFailure::badJSON:
            return "Your AI model returned an unreadable response — try another model or lower Reasoning in "
                   "Settings → AI & Data";
        case CustomEndpointFailure::unreachable:
            return "Couldn't reach your AI endpoint — is your local AI server running? Check Settings → AI & "
                   "Data";
        }
        return {};
    default:
        return std::string(plainReason(kind_)->message);
    }
}

}  // namespace quillmere
