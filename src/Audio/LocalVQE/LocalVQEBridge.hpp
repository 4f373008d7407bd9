#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quillmere {

namespace localvqe {
class LocalVQEContext;
}

// What the application holds to run the echo-cancellation model: one context of the library
// interface, released with the bridge. Calls on one bridge must not overlap.
class LocalVQEBridge {
public:
    // Null when the model cannot be loaded. A thread count outside 0...32 leaves automatic threads.
    static std::unique_ptr<LocalVQEBridge> create(const std::string& modelPath, std::int32_t threads);
    ~LocalVQEBridge();
    LocalVQEBridge(const LocalVQEBridge&) = delete;
    LocalVQEBridge& operator=(const LocalVQEBridge&) = delete;

    std::int32_t hopLength() const;   // 256 without a context
    std::int32_t sampleRate() const;  // 16000 without a context
    // One hop pair; true when an output hop was written.
    bool processFrameMic(const float* mic, const float* ref, std::int32_t hopSamples, float* out);
    // A whole buffer from reset state; true on success.
    bool processBatchMic(const float* mic, const float* ref, std::int32_t numSamples, float* out);
    void reset();
    // True when the setting took effect.
    bool setNoiseGateEnabled(bool enabled, float thresholdDb);
    // The last failure's text, empty when none.
    std::string lastError() const;

    localvqe::LocalVQEContext* context() const { return ctx_.get(); }

private:
    explicit LocalVQEBridge(std::unique_ptr<localvqe::LocalVQEContext> ctx);
    std::unique_ptr<localvqe::LocalVQEContext> ctx_;
};

}  // namespace quillmere
