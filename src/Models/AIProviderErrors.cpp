#include "Models/AIProviderErrors.hpp"

#include "Models/NotBuiltYetError.hpp"

namespace quillmere {

namespace {
std::string geminiWhat(GeminiError::Kind kind, const std::string& message) {
    switch (kind) {
    case GeminiError::Kind::apiError:
        return "Gemini API error: " + message;
    case GeminiError::Kind::networkError:
        return "Gemini network error";
    case GeminiError::Kind::serverDenied:
        return message;
    case GeminiError::Kind::truncatedResponse:
        return "Response truncated due to token limit.";
    case GeminiError::Kind::blocked:
        return "Gemini blocked response: " + message;
    case GeminiError::Kind::missingAPIKey:
        return "Missing API key";
    case GeminiError::Kind::invalidResponse:
        return "Invalid response from Gemini";
    case GeminiError::Kind::timeout:
        return "Gemini request timed out";
    }
    return "Gemini error";
}
}  // namespace

GeminiError::GeminiError(Kind kind, std::string message, std::string code, std::exception_ptr underlying)
    : std::runtime_error(geminiWhat(kind, message)), kind_(kind), message_(std::move(message)), code_(std::move(code)),
      underlying_(std::move(underlying)) {}

GeminiError GeminiError::apiError(std::string message) { return {Kind::apiError, std::move(message), {}, nullptr}; }
GeminiError GeminiError::networkError(std::exception_ptr underlying) {
    return {Kind::networkError, {}, {}, std::move(underlying)};
}
GeminiError GeminiError::serverDenied(std::string code, std::string message) {
    return {Kind::serverDenied, std::move(message), std::move(code), nullptr};
}
GeminiError GeminiError::truncatedResponse() { return {Kind::truncatedResponse, {}, {}, nullptr}; }
GeminiError GeminiError::blocked(std::string reason) { return {Kind::blocked, std::move(reason), {}, nullptr}; }
GeminiError GeminiError::missingAPIKey() { return {Kind::missingAPIKey, {}, {}, nullptr}; }
GeminiError GeminiError::invalidResponse() { return {Kind::invalidResponse, {}, {}, nullptr}; }
GeminiError GeminiError::timeout() { return {Kind::timeout, {}, {}, nullptr}; }

std::optional<std::string> GeminiError::errorDescription() const { return std::string(what()); }

OpenAICompatibleError::OpenAICompatibleError(Kind kind, int statusCode, std::string message,
                                             std::exception_ptr underlying)
    : std::runtime_error(message.empty() ? "OpenAI-compatible endpoint error" : message), kind_(kind),
      statusCode_(statusCode), message_(std::move(message)), underlying_(std::move(underlying)) {}

OpenAICompatibleError OpenAICompatibleError::apiError(int statusCode, std::string message) {
    return {Kind::apiError, statusCode, std::move(message), nullptr};
}
OpenAICompatibleError OpenAICompatibleError::badRequest(std::string message) {
    return {Kind::badRequest, 0, std::move(message), nullptr};
}
OpenAICompatibleError OpenAICompatibleError::modelNotFound(std::string model) {
    return {Kind::modelNotFound, 0, std::move(model), nullptr};
}
OpenAICompatibleError OpenAICompatibleError::contextLengthExceeded() {
    return {Kind::contextLengthExceeded, 0, {}, nullptr};
}
OpenAICompatibleError OpenAICompatibleError::networkError(std::exception_ptr underlying) {
    return {Kind::networkError, 0, {}, std::move(underlying)};
}
OpenAICompatibleError OpenAICompatibleError::blocked(std::string reason) {
    return {Kind::blocked, 0, std::move(reason), nullptr};
}
OpenAICompatibleError OpenAICompatibleError::invalidURL() { return {Kind::invalidURL, 0, {}, nullptr}; }
OpenAICompatibleError OpenAICompatibleError::invalidResponse() { return {Kind::invalidResponse, 0, {}, nullptr}; }
OpenAICompatibleError OpenAICompatibleError::invalidJSON() { return {Kind::invalidJSON, 0, {}, nullptr}; }
OpenAICompatibleError OpenAICompatibleError::timeout() { return {Kind::timeout, 0, {}, nullptr}; }

std::optional<EndpointCapabilities> EndpointCapabilities::current() {
    throw NotBuiltYetError("EndpointCapabilities.current()");
}

std::optional<std::string> EndpointCapabilities::contextFitSentence(std::optional<int>) {
    throw NotBuiltYetError("EndpointCapabilities.contextFitSentence(forWindow:)");
}

}  // namespace quillmere
