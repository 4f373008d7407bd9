#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quillmere {

namespace localvqe {
class LocalVQEContext;
}

// What the application holds to run the echo-cancellation model: one context of the library
// interface, released with the bridge. Calls on one bridge must not overlap. The operations are
// virtual so that a caller's tests can stand in a bridge of their own.
class LocalVQEBridge {
public:
    // Null when the model cannot be loaded. A thread count outside 0...32 leaves automatic threads.
    static std::unique_ptr<LocalVQEBridge> create(const std::string& modelPath, std::int32_t threads);
    virtual ~LocalVQEBridge();
    LocalVQEBridge(const LocalVQEBridge&) = delete;
    LocalVQEBridge& operator=(const LocalVQEBridge&) = delete;

    virtual std::int32_t hopLength() const;   // 256 without a context
    virtual std::int32_t sampleRate() const;  // 16000 without a context
    // One hop pair; true when an output hop was written.
    virtual bool processFrameMic(const float* mic, const float* ref, std::int32_t hopSamples, float* out);
    // A whole buffer from reset state; true on success.
    virtual bool processBatchMic(const float* mic, const float* ref, std::int32_t numSamples, float* out);
    virtual void reset();
    // True when the setting took effect.
    virtual bool setNoiseGateEnabled(bool enabled, float thresholdDb);
    // The last failure's text, empty when none.
    virtual std::string lastError() const;

    localvqe::LocalVQEContext* context() const { return ctx_.get(); }

protected:
    LocalVQEBridge() = default;
    explicit LocalVQEBridge(std::unique_ptr<localvqe::LocalVQEContext> ctx);

private:
    std::unique_ptr<localvqe::LocalVQEContext> ctx_;
};

}  // namespace quillmere
