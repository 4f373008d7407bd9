#pragma once

#include "Core/Channel.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace sonwright {

// The consumer end of one progress session: fractions in order, then the end of the session,
// which is either normal (next() gives nothing) or the session's error (next() throws it once
// the buffered fractions are read). Copies share the same stream.
class ProgressStream {
public:
    std::optional<double> next();
    std::optional<double> next(const std::stop_token& stop);
    bool operator==(const ProgressStream& other) const { return state_ == other.state_; }

private:
    friend class ProgressEmitter;
    struct State {
        quillmere::Channel<double> channel;  // unbounded
        std::mutex mutex;
        std::exception_ptr error;
    };
    explicit ProgressStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::optional<double> finish(std::optional<double> value);
    std::shared_ptr<State> state_;
};

// Turns the progress reports of a long transcription into a stream of fractions. One session
// at a time: the first observer starts it, later observers share it, and finishing or failing
// it ends the stream for all of them. Reports outside a session are dropped.
class ProgressEmitter {
public:
    ProgressEmitter() = default;

    // The running session's stream; a new session starts (and yields 0) when none runs.
    ProgressStream ensureSession();
    // Yields the fraction clamped to 0...1 while a session runs.
    void report(double progress);
    // Yields 1 and ends the stream normally; nothing when no session runs.
    void finishSession();
    // Ends the stream with the error and forgets the session, whether or not one ran.
    void failSession(std::exception_ptr error);

private:
    std::mutex mutex_;
    std::shared_ptr<ProgressStream::State> stream_;
    bool isActive_ = false;
};

}  // namespace sonwright
