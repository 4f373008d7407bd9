#pragma once

// Helpers the streaming worker's source files share; nothing outside the worker includes this.

#include "Audio/Streaming/AudioSourceName.hpp"
#include "Audio/Streaming/SharedVocabulary.hpp"
#include "Audio/StreamingToken.hpp"
#include "Core/Clock.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quillmere::detail {

constexpr double kSampleRate = 16000.0;
constexpr std::int64_t kFrameSamples = 1280;
constexpr std::int64_t kVadChunkSamples = 4096;
constexpr std::int64_t kBlankId = 8192;

inline std::string sourceName(sonwright::AudioSource source) { return std::string(audioSourceName(source)); }

inline double millisecondsSince(const Clock& clock, Clock::TimePoint since) {
    return std::chrono::duration<double, std::milli>(clock.now() - since).count();
}

// Whether debug lines are written now (development output that is not quiet, or the diagnostic
// log); state kept only for debug output changes only then.
bool debugRecorded();

// The innermost name of an error's type, without namespaces or enclosing types
// ("StreamingAsrError"), and its description.
std::string errorTypeName(const std::exception_ptr& error);
std::string errorDescription(const std::exception_ptr& error);

// "f{frame}:{piece}" per token ("[id]" for an id without a piece), one space apart.
std::string tokenList(const std::vector<StreamingToken>& tokens, const SharedVocabulary& vocabulary);

// The smallest and largest frame of a non-empty token list.
std::pair<std::int64_t, std::int64_t> frameRange(const std::vector<StreamingToken>& tokens);

// A stop token that fires when either of two does (the caller's, or the worker's own stop).
class StopLink {
public:
    StopLink(const std::stop_token& a, const std::stop_token& b);
    StopLink(const StopLink&) = delete;
    StopLink& operator=(const StopLink&) = delete;
    std::stop_token token() const { return source_.get_token(); }

private:
    struct Forward {
        std::stop_source* source;
        void operator()() const { source->request_stop(); }
    };
    std::stop_source source_;
    std::optional<std::stop_callback<Forward>> fromA_;
    std::optional<std::stop_callback<Forward>> fromB_;
};

}  // namespace quillmere::detail
