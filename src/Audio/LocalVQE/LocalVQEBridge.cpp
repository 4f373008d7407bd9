#include "Audio/LocalVQE/LocalVQEBridge.hpp"

#include "Audio/LocalVQE/LocalVQEContext.hpp"

namespace quillmere {

LocalVQEBridge::LocalVQEBridge(std::unique_ptr<localvqe::LocalVQEContext> ctx) : ctx_(std::move(ctx)) {}

LocalVQEBridge::~LocalVQEBridge() = default;

std::unique_ptr<LocalVQEBridge> LocalVQEBridge::create(const std::string& modelPath, std::int32_t threads) {
    localvqe::LocalVQEOptions options;
    // A refused path or count leaves the option as it was: no model, or automatic threads.
    options.setModelPath(modelPath);
    options.setThreads(threads);
    auto ctx = localvqe::LocalVQEContext::create(options);
    if (!ctx) return nullptr;
    return std::unique_ptr<LocalVQEBridge>(new LocalVQEBridge(std::move(ctx)));
}

std::int32_t LocalVQEBridge::hopLength() const { return ctx_ ? ctx_->hopLength() : 256; }

std::int32_t LocalVQEBridge::sampleRate() const { return ctx_ ? ctx_->sampleRate() : 16000; }

bool LocalVQEBridge::processFrameMic(const float* mic, const float* ref, std::int32_t hopSamples, float* out) {
    return ctx_ && ctx_->processFrame(mic, ref, hopSamples, out) == localvqe::kOk;
}

bool LocalVQEBridge::processBatchMic(const float* mic, const float* ref, std::int32_t numSamples, float* out) {
    return ctx_ && ctx_->process(mic, ref, numSamples, out) == localvqe::kOk;
}

void LocalVQEBridge::reset() {
    if (ctx_) ctx_->reset();
}

bool LocalVQEBridge::setNoiseGateEnabled(bool enabled, float thresholdDb) {
    return ctx_ && ctx_->setNoiseGate(enabled, thresholdDb) == localvqe::kOk;
}

std::string LocalVQEBridge::lastError() const { return ctx_ ? ctx_->lastError() : std::string(); }

}  // namespace quillmere
