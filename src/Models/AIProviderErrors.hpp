#pragma once

// The errors of the AI clients and the merge judge that failure classification recognises.
// They belong to the AI client subsystems; only their shapes are defined here.

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillmere {

// The providers a summary records by raw value.
enum class LLMProvider { none, gemini, onDevice, openAICompatible };

// The merge judge's error: every candidate pair failed with transient errors.
class MergeJudgeError : public std::runtime_error {
public:
    enum class Kind { allCandidatesTransient };
    explicit MergeJudgeError(Kind kind = Kind::allCandidatesTransient)
        : std::runtime_error("Every merge-judge request failed with a transient error"), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class GeminiError : public std::runtime_error {
public:
    enum class Kind {
        apiError,
        networkError,
        serverDenied,
        truncatedResponse,
        blocked,
        missingAPIKey,
        invalidResponse,
        timeout
    };

    static GeminiError apiError(std::string message);
    static GeminiError networkError(std::exception_ptr underlying);
    static GeminiError serverDenied(std::string code, std::string message);
    static GeminiError truncatedResponse();
    static GeminiError blocked(std::string reason);
    static GeminiError missingAPIKey();
    static GeminiError invalidResponse();
    static GeminiError timeout();

    Kind kind() const { return kind_; }
    // apiError's message, serverDenied's message or blocked's reason.
    const std::string& message() const { return message_; }
    const std::string& denialCode() const { return code_; }
    std::exception_ptr underlying() const { return underlying_; }
    // The user-facing description of every case.
    std::optional<std::string> errorDescription() const;

private:
    GeminiError(Kind kind, std::string message, std::string code, std::exception_ptr underlying);
    Kind kind_;
    std::string message_;
    std::string code_;
    std::exception_ptr underlying_;
};

class OpenAICompatibleError : public std::runtime_error {
public:
    enum class Kind {
        apiError,
        badRequest,
        modelNotFound,
        contextLengthExceeded,
        networkError,
        blocked,
        invalidURL,
        invalidResponse,
        invalidJSON,
        timeout
    };

    static OpenAICompatibleError apiError(int statusCode, std::string message);
    static OpenAICompatibleError badRequest(std::string message);
    static OpenAICompatibleError modelNotFound(std::string model);
    static OpenAICompatibleError contextLengthExceeded();
    static OpenAICompatibleError networkError(std::exception_ptr underlying);
    static OpenAICompatibleError blocked(std::string reason);
    static OpenAICompatibleError invalidURL();
    static OpenAICompatibleError invalidResponse();
    static OpenAICompatibleError invalidJSON();
    static OpenAICompatibleError timeout();

    Kind kind() const { return kind_; }
    int statusCode() const { return statusCode_; }
    const std::string& message() const { return message_; }
    std::exception_ptr underlying() const { return underlying_; }

private:
    OpenAICompatibleError(Kind kind, int statusCode, std::string message, std::exception_ptr underlying);
    Kind kind_;
    int statusCode_;
    std::string message_;
    std::exception_ptr underlying_;
};

// The stored probe results of the custom endpoint; only the measured context size is read here.
struct EndpointCapabilities {
    std::optional<int> contextTokens;

    // The probe results for the current endpoint settings, or nothing.
    static std::optional<EndpointCapabilities> current();
    // The sentence describing how much meeting fits a measured window; nothing without a size.
    static std::optional<std::string> contextFitSentence(std::optional<int> window);
};

}  // namespace quillmere
