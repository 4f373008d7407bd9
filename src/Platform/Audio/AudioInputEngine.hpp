#pragma once

#include "Platform/Audio/AudioTypes.hpp"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace quillmere::audio {

// Thrown by the audio engine when a tap cannot be installed or the engine cannot start.
class AudioEngineError : public std::runtime_error {
public:
    enum class Kind { tapInstallFailed, startFailed };
    AudioEngineError(Kind kind, Status status, const std::string& message)
        : std::runtime_error(message), kind_(kind), status_(status) {}
    Kind kind() const { return kind_; }
    Status status() const { return status_; }

private:
    Kind kind_;
    Status status_;
};

// An audio engine reduced to its input node: the node follows the system's default input
// unless a device is pinned, reports the format it delivers on bus 0, taps blocks of samples
// and stops on its own when its device changes or disappears, telling its observer.
//
// On PulseAudio the engine is a recording stream on the pinned source or the default source;
// a change of the default source (when not pinned), a source that disappears, a suspended
// source or a lost server stops it and posts the configuration change.
class AudioInputEngine {
public:
    // A block of 32-bit float samples in the tap's format, valid only during the call.
    using TapBlock = std::function<void(const AudioInputBlock& block)>;

    struct InputFormat {
        double sampleRate = 0;
        std::uint32_t channels = 0;
    };

    virtual ~AudioInputEngine() = default;

    // An engine on the session's audio server.
    static std::unique_ptr<AudioInputEngine> makeDefault();

    // False when the node has no unit whose device could be set (no server).
    virtual bool hasAudioUnit() = 0;
    // Pins the node to an input device (an id of AudioHardware). 0 on success.
    virtual Status setCurrentDevice(ObjectId device) = 0;
    // What the node delivers on bus 0; zeros when it cannot tell.
    virtual InputFormat inputFormat() = 0;

    // Throws AudioEngineError(tapInstallFailed) when the format does not match the node's.
    virtual void installTap(std::uint32_t bufferFrames, InputFormat format, TapBlock block) = 0;
    // After it returns no tap block runs.
    virtual void removeTap() = 0;
    // Throws AudioEngineError(startFailed).
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() = 0;

    // Called on the thread that noticed the change, after the engine stopped; must return quickly.
    virtual void setConfigurationChangeObserver(std::function<void()> observer) = 0;
};

}  // namespace quillmere::audio
